// Runs a built program as a child process and captures what it did, for the command-line tests.
#pragma once

#include <string>
#include <vector>

struct program_result {
  int exit_status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
};

// Runs `path` with `args` (argv[1..]) in the working directory `cwd` (the current one when empty),
// with standard input empty. Both output streams are read concurrently, so a chatty program never
// blocks.
program_result run_program(const std::string& path, const std::vector<std::string>& args,
                           const std::string& cwd = {});
