% veskbin_file: trains a binary linear SVM from an SVM^light file.
cleanup = onCleanup(@() mex_fixture());
module = 'veskbin_file';

% A wrong number of inputs ends the call with the reason and the help text, the one copy of it.
usage = ["Improper number of input arguments.\n\n" help(module)];
three = mex_fixture('three.txt', "+1 1:1 4:0.5\n-1 2:1 3:1\n+1 1:2\n");
twelve = num2cell(ones(1, 11));
mex_expect_error(@() veskbin_file(three, 1), module, usage);
mex_expect_error(@() veskbin_file(three, twelve{:}), module, usage);

% Errors of the inputs, each a complete call that ends with its message.
improper_n = 'Improper value of argument nData.';
errors = {
  {5, 1, 1},                                          'First input argument must be of type string.'
  {fullfile(fileparts(three), 'missing.txt'), 1, 1},  ['Cannot load input file ' fullfile(fileparts(three), 'missing.txt') '.']
  {three, 1, 1, 1, 0.01, 0, 0, 2000, 0},              improper_n
  {three, 1, 1, 1, 0.01, 0, 0, 2000, -1},             improper_n
  {three, 1, 1, 1, 0.01, 0, 0, 2000, 4},              improper_n
  {three, 1, [1 2]},                                  'Length of the vector C less than the number of examples.'
  {three, 1, []},                                     'Argument C must not be empty.'
  {three, [], 1},                                     'Argument X0 must not be empty.'
  {three, 1, 0},                                      'Argument C must be a positive finite number.'
  {three, 1, NaN},                                    'Argument C must be a positive finite number.'
  {three, 1, Inf},                                    'Argument C must be a positive finite number.'
  {three, 1, int8([1 2 3])},                          'Argument C must be a full real double array.'
  {three, 1, [1 -1 1]},                               ['Element 2 of C is -1; the regularization ' ...
                                                       'constants must be non-negative finite numbers.']
  {three, 1, [1 1 NaN]},                              ['Element 3 of C is nan; the regularization ' ...
                                                       'constants must be non-negative finite numbers.']
  {three, 1, 1, 1, 0.01, 0, 0, 0},                    'Improper value of argument BufSize.'
  {three, 1, 1, 1, 0.01, 0, 0, -5},                   'Improper value of argument BufSize.'
  {mex_fixture('dense3.txt', "+1 1:1 2:1 3:1\n-1 1:1 2:2 3:1\n"), 1, 1, 1, 0.01, 0, 0, 2147483647}, ...
    'Cutting plane buffer full_A (BufSize x nDim = 6442450941) must be less than 2^32.'
  {mex_fixture('label2.txt', "+1 1:1\n2 2:1\n"), 1, 1}, ...
    'Line 2 of the input file has label 2; the labels must be +1 or -1.'
  {mex_fixture('label0.txt', "+1 1:1\n-1 2:1\nx 1:1\n"), 1, 1}, ...
    'Line 3 of the input file has label 0; the labels must be +1 or -1.'
};
for k = 1:rows(errors)
  args = errors{k, 1};
  evalc('mex_expect_error(@() veskbin_file(args{:}), module, errors{k, 2})');
end
% Numbers that overflow end the run at once as an error of the module, after the solver's reason.
huge = mex_fixture('huge.txt', "+1 1:1e200\n-1 2:1\n");
overflows = {{huge, 1, 1}, {three, 1, 1e300}, {three, 1e300, 1}, {three, 1, [1 1e300 1]}};
for k = 1:numel(overflows)
  args = overflows{k};
  out = evalc('mex_expect_error(@() veskbin_file(args{:}), module, ''The solver failed in iteration 1.'')');
  mex_check(~isempty(strfind(out, 'the numbers overflowed in iteration 1')), 'overflow %d:\n%s', k, out);
end
% A label outside the used examples does not count.
evalc('veskbin_file(mex_fixture(''label_late.txt'', "+1 1:1\n-1 2:1\n3 1:1\n"), 1, 1, 1, 0.01, 0, 0, 2000, 2);');

% Defaults, the number of examples and the rows of W.
file = mex_fixture('wide.txt', "+1 1:1\n-1 2:1\n+1 1:1 9:1\n");
out = evalc('[W, W0, stat] = veskbin_file(file, 0, 1);');
mex_check(isequal(size(W), [9 1]) && W0 == 0, 'W has a row per feature of the file, no bias with X0 = 0');
mex_check(~isempty(strfind(out, ["Setting:\n   C              : 1.000000\n   bias           : 0\n" ...
                                 "   # of examples  : 3\n   solver         : 1\n   cache size     : 2000\n" ...
                                 "   TolAbs         : 0.000000\n   TolRel         : 0.010000\n" ...
                                 "   QPValue        : 0.000000\n   MaxTime        : inf [s]\n   verb           : 1\n"])), ...
          'default settings:\n%s', out);
mex_check(~isempty(strfind(out, ["Input data statistics:\n   # of examples  : 3\n   dimensionality : 9\n" ...
                                 "   density        : 14.81%\n"])), 'input statistics:\n%s', out);
[W2, W02, stat2] = veskbin_file(file, 0, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
mex_check(isequal(W2, W) && W02 == W0 && stat2.nIter == stat.nIter, 'explicit defaults differ from omitted ones');
[W3, ~, stat3] = veskbin_file(file, 0, 1, [], [], [], [], [], [], [], 0);
mex_check(isequal(W3, W) && stat3.nIter == stat.nIter, 'empty inputs must take their defaults');
out = evalc('[W, W0, stat] = veskbin_file(file, 1, 1, 1, 0.01, 0, 0, 2000, 2, Inf, 0);');
mex_check(isempty(out), 'verb = 0 must print nothing, printed:\n%s', out);
mex_check(isequal(size(W), [9 1]) && all(W(3:end) == 0), 'nExamples = 2 keeps the rows of the whole file');
mex_check(isequal(fieldnames(stat)', {'nTrnErrors', 'Q_P', 'Q_D', 'nIter', 'nCutPlanes', 'exitflag', ...
                                      'init_time', 'output_time', 'sort_time', 'qp_solver_time', 'add_time', ...
                                      'w_time', 'print_time', 'vesk_time', 'total_time'}), 'stat fields');

% Runs that stop early still return their outputs.
gen = @(args) mex_program('SVMLIGHT_GEN', args);
sparse_file = mex_fixture('sparse.txt', '');
gen(sprintf('--seed 11 --examples 600 --features 400 --nnz 15 --noise 0.1 "%s"', sparse_file));
[W, W0, stat] = veskbin_file(sparse_file, 1, 10, 0, 0.01, 0, 0, 2, Inf, Inf, 0);
mex_check(stat.exitflag == -1 && stat.nCutPlanes == 2 && numel(W) == 400, 'a full buffer gives exitflag -1');
[W, W0, stat] = veskbin_file(sparse_file, 1, 10, 1, 0.01, 0, 0, 2000, Inf, 0, 0);
mex_check(stat.exitflag == 4 && numel(W) == 400, 'MaxTime 0 gives exitflag 4');
[W, W0, stat] = veskbin_file(sparse_file, 1, 10, 1, 0, 0, 1e9, 2000, Inf, Inf, 0);
mex_check(stat.exitflag == 3, 'a reached QPBound gives exitflag 3');

% Compressed files and lines longer than a million characters train as the plain file does.
[W, W0] = veskbin_file(sparse_file, 1, 10, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
for tool = {'gzip .gz', 'xz .xz', 'bzip2 .bz2'}
  [program, suffix] = strtok(tool{1});
  suffix = strtrim(suffix);
  mex_check(system(sprintf('%s -c "%s" > "%s%s"', program, sparse_file, sparse_file, suffix)) == 0, 'cannot run %s', program);
  [Wc, W0c] = veskbin_file([sparse_file suffix], 1, 10, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
  mex_check(isequal(Wc, W) && W0c == W0, 'the %s file trains other weights', program);
end
long_file = mex_fixture('long.txt', ["+1 1:1" repmat(' ', 1, 1200000) "3:1\n-1 2:1\n"]);
W = veskbin_file(long_file, 1, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
mex_check(numel(W) == 3 && W(3) > 0, 'a long line is one example');

% With one output or none, the call writes only the slots the host provides.
W1 = veskbin_file(three, 1, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
veskbin_file(three, 1, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0);
mex_check(isequal(ans, W1) && numel(W1) == 4, 'calls with fewer outputs');

% The same weights, iterations and statistics as veskbin on the same file and settings: sparse and
% dense data that both builds store alike give identical weights, W0 the rule's bias as the model
% file's last line; and veskpredict_file with W and W0 classifies as veskpredict with the model.
dense_file = mex_fixture('dense.txt', '');
gen(sprintf('--seed 12 --examples 300 --features 25 --dense --noise 0.1 "%s"', dense_file));
consts = mex_fixture('consts.txt', sprintf('%g\n', 0.5 + mod(1:600, 7)));
model = mex_fixture('model.txt', '');
runs = {
  % name, file, program options, module inputs after the file, examples used
  'defaults', sparse_file, '', {0, 1}, 600
  'bias, C, method 0', sparse_file, '-b 1 -c 10 -m 0', {1, 10, 0}, 600
  'bias feature 2', sparse_file, '-b 2 -c 10', {2, 10}, 600
  'first examples, cache, tolerances', sparse_file, '-b 1 -n 250 -s 300 -r 0.001 -a 0.0001', ...
    {1, 1, 1, 0.001, 0.0001, 0, 300, 250}, 250
  'per-example C', sparse_file, sprintf('-b 1 -C "%s"', consts), {1, 0.5 + mod(1:600, 7)'}, 600
  'dense', dense_file, '-b 1 -c 5', {1, 5}, 300
  'dense, method 0', dense_file, '-m 0 -n 200', {0, 1, 0, 0.01, 0, 0, 2000, 200}, 200
};
for k = 1:rows(runs)
  [name, data, options, inputs, n] = runs{k, :};
  program_out = mex_program('VESKBIN', sprintf('%s "%s" "%s"', options, data, model));
  module_out = evalc('[W, W0, stat] = veskbin_file(data, inputs{:});');
  mex_check(strcmp(sprintf('%.20f\n', [W; W0]), fileread(model)), '%s: weights differ from the model file', name);
  mex_compare_training(name, module_out, program_out, stat, n);
  score = veskpredict_file(data, W, W0);
  predicted = str2num(mex_program('VESKPREDICT', sprintf('"%s" "%s"', data, model)));
  mex_check(isequal(sign(score + (score == 0)), predicted'), '%s: labels differ from veskpredict''s', name);
end

% At 61% density the module stores the data dense (16 bytes per stored entry), the program sparse
% (12 bytes): the same run up to rounding.
mid_file = mex_fixture('mid.txt', '');
gen(sprintf('--seed 13 --examples 300 --features 20 --nnz 12 --noise 0.1 "%s"', mid_file));
program_out = mex_program('VESKBIN', sprintf('-b 1 "%s" "%s"', mid_file, model));
module_out = evalc('[W, W0, stat] = veskbin_file(mid_file, 1, 1);');
mex_check(~isempty(strfind(module_out, 'Full matrix')) && ~isempty(strfind(program_out, 'Sparse matrix')), ...
          'the two builds were meant to store the data differently');
mex_check(abs([W; W0] - load(model)) < 1e-9, 'weights of the two representations');
mex_check(numel(mex_progress_lines(module_out)) == numel(mex_progress_lines(program_out)), 'iterations differ');
