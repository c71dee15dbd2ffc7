% roc_area: the area under the ROC curve of scores, label 1 positive.

% A wrong number of inputs ends the call with the reason and the help text, the one copy of it.
usage = ["Two input arguments must be passed.\n\n" help('roc_area')];
mex_expect_error(@() roc_area(1), 'roc_area', usage);
mex_expect_error(@() roc_area(1, 1, 1), 'roc_area', usage);
mex_expect_error(@() roc_area([1 2 3], [1 0 1 0]), 'roc_area', 'The input vectors must be of the same size.');

% Data of another class or a sparse array would be read past its end as doubles.
not_double = 'The input vectors must be full real arrays of type double.';
mex_expect_error(@() roc_area([1 2], [true false]), 'roc_area', not_double);
mex_expect_error(@() roc_area(single([1 2]), [1 0]), 'roc_area', not_double);
mex_expect_error(@() roc_area(sparse([1 0 2]), [1 0 0]), 'roc_area', not_double);

cases = {
  'one misordered pair',        [0.1 0.4 0.35 0.8], [0 0 1 1],     0.75
  'row against column',         [0.1 0.4 0.35 0.8], [0; 0; 1; 1],  0.75
  'positives above negatives',  [-3 -2 5 7],        [-1 -1 1 1],   1
  'positives below negatives',  [5 7 -3 -2],        [-1 -1 1 1],   0
  '0, -1 and 2 are negative',   [1 2 3 4],          [0 -1 1 2],    2/3
  '1.5 is positive, 0.9 not',   [1 2 3],            [0.9 1.5 0],   0.5
  'tie, positive first',        [0.5 0.5],          [1 0],         0
  'tie, negative first',        [0.5 0.5],          [0 1],         1
};
for k = 1:rows(cases)
  [name, score, labels, expected] = cases{k, :};
  auc = roc_area(score, labels);
  mex_check(abs(auc - expected) < 1e-15, '%s: auc %g, expected %g', name, auc, expected);
end

mex_check(isnan(roc_area([1 2], [1 1])), 'only positives must give NaN');
mex_check(isnan(roc_area([1 2], [0 -1])), 'only negatives must give NaN');
mex_check(isnan(roc_area([], [])), 'empty inputs must give NaN');
mex_check(isnan(roc_area(zeros(0, 3), zeros(3, 0))), 'empty arrays of non-zero length must give NaN');

% Against a count over all pairs, on distinct random scores.
rand('seed', 3);
for n = [5 100 2000]
  score = rand(n, 1);
  labels = floor(rand(n, 1) * 3) - 1;
  labels(1:2) = [1 0];
  pos = score(labels == 1);
  neg = score(labels ~= 1);
  expected = mean(mean(pos > neg'));
  auc = roc_area(score, labels);
  mex_check(abs(auc - expected) < 1e-12, 'n = %d: auc %.17g, pairwise %.17g', n, auc, expected);
end

% A call that asks for no output still returns its one value.
roc_area([1 2], [0 1]);
mex_check(ans == 1, 'the call without an output must set ans');
