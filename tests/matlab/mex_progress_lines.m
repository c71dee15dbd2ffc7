function lines = mex_progress_lines(out)
  % The solver's progress lines in a printed report, with the time values removed (they differ from
  % run to run).
  lines = regexp(out, '(?m)^ *\d+: tim=[^\n]*', 'match');
  lines = regexprep(lines, 'tim=[0-9.]+', 'tim=');
end
