%VESKPREDICT_FILE Scores the examples of an SVM^light file with linear rules.
%
% Synopsis:
%   [score,trueLabels] = veskpredict_file(dataFile,W,W0)
%   [score,trueLabels] = veskpredict_file(dataFile,W,W0,verb)
%
% Reads the file one line at a time, twice; it must not change meanwhile. The features of a line
% must have indices from 1 in ascending order, none beyond size(W,1).
%
% Input:
%   dataFile [string] path of the file in SVM^light format
%   W        [nDim x nModels] weight vectors of nModels rules, full or sparse double
%   W0       [nModels x 1] biases of the rules (full double); [] means zero biases. The W0 of
%            VESKBIN_FILE is the bias of its rule, to pass as it is.
%   verb     [1x1] non-zero prints the file, the sizes of W and the progress of both passes
%            (default 0)
%
% Output:
%   score      [nModels x nExamples] score(m,j) = W(:,m)'*x_j + W0(m)
%   trueLabels [1 x nExamples] the labels of the file
%
% Example: test error of a two-class rule, and the predicted classes of a multi-class rule:
%   err = mean(sign(score + (score == 0)) ~= trueLabels);
%   [~, predicted] = max(score);
%
% See also VESKBIN_FILE, VESKMC_FILE, ROC_AREA.
