%VESKBIN_FILE Trains a two-class linear SVM on the examples of an SVM^light file.
%
% Synopsis:
%   [W,W0,stat] = veskbin_file(dataFile,X0,C)
%   [W,W0,stat] = veskbin_file(dataFile,X0,C,Method,TolRel,TolAbs,QPBound,BufSize,nExamples,MaxTime,verb)
%
% Minimises 0.5*(W'*W + w0^2) + sum_i C_i*max(0, 1 - y_i*(W'*x_i + X0*w0)) over the first
% nExamples examples, whose labels y_i must be +1 or -1; w0 is the weight of the constant bias
% feature X0. Returns the rule f(x) = W'*x + W0 with W0 = X0*w0, as veskbin writes it in its model
% file. Does what the program veskbin does with the same settings. An empty input ([]) after C
% takes its default.
%
% Input:
%   dataFile  [string] path of the training file in SVM^light format
%   X0        [1x1] value of the constant bias feature; 0 trains without a bias
%   C         [1x1] regularization constant, positive and finite; or [nExamples x 1] one constant
%             per example (at least nExamples of them, each non-negative and finite)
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
%   W    [nDim x 1] weights of the features, nDim the largest feature index of the file
%   W0   [1x1] bias of the rule f(x) = W'*x + W0, that is X0*w0 (0 without the bias feature);
%        VESKPREDICT_FILE takes it as it is
%   stat [struct] nTrnErrors, Q_P, Q_D, nIter, nCutPlanes, exitflag (1 TolRel, 2 TolAbs,
%        3 QPBound, 4 MaxTime, -1 the cutting-plane buffer is full, -2 out of memory), init_time
%        (loading and preparation), output_time, sort_time, qp_solver_time, add_time, w_time,
%        print_time, vesk_time, total_time
%
% See also VESKPREDICT_FILE, VESKMC_FILE, ROC_AREA.
