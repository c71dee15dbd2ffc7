#include "model_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace trainer_cli {

namespace {

// The real standard output once keep_standard_output has moved it; -1 before.
int model_output = -1;

// Prints the failure of a write or of its check; false.
bool report(const vesk::model_write_status& status) {
  const bool opening = status.fault == vesk::model_write_fault::cannot_open;
  std::fprintf(stderr, opening ? msg_cannot_open_model : msg_cannot_write_model, status.name.c_str(),
               std::strerror(status.error));
  return false;
}

bool report_open_failure(const char* path) { return report({vesk::model_write_fault::cannot_open, errno, path}); }

// The temporary model file being written, for the handler of the stop signals; null when none.
const char* volatile temp_model_file = nullptr;

// Only async-signal-safe calls: the name was prepared before the write began.
void remove_temp_model_and_stop(int signal_number) {
  if (const char* name = temp_model_file; name != nullptr) unlink(name);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);  // delivered with the default action once the handler returns
}

// The signals that end the program by default and may come while the model is written: a hang-up
// of its terminal, Ctrl-C and Ctrl-\, kill, and the limits of CPU time and file size that a shell or a
// scheduler sets.
constexpr int stop_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ};

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : stop_signals) sigaddset(&set, signal_number);
  return set;
}

// Holds the stop signals back while it lives.
class stop_signals_blocked {
 public:
  stop_signals_blocked() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  stop_signals_blocked(const stop_signals_blocked&) = delete;
  stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

 private:
  sigset_t previous_;
};

// While it lives, the stop signals remove the temporary file it created and then stop the program
// with their default action, so that an interrupted write leaves no partial model behind. A signal
// that the program ignores (as under nohup) stays ignored. The name is published and withdrawn with
// the signals blocked, so that the handler sees either no name or a whole one.
class temp_model_cleanup {
 public:
  temp_model_cleanup() {
    struct sigaction action{};
    action.sa_handler = remove_temp_model_and_stop;
    action.sa_mask = stop_signal_set();
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
      sigaction(stop_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &action, nullptr);
    }
  }
  ~temp_model_cleanup() {
    const stop_signals_blocked blocked;
    temp_model_file = nullptr;
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) sigaction(stop_signals[i], &previous_[i], nullptr);
  }
  temp_model_cleanup(const temp_model_cleanup&) = delete;
  temp_model_cleanup& operator=(const temp_model_cleanup&) = delete;

  // The writer's way to create its temporary file: mkstemp of the template `name`, whose result
  // the handler keeps a copy of (the writer's own string ends before this object). The descriptor
  // or -1 with errno set.
  static int create(char* name, void* context) {
    auto& self = *static_cast<temp_model_cleanup*>(context);
    const stop_signals_blocked blocked;
    const int fd = mkstemp(name);
    if (fd >= 0) {
      self.name_ = name;
      temp_model_file = self.name_.c_str();
    }
    return fd;
  }

 private:
  struct sigaction previous_[std::size(stop_signals)];
  std::string name_;
};

bool stat_of(const char* path, int dash_descriptor, struct stat& st) {
  return vesk::is_standard_output(path) ? fstat(dash_descriptor, &st) == 0 : stat(path, &st) == 0;
}

}  // namespace

int kept_standard_output() { return model_output >= 0 ? model_output : STDOUT_FILENO; }

bool keep_standard_output() {
  if (model_output >= 0) return true;
  // Unbuffered as standard error itself, so that the two keep the order in which they were written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (fd >= 0) close(fd);
    return report_open_failure(vesk::standard_output_name);
  }
  model_output = fd;
  return true;
}

bool same_regular_file(const char* model, const char* input) {
  struct stat sa{};
  struct stat sb{};
  return stat_of(model, kept_standard_output(), sa) && stat_of(input, STDIN_FILENO, sb) &&
         S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool model_file_creatable(const char* model_file) {
  const vesk::model_write_status status = vesk::model_file_creatable(model_file);
  return status.ok() || report(status);
}

bool save_model(const char* model_file, const std::function<bool(std::FILE*)>& write_lines) {
  // While the model is written, a stop signal removes the temporary file the writer made, if any.
  temp_model_cleanup cleanup;
  const vesk::model_write_options options{kept_standard_output(), temp_model_cleanup::create, &cleanup};
  const vesk::model_write_status status = vesk::save_model_file(model_file, write_lines, options);
  return status.ok() || report(status);
}

}  // namespace trainer_cli
