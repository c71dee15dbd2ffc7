function mex_compare_training(name, module_out, program_out, stat, n_examples)
  % Checks that a module's training run and the program's on the same file and settings went the same
  % way: the same progress lines (times aside), and statistics that match the program's report.
  progress = mex_progress_lines(program_out);
  mex_check(~isempty(progress), '%s: the program printed no progress', name);
  mex_check(isequal(mex_progress_lines(module_out), progress), '%s: progress differs:\n%s\n---\n%s', name, ...
            strjoin(mex_progress_lines(module_out), "\n"), strjoin(progress, "\n"));
  last = regexp(progress{end}, '^ *(\d+): tim=, Q_P=(\S+), Q_D=(\S+), Q_P-Q_D=\S+, 1-Q_D/Q_P=\S+, nza= *\d+', ...
                'tokens'){1};
  mex_check(stat.nIter == str2double(last{1}), '%s: nIter %d, report %s', name, stat.nIter, last{1});
  mex_check(strcmp(sprintf('%f', stat.Q_P), last{2}) && strcmp(sprintf('%f', stat.Q_D), last{3}), ...
            '%s: Q_P, Q_D %f %f, report %s %s', name, stat.Q_P, stat.Q_D, last{2}, last{3});
  error_line = sprintf('Training error: %.4f%%', 100 * stat.nTrnErrors / n_examples);
  mex_check(~isempty(strfind(program_out, error_line)), '%s: no "%s" in the report', name, error_line);
  flags = {1, '1-Q_D/Q_P <= TolRel'; 2, 'Q_P-Q_D <= TolAbs'; 3, 'Q_P <= QPBound'; 4, 'Optimization time'; ...
           -1, 'Has not converged!'};
  line = flags{[flags{:, 1}] == stat.exitflag, 2};
  mex_check(~isempty(strfind(program_out, ['Stopping condition: ' line])), '%s: exitflag %d not reported', ...
            name, stat.exitflag);
end
