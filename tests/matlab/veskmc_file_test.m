% veskmc_file: trains a multi-class linear SVM from an SVM^light file.
cleanup = onCleanup(@() mex_fixture());
module = 'veskmc_file';

% A wrong number of inputs ends the call with the reason and the help text, the one copy of it.
usage = ["Improper number of input arguments.\n\n" help(module)];
three = mex_fixture('three.txt', "1 1:1\n2 2:1\n3 3:1\n1 1:0.5\n");
eleven = num2cell(ones(1, 10));
mex_expect_error(@() veskmc_file(three), module, usage);
mex_expect_error(@() veskmc_file(three, eleven{:}), module, usage);

improper_n = 'Improper value of argument nData.';
class_numbers = 'the labels must be class numbers 1, 2, 3, ...';
errors = {
  {5, 1},                                          'First input argument must be of type string.'
  {fullfile(fileparts(three), 'missing.txt'), 1},  ['Cannot load input file ' fullfile(fileparts(three), 'missing.txt') '.']
  {three, 1, 1, 0.01, 0, 0, 2000, 0},              improper_n
  {three, 1, 1, 0.01, 0, 0, 2000, -2},             improper_n
  {three, 1, 1, 0.01, 0, 0, 2000, 5},              improper_n
  {three, []},                                     'Argument C must not be empty.'
  {three, -1},                                     'Argument C must be a positive finite number.'
  {three, 1, 1, 0.01, 0, 0, 0},                    'Improper value of argument BufSize.'
  {mex_fixture('dense3.txt', "1 1:1 2:1\n2 1:2 2:1\n3 1:1 2:3\n"), 1, 1, 0.01, 0, 0, 1e9}, ...
    'Cutting plane buffer full_A (nY x nDim x BufSize = 6000000000) must be less than 2^32.'
  {mex_fixture('many.txt', "1 1:1\n2147483647 3:1\n"), 1}, ...
    'Length of the weight vector (nDim x nY = 6442450941) must be less than 2^32.'
  {mex_fixture('zero.txt', "1 1:1\n0 2:1\n"), 1},  ['Line 2 of the input file has label 0; ' class_numbers]
  {mex_fixture('neg.txt', "2 1:1\n1 1:1\n-3 2:1\n"), 1}, ['Line 3 of the input file has label -3; ' class_numbers]
  {mex_fixture('text.txt', "abc 1:1\n1 2:1\n"), 1}, ['Line 1 of the input file has label 0; ' class_numbers]
};
for k = 1:rows(errors)
  args = errors{k, 1};
  evalc('mex_expect_error(@() veskmc_file(args{:}), module, errors{k, 2})');
end
% Numbers that overflow end the run at once as an error of the module, after the solver's reason.
huge = mex_fixture('huge.txt', "1 1:1e200\n2 2:1\n");
overflows = {{huge, 1}, {three, 1e300}};
for k = 1:numel(overflows)
  args = overflows{k};
  out = evalc('mex_expect_error(@() veskmc_file(args{:}), module, ''The solver failed in iteration 1.'')');
  mex_check(~isempty(strfind(out, 'the numbers overflowed in iteration 1')), 'overflow %d:\n%s', k, out);
end

% The classes are the labels of the used examples; the rows are the features of the whole file.
out = evalc('[W, stat] = veskmc_file(three, 1);');
mex_check(isequal(size(W), [3 3]), 'labels 1, 2, 3 give three columns');
mex_check(~isempty(strfind(out, ["Input data statistics:\n   # of examples  : 4\n   # of classes   : 3\n" ...
                                 "   dimensionality : 3\n   density        : 33.33%\n" ...
                                 "Setting:\n   C              : 1.000000\n   # of examples  : 4\n" ...
                                 "   solver         : 1\n   cache size     : 2000\n   TolAbs         : 0.000000\n" ...
                                 "   TolRel         : 0.010000\n   QPValue        : 0.000000\n" ...
                                 "   MaxTime        : inf [s]\nStarting optimization:\n"])), ...
          'statistics and settings:\n%s', out);
mex_check(~isempty(strfind(out, 'print_time     : ')), 'the timing block prints print_time');
mex_check(isequal(fieldnames(stat)', {'nTrnErrors', 'Q_P', 'Q_D', 'nIter', 'nCutPlanes', 'exitflag', ...
                                      'init_time', 'output_time', 'sort_time', 'qp_solver_time', 'add_time', ...
                                      'w_time', 'vesk_time', 'total_time'}), 'stat fields');
late = mex_fixture('late.txt', "1 1:1\n2 2:1\n1 1:2\n5 4:1\n");
out = evalc('[W, stat] = veskmc_file(late, 1, 1, 0.01, 0, 0, 2000, 3, Inf, 0);');
mex_check(isempty(out), 'verb = 0 must print nothing, printed:\n%s', out);
mex_check(isequal(size(W), [4 2]), 'a class after the used examples adds no column, the rows stay');
W = veskmc_file(mex_fixture('ones.txt', "1 1:1\n1 2:1\n"), 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
mex_check(isequal(W, zeros(2, 1)), 'one class gives the zero rule');
dense = mex_fixture('dense.txt', "1 1:1 2:0.5\n2 1:-1 2:1\n");
out = evalc('veskmc_file(dense, 1);');
mex_check(~isempty(strfind(out, "   dimensionality : 2\n    density       : 100% (full)\n")), ...
          'the density line of dense data:\n%s', out);
mex_check(isequal(size(ans), [2 2]), 'a call without outputs sets ans to W');

% The same weights, iterations and statistics as veskmc on the same file and settings.
gen = @(args) mex_program('SVMLIGHT_GEN', args);
sparse_file = mex_fixture('sparse.txt', '');
gen(sprintf('--seed 21 --examples 500 --features 300 --nnz 12 --classes 4 --noise 0.1 "%s"', sparse_file));
dense_file = mex_fixture('dense_gen.txt', '');
gen(sprintf('--seed 22 --examples 200 --features 15 --dense --classes 3 --noise 0.1 "%s"', dense_file));
model = mex_fixture('model.txt', '');
runs = {
  'defaults', sparse_file, '', {1}, 500
  'C, method 0, first examples', sparse_file, '-c 10 -m 0 -n 300 -r 0.001', {10, 0, 0.001, 0, 0, 2000, 300}, 300
  'dense', dense_file, '-c 2 -s 100', {2, 1, 0.01, 0, 0, 100}, 200
};
for k = 1:rows(runs)
  [name, data, options, inputs, n] = runs{k, :};
  program_out = mex_program('VESKMC', sprintf('%s "%s" "%s"', options, data, model));
  module_out = evalc('[W, stat] = veskmc_file(data, inputs{:});');
  expected = fileread(model);
  got = sprintf([repmat('%.20f ', 1, columns(W)) '\n'], W');
  mex_check(strcmp(got, expected), '%s: weights differ from the model file', name);
  mex_compare_training(name, module_out, program_out, stat, n);
end
