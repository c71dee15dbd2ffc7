%VESKMC_FILE Trains a multi-class linear SVM on the examples of an SVM^light file.
%
% Synopsis:
%   [W,stat] = veskmc_file(dataFile,C)
%   [W,stat] = veskmc_file(dataFile,C,Method,TolRel,TolAbs,QPBound,BufSize,nExamples,MaxTime,verb)
%
% One weight vector per class and no bias: minimises 0.5*norm(W,'fro')^2 + C*sum_i max(0,
% max over j ~= y_i of 1 + W(:,j)'*x_i - W(:,y_i)'*x_i) over the first nExamples examples, whose
% labels y_i must be the classes 1, 2, ..., nY (nY the largest of them). Does what the program
% veskmc does with the same settings. An empty input ([]) after C takes its default.
%
% Input:
%   dataFile  [string] path of the training file in SVM^light format
%   C         [1x1] regularization constant, positive and finite
%   Method    [1x1] 0: standard cutting-plane method; 1: VESK method (default 1)
%   TolRel    [1x1] stops when Q_P-Q_D <= TolRel*abs(Q_P) (default 0.01)
%   TolAbs    [1x1] stops when Q_P-Q_D <= TolAbs (default 0)
%   QPBound   [1x1] stops when Q_P <= QPBound (default 0)
%   BufSize   [1x1] largest number of cutting planes and iterations, at least 1 (default 2000)
%   nExamples [1x1] number of examples used, from the first; inf means all (default inf)
%   MaxTime   [1x1] stops when the solver has run MaxTime seconds, loading not counted (default inf)
%   verb      [1x1] non-zero prints the settings, a line per iteration and a report (default 1)
%
% Output:
%   W    [nDim x nY] column c is the weight vector of class c; the predicted class of x is
%        the row of the largest entry of W'*x, the lowest class on a tie
%   stat [struct] nTrnErrors, Q_P, Q_D, nIter, nCutPlanes, exitflag (1 TolRel, 2 TolAbs,
%        3 QPBound, 4 MaxTime, -1 the cutting-plane buffer is full, -2 out of memory), init_time
%        (loading and preparation), output_time, sort_time, qp_solver_time, add_time, w_time,
%        vesk_time, total_time
%
% See also VESKPREDICT_FILE, VESKBIN_FILE.
