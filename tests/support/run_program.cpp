/*
 * Starts a child with posix_spawn, standard input on /dev/null and both output streams on pipes,
 * and collects what it prints. The parent closes its own write ends right after the spawn, because
 * a pipe reports its end only once no write end is open. It then reads both pipes to their end and
 * calls waitpid last, since a child stuck on a full pipe would not exit.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

extern char** environ;

namespace {

struct pipe_pair {
  int read_end = -1;
  int write_end = -1;
  pipe_pair() {
    int fds[2];
    // O_CLOEXEC keeps the original descriptors out of the child; the duplicates made on 1 and 2
    // lack the flag and survive the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    read_end = fds[0];
    write_end = fds[1];
  }
};

// Reads both pipes until both are closed by the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  std::array<pollfd, 2> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // A hang-up without data sets POLLHUP rather than POLLIN, so any nonzero revents leads to a
      // read, which then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the slot stays and `fds` and `sinks` still match
        // by index.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
}

}  // namespace

program_result run_program(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv_storage{path};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_storage, which must not change or go away before the spawn.
  for (std::string& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  pipe_pair out_pipe;
  pipe_pair err_pipe;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe.write_end, 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe.write_end, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe.write_end);
  close(err_pipe.write_end);
  if (spawned != 0) {
    close(out_pipe.read_end);
    close(err_pipe.read_end);
    throw std::runtime_error("cannot start " + path);
  }

  program_result result;
  drain(out_pipe.read_end, err_pipe.read_end, result.out, result.err);
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}
