% Ctrl-C during a long training (C = 1e30 on noisy labels runs for minutes) stops it within seconds,
% as it stops Octave's own functions: no try/catch of the caller stops the interrupt. The training runs
% in a second octave-cli, which a shell script interrupts.
cleanup = onCleanup(@() mex_fixture());
data = mex_fixture('noisy.txt', '');
mex_program('SVMLIGHT_GEN', ['--seed 3 --examples 2000 --features 100 --nnz 10 --noise 0.2 ' data]);
modules = fileparts(which('veskbin_file'));
calls = {"veskbin_file(data, 1, 1e30, 1, 0.01, 0, 0, 2000, inf, inf, 0);"
         "veskmc_file(data_mc, 1e30, 1, 0.01, 0, 0, 2000, inf, inf, 0);"};
data_mc = mex_fixture('noisy_mc.txt', '');
mex_program('SVMLIGHT_GEN', ['--seed 3 --examples 2000 --features 100 --nnz 10 --noise 0.2 --classes 3 ' data_mc]);
octave = fullfile(OCTAVE_HOME(), 'bin', 'octave-cli');
for k = 1:numel(calls)
  script = mex_fixture('train.m', sprintf(["addpath('%s'); data = '%s'; data_mc = '%s';\n" ...
                                           "disp('fitting'); fflush(stdout);\n" ...
                                           "try\n  %s\n  disp('finished');\ncatch\n  disp('caught');\nend\n"], ...
                                          modules, data, data_mc, calls{k}));
  out = mex_fixture('out.txt', '');
  % Sends SIGINT one second into the training; prints the exit status, the time of SIGINT and of the end.
  shell = mex_fixture('interrupt.sh', sprintf([ ...
      "timeout -s KILL 60 '%s' --no-gui --norc --quiet '%s' > '%s' 2>&1 &\n" ...
      "child=$!\n" ...
      "for wait in $(seq 300); do grep -q fitting '%s' && break; sleep 0.1; done\n" ...
      "sleep 1; kill -INT $child; sent=$(date +%%s.%%N)\n" ...
      "wait $child; status=$?\n" ...
      "echo \"$status $sent $(date +%%s.%%N)\"\n"], octave, script, out, out));
  [~, result] = system(['sh ' shell]);
  figures = sscanf(result, '%f');
  text = fileread(out);
  mex_check(numel(figures) == 3, 'no result: %s', result);
  mex_check(figures(1) ~= 0, 'the interrupted session exited 0: %s', text);
  % About 0.1 s on an idle machine.
  mex_check(figures(3) - figures(2) < 10, '%s took %.1f s to stop', calls{k}, figures(3) - figures(2));
  mex_check(isempty(strfind(text, 'finished')) && isempty(strfind(text, 'caught')), '%s', text);
end
