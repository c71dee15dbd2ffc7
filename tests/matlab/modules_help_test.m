% `help <module>` prints the module's usage from the .m file beside it, while a call still reaches
% the compiled module.

cases = {
  'veskbin_file',     {'[W,W0,stat] = veskbin_file(dataFile,X0,C,Method,TolRel,TolAbs,QPBound,BufSize,nExamples,MaxTime,verb)', ...
                       'W0   [1x1] bias of the rule f(x) = W''*x + W0'}
  'veskmc_file',      {'[W,stat] = veskmc_file(dataFile,C,Method,TolRel,TolAbs,QPBound,BufSize,nExamples,MaxTime,verb)', ...
                       'W    [nDim x nY]'}
  'veskpredict_file', {'[score,trueLabels] = veskpredict_file(dataFile,W,W0,verb)', 'trueLabels [1 x nExamples]'}
  'roc_area',         {'auc = roc_area(score,trueLabels)', 'NaN when one of the two classes is absent'}
  'veskscales',       {'[Features,CroppedWin] = veskscales(Images,imSize,Wins,winSize,height_of_pyramid,verb)', ...
                       'Wins              [4 x nWindows (uint32)]'}
};
for k = 1:rows(cases)
  [module, fragments] = cases{k, :};
  [~, ~, ext] = fileparts(which(module));
  mex_check(strcmp(ext, '.mex'), '%s resolves to a %s file, not to the module', module, ext);
  text = evalc(['help ' module]);
  mex_check(index(text, upper(module)) > 0, 'help %s does not name the module:\n%s', module, text);
  for f = fragments
    mex_check(index(text, f{1}) > 0, 'help %s lacks <%s>:\n%s', module, f{1}, text);
  end
end
