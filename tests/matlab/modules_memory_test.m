% A thousand calls of each module, completed and aborted, leave the session's resident memory and
% open files where they were: every block and array of a call, and its input file, is released.
cleanup = onCleanup(@() mex_fixture());

bin = mex_fixture('bin.txt', "+1 1:1 4:0.5\n-1 2:1 3:1\n+1 1:2 3:0.5\n-1 4:1\n");
dense_bin = mex_fixture('dense_bin.txt', "+1 1:1 2:0.5\n-1 1:-1 2:1\n+1 1:2 2:0.25\n");
mc = mex_fixture('mc.txt', "1 1:1\n2 2:1\n3 3:1\n1 1:0.5 3:0.1\n");
bad = mex_fixture('bad.txt', "1 1:1\n1 2:1\n1\n");
mex_check(system(sprintf('gzip -c "%s" > "%s.gz" && head -c 30 "%s.gz" > "%s.cut.gz"', bin, bin, bin, bin)) == 0, ...
          'cannot write the .gz files');
W = [1 2; 3 4; 5 6; 7 8];
calls = {
  @() veskbin_file(bin, 1, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0)
  @() veskbin_file(bin, 1, [1 2 3 4], 0, 0.01, 0, 0, 100, Inf, Inf, 0)
  @() veskbin_file(dense_bin, 1, 1, 1, 0.01, 0, 0, 50, Inf, Inf, 0)
  @() veskbin_file(bin, 1, [1 2], 1, 0.01, 0, 0, 2000, Inf, Inf, 0)   % aborted after loading
  @() veskmc_file(mc, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0)
  @() veskmc_file(bad, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0)            % aborted in the loader
  @() veskpredict_file(bin, W, [1 2])
  @() veskpredict_file(bin, sparse(W), [])
  @() veskpredict_file(bad, W, [])                                      % aborted with the file open
  @() veskpredict_file([bin '.gz'], W, [])
  @() veskpredict_file([bin '.cut.gz'], W, [])                          % aborted with the decoder open
  @() veskbin_file([bin '.gz'], 1, 1, 1, 0.01, 0, 0, 2000, Inf, Inf, 0)
  @() roc_area([0.1 0.4 0.35 0.8], [0 0 1 1])
  @() roc_area([1 2 3], [1 0])                                          % aborted
};

function run_calls(calls, times)
  for t = 1:times
    for k = 1:numel(calls)
      try
        evalc('calls{k}();');
      catch
      end
    end
  end
end

function kb = resident_kb()
  pages = sscanf(fileread('/proc/self/statm'), '%d');
  kb = pages(2) * 4;
end

run_calls(calls, 50);  % the host's own allocations settle first
before = resident_kb();
open_before = numel(readdir('/proc/self/fd'));
run_calls(calls, 1000);
growth = resident_kb() - before;
mex_check(growth < 20000, 'resident memory grew by %d kB over 1000 rounds of calls', growth);
mex_check(numel(readdir('/proc/self/fd')) == open_before, 'files left open');
