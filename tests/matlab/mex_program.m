function out = mex_program(variable, args)
  % Runs the built program named by the environment variable with the argument text; returns its
  % standard output and raises an error when it cannot be run.
  program = getenv(variable);
  if isempty(program)
    error('mex_program:unset', 'environment variable %s is not set', variable);
  end
  [status, out] = system(sprintf('"%s" %s', program, args));
  if status == 127 || status == 126
    error('mex_program:run', 'cannot run %s', program);
  end
end
