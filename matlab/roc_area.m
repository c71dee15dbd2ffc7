%ROC_AREA Area under the ROC curve of the scores of a two-class rule.
%
% Synopsis:
%   auc = roc_area(score,trueLabels)
%
% The fraction of (positive, negative) pairs that the scores order correctly. Label 1 is positive
% (after truncation toward zero, so 1.5 is too), every other label negative. Tied scores count by
% the order of one sort, with no half credit.
%
% Input:
%   score      [N x 1] or [1 x N] scores (full double)
%   trueLabels [N x 1] or [1 x N] labels (full double), as many as scores
%
% Output:
%   auc [1x1] area under the ROC curve; NaN when one of the two classes is absent
%
% See also VESKPREDICT_FILE.
