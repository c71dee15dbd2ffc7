% veskpredict_file: scores of linear rules on the examples of an SVM^light file.
cleanup = onCleanup(@() mex_fixture());
module = 'veskpredict_file';

% A wrong number of inputs ends the call with the reason and the help text, the one copy of it.
usage = ["Improper number of input arguments.\n\n" help(module)];
small = mex_fixture('small.txt', "+1 1:0.5 3:1\n-1 2:2\n1.5 \n");
mex_expect_error(@() veskpredict_file(small, [1; 2; 3]), module, usage);
mex_expect_error(@() veskpredict_file(small, [1; 2; 3], [], 0, 1), module, usage);

% Inputs.
mex_expect_error(@() veskpredict_file(3, [1; 2; 3], []), module, 'First input argument must be of type string.');
mex_expect_error(@() veskpredict_file(small, int8([1; 2; 3]), []), module, ...
                 'The second input argument must be a real double matrix.');
dims = 'The third input argument is of incorrect dimensionality.';
W = [1 2; 3 4; 5 6];
mex_expect_error(@() veskpredict_file(small, W, [1 2 3]), module, dims);
mex_expect_error(@() veskpredict_file(small, W, [1 2; 3 4]), module, dims);
mex_expect_error(@() veskpredict_file(small, W, int8([1 2])), module, ...
                 'The third input argument must be a full real double array.');
missing = fullfile(fileparts(small), 'missing.txt');
mex_expect_error(@() veskpredict_file(missing, W, []), module, ...
                 ['Cannot open input file ' missing ': No such file or directory.']);
mex_expect_error(@() veskpredict_file(fileparts(small), W, []), module, ...
                 sprintf("Error while reading input file.\n%s: Is a directory.", fileparts(small)));

% Scores, labels and biases.
[score, labels] = veskpredict_file(small, W, []);
mex_check(isequal(score, [5.5 6 0; 7 8 0]), 'pure products with W0 = []');
mex_check(isequal(labels, [1 -1 1]), 'labels: a row vector, 1.5 read as 1');
tabs = mex_fixture('tabs.txt', "+1\t1:0.5 \t3:1\n-1\t2:2\t\n1.5\t\n");
[tab_score, tab_labels] = veskpredict_file(tabs, W, []);
mex_check(isequal(tab_score, score) && isequal(tab_labels, labels), 'a tab separates as a space does');
mex_check(isequal(veskpredict_file(small, W, [10 20]), [15.5 16 10; 27 28 20]), 'row W0');
mex_check(isequal(veskpredict_file(small, W, [10; 20]), [15.5 16 10; 27 28 20]), 'column W0');
mex_check(isequal(veskpredict_file(small, sparse(W), [10; 20]), [15.5 16 10; 27 28 20]), 'sparse W');
mex_check(isequal(size(veskpredict_file(small, zeros(3, 0), [])), [0 3]), 'no rules');

% The file's dimensionality against W, checked before any output exists.
exceeds = "\nDimensionality of examples in the file exceeds dimensionality of W.";
mex_check(isequal(size(veskpredict_file(small, ones(3, 1), [])), [1 3]), 'largest index equal to nDims');
mex_expect_error(@() veskpredict_file(small, ones(2, 1), []), module, exceeds);
mex_expect_error(@() veskpredict_file(small, sparse(ones(2, 1)), []), module, exceeds);

% Lines that do not parse, or whose indices would address rows outside W or out of order: the
% line is named during the first pass.
defective = "Probably defective input file.\n";
bad_lines = {
  "1 1:1\n1 2:1\n1 3:1\n1 1:1\n1\n",           "Parsing error on line 5 .\n"
  "1 1:1\n1 0:1\n",                            "Parsing error on line 2 .\nFeature index below 1.\n"
  "1 -4:1 2:1\n",                              "Parsing error on line 1 .\nFeature index below 1.\n"
  "1 1:1\n1 1:1\n-1 3:1 2:1\n",                "Parsing error on line 3 .\nFeature indices not in ascending order.\n"
  "1 2:1 2:1\n",                               "Parsing error on line 1 .\nFeature indices not in ascending order.\n"
};
for k = 1:rows(bad_lines)
  file = mex_fixture(sprintf('bad%d.txt', k), bad_lines{k, 1});
  out = evalc('mex_expect_error(@() veskpredict_file(file, ones(3, 1), [], 0), module, defective)');
  mex_check(strcmp(out, bad_lines{k, 2}), 'bad line %d printed <%s>', k, out);
end

% A pipe is read once and kept for the second pass: the scores of the same text in a file (the
% writer gives up after a while if nobody reads).
pipe = fullfile(fileparts(small), 'pipe');
writer = sprintf('mkfifo "%s" && (timeout 60 sh -c ''printf "1 1:1\\n-1 1:2\\n" > "%s"'' &)', pipe, pipe);
mex_check(system(writer) == 0, 'cannot make the pipe');
[score, labels] = veskpredict_file(pipe, 1, []);
mex_check(isequal(score, [1 2]) && isequal(labels, [1 -1]), 'scores from a pipe');

% Compressed files give the scores of the plain file; lines of any length are read whole. A file
% whose data end early is an error naming the file.
long_line = ["2 1:1" repmat(' ', 1, 1200000) "5:1\n"];  % its second feature beyond 1,000,000 characters
plain = mex_fixture('long.txt', ["1 1:0.5 3:1\n" long_line "-1 2:2\n"]);
[plain_score, plain_labels] = veskpredict_file(plain, ones(5, 1), []);
mex_check(isequal(plain_score, [1.5 2 2]) && isequal(plain_labels, [1 2 -1]), 'a long line read whole');
for tool = {'gzip .gz', 'xz .xz', 'bzip2 .bz2'}
  [program, suffix] = strtok(tool{1});
  suffix = strtrim(suffix);
  mex_check(system(sprintf('%s -c "%s" > "%s%s"', program, plain, plain, suffix)) == 0, 'cannot run %s', program);
  [score, labels] = veskpredict_file([plain suffix], ones(5, 1), []);
  mex_check(isequal(score, plain_score) && isequal(labels, plain_labels), 'scores of the %s file', program);
end
cut_gz = [plain '.cut.gz'];
mex_check(system(sprintf('head -c 200 "%s.gz" > "%s"', plain, cut_gz)) == 0, 'cannot cut the .gz file');
mex_expect_error(@() veskpredict_file(cut_gz, ones(5, 1), []), module, ...
                 sprintf("Error while reading input file.\n%s: truncated gzip data (the file ends before the data do).", cut_gz));
% Damage that decodes to a faulty line long before gzip's sum, at the end, shows it: the damage is named.
damaged = mex_fixture('damaged.txt', ["1 1:1\n-1 0:1\n" repmat("1 1:1 2:1\n", 1, 40000)]);
mex_check(system(sprintf('gzip -f "%s"', damaged)) == 0, 'cannot run gzip');
fid = fopen([damaged '.gz'], 'r+');
fseek(fid, -8, 'eof');
sum_byte = fread(fid, 1, 'uint8');
fseek(fid, -8, 'eof');
fwrite(fid, bitxor(sum_byte, 16), 'uint8');
fclose(fid);
mex_expect_error(@() veskpredict_file([damaged '.gz'], ones(2, 1), []), module, ...
                 sprintf("Error while reading input file.\n%s.gz: corrupt gzip data.", damaged));

% Progress: the count every 1000 lines, and once more before " EOF." unless it is a multiple.
lines2000 = mex_fixture('l2000.txt', repmat("1 1:1\n", 1, 2000));
lines2500 = mex_fixture('l2500.txt', repmat("2 1:1\n", 1, 2500));
out = evalc('veskpredict_file(lines2000, 1, [], 1);');
expected = sprintf(['input_file: %s\nnModels: 1\nW dimensionality: 1\n' ...
                    'Analysing examples... 1000 2000 EOF.\nData statistics:\n# of examples: 2000\n' ...
                    '# of classes : 1\ndimensionality: 1\nnnz: 2000, density: 100.000000%%\n' ...
                    'Reading examples... 1000 2000 EOF.\n'], lines2000);
mex_check(strcmp(out, expected), 'verbose output of 2000 lines:\n<%s>\nexpected\n<%s>', out, expected);
out = evalc('veskpredict_file(lines2500, 1, [], 1);');
mex_check(~isempty(strfind(out, 'Analysing examples... 1000 2000 2500 EOF.')) && ...
          ~isempty(strfind(out, 'Reading examples... 1000 2000 2500 EOF.')) && ...
          ~isempty(strfind(out, '# of classes : 2')), 'verbose output of 2500 lines:\n%s', out);
mex_check(isempty(evalc('veskpredict_file(lines2500, 1, []);')), 'silent by default');

% A path longer than 199 characters names the same file, not a cut one.
long_path = mex_fixture([repmat('p', 1, 230) '.txt'], "1 1:2\n");
mex_fixture(long_path(numel(fileparts(long_path)) + 2:199), "1 1:7\n");  % the path cut to 199 characters
mex_check(veskpredict_file(long_path, 1, []) == 2, 'the long path must be read whole');

% With one output or none, the call writes only the slots the host provides.
s1 = veskpredict_file(small, W, []);
veskpredict_file(small, W, []);
mex_check(isequal(ans, s1), 'a call without outputs sets ans to score');

% Dense and sparse rules give the scores of veskpredict -t 1 on the same file and model.
gen = @(args) mex_program('SVMLIGHT_GEN', args);
train_file = mex_fixture('train.txt', '');
test_file = mex_fixture('test.txt', '');
gen(sprintf('--seed 5 --examples 400 --features 300 --nnz 12 --test-examples 300 --test-file "%s" "%s"', ...
            test_file, train_file));
multi_file = mex_fixture('multi.txt', '');
gen(sprintf('--seed 6 --examples 300 --features 40 --nnz 8 --classes 4 "%s"', multi_file));
% The binary rule adds its bias after the product, veskpredict before it: with the bias 0 the two
% agree exactly, with another bias up to rounding.
for bias = [0 1]
  model = mex_fixture('bin.model', '');
  mex_program('VESKBIN', sprintf('-b %d -v 0 "%s" "%s"', bias, train_file, model));
  m = load(model);
  w = m(1:end-1);
  w(200:250) = 0;  % stored zeros in the dense rule, missing entries in the sparse one
  fid = fopen(model, 'w'); fprintf(fid, '%.20f\n', [w; m(end)]); fclose(fid);
  expected = mex_program('VESKPREDICT', sprintf('-t 1 "%s" "%s"', test_file, model));
  for rule = {w, sparse(w)}
    score = veskpredict_file(test_file, rule{1}, m(end));
    if bias == 0
      mex_check(strcmp(sprintf('%.20f\n', score), expected), 'binary scores differ from veskpredict -t 1');
    else
      mex_check(abs(score' - sscanf(expected, '%f')) <= 1e-14 * max(1, abs(score')), 'binary scores with a bias');
    end
  end
end
mc_model = mex_fixture('mc.model', '');
mex_program('VESKMC', sprintf('-v 0 "%s" "%s"', multi_file, mc_model));
Wmc = load(mc_model);
expected = mex_program('VESKPREDICT', sprintf('-t 1 "%s" "%s"', multi_file, mc_model));
for rule = {Wmc, sparse(Wmc)}
  got = sprintf([repmat('%.20f ', 1, columns(Wmc)) '\n'], veskpredict_file(multi_file, rule{1}, []));
  mex_check(strcmp(got, expected), 'multi-class scores differ from veskpredict -t 1 (sparse %d)', issparse(rule{1}));
end
