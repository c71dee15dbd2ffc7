#include "model_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace trainer_cli {

namespace {

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// The real standard output once keep_standard_output has moved it; -1 before.
int model_output = -1;


// Writes the lines, flushes, syncs and closes; false with errno set when any step fails.
bool write_and_close(file_ptr file, const std::function<bool(std::FILE*)>& write_lines) {
  bool ok = write_lines(file.get()) && std::fflush(file.get()) == 0;
  // Only a regular file needs to reach the disk before it replaces the old model.
  struct stat st{};
  if (ok && fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode)) ok = fsync(fileno(file.get())) == 0;
  const int saved_errno = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (ok) return closed;
  errno = saved_errno;
  return false;
}

bool report_write_failure(const char* path) {
  std::fprintf(stderr, msg_cannot_write_model, path, std::strerror(errno));
  return false;
}

bool report_open_failure(const char* path) {
  std::fprintf(stderr, msg_cannot_open_model, path, std::strerror(errno));
  return false;
}

// The mode a new model file gets: what fopen would give it, 0666 less the umask.
mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Sets `path` to the file it names once its symbolic links are followed, also to a target that
// does not exist yet (opening the link for writing would create it there); false, with errno set,
// when a link cannot be read or the chain is too long (ELOOP).
bool follow_links(std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr int max_links = 40;  // the kernel's own limit
  std::error_code ec;
  for (int links = 0; fs::is_symlink(fs::symlink_status(path, ec)); ++links) {
    const fs::path next = fs::read_symlink(path, ec);
    if (ec || links == max_links) {
      errno = ec ? ec.value() : ELOOP;
      return false;
    }
    path = path.parent_path() / next;  // a link's relative target starts from the link's folder
  }
  return true;
}

// The model to standard output: written directly to a descriptor of its own, closed after the write.
bool save_to_standard_output(const std::function<bool(std::FILE*)>& write_lines) {
  const int fd = dup(kept_standard_output());
  file_ptr file(fd >= 0 ? fdopen(fd, "w") : nullptr);
  if (!file) {
    if (fd >= 0) close(fd);
    return report_open_failure(standard_output_name);
  }
  return write_and_close(std::move(file), write_lines) ? true : report_write_failure(standard_output_name);
}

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

  // mkstemp of the template `name`, which must outlive this object; the descriptor or -1.
  int create(std::string& name) {
    const stop_signals_blocked blocked;
    const int fd = mkstemp(name.data());
    if (fd >= 0) temp_model_file = name.c_str();
    return fd;
  }

 private:
  struct sigaction previous_[std::size(stop_signals)];
};

bool stat_of(const char* path, int dash_descriptor, struct stat& st) {
  return is_standard_output(path) ? fstat(dash_descriptor, &st) == 0 : stat(path, &st) == 0;
}

}  // namespace

bool is_standard_output(const char* path) { return std::strcmp(path, standard_output_name) == 0; }

int kept_standard_output() { return model_output >= 0 ? model_output : STDOUT_FILENO; }

bool keep_standard_output() {
  if (model_output >= 0) return true;
  // Unbuffered as standard error itself, so that the two keep the order in which they were written.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  const int fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    if (fd >= 0) close(fd);
    return report_open_failure(standard_output_name);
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
  if (is_standard_output(model_file)) return true;
  std::filesystem::path target = model_file;
  if (!follow_links(target)) return report_open_failure(model_file);
  struct stat st{};
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return report_open_failure(model_file);
    }
    if (!S_ISREG(st.st_mode)) return access(target.c_str(), W_OK) == 0 ? true : report_open_failure(model_file);
  } else if (errno != ENOENT) {
    return report_open_failure(model_file);
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  struct stat folder_st{};
  if (stat(folder.c_str(), &folder_st) != 0) return report_open_failure(model_file);
  if (!S_ISDIR(folder_st.st_mode)) {
    errno = ENOTDIR;
    return report_open_failure(model_file);
  }
  return access(folder.c_str(), W_OK | X_OK) == 0 ? true : report_open_failure(model_file);
}

bool save_model(const char* model_file, const std::function<bool(std::FILE*)>& write_lines) {
  namespace fs = std::filesystem;
  if (is_standard_output(model_file)) return save_to_standard_output(write_lines);
  std::error_code ec;
  fs::path target = model_file;
  // Writing through a symbolic link replaces the file it points to, as opening it would.
  if (!follow_links(target)) return report_open_failure(model_file);
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    file_ptr file(std::fopen(target.c_str(), "w+"));
    if (!file) return report_open_failure(model_file);
    return write_and_close(std::move(file), write_lines) ? true : report_write_failure(target.c_str());
  }

  std::string temp_name = target.string() + ".XXXXXX";
  temp_model_cleanup cleanup;
  const int fd = cleanup.create(temp_name);
  if (fd < 0) return report_open_failure(model_file);
  struct stat old_model{};
  const mode_t mode = stat(target.c_str(), &old_model) == 0 ? (old_model.st_mode & 07777) : new_file_mode();
  file_ptr file(fchmod(fd, mode) == 0 ? fdopen(fd, "w+") : nullptr);
  if (!file) {
    const int saved_errno = errno;
    close(fd);
    unlink(temp_name.c_str());
    errno = saved_errno;
    return report_write_failure(target.c_str());
  }
  if (!write_and_close(std::move(file), write_lines) || std::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int saved_errno = errno;
    unlink(temp_name.c_str());
    errno = saved_errno;
    return report_write_failure(target.c_str());
  }
  return true;
}

// std::to_chars with a precision is defined to give the text of printf's conversion; it is several
// times faster, which counts for the millions of weights of a large multi-class model. Values that
// are not finite keep printf's text.
bool write_weight(std::FILE* file, double v, bool spaced) {
  // The longest "%.20f" of a finite double: a sign, 309 digits, the point, 20 places; then the space.
  char text[340];
  if (std::isfinite(v)) {
    const auto [end, error] = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 20);
    if (error == std::errc{}) {
      char* last = end;
      if (spaced) *last++ = ' ';
      const auto length = static_cast<std::size_t>(last - text);
      return std::fwrite(text, 1, length, file) == length;
    }
  }
  return std::fprintf(file, spaced ? "%.20f " : "%.20f", v) >= 0;
}

bool write_line(std::FILE* file, std::span<const double> values, bool spaced) {
  for (double v : values)
    if (!write_weight(file, v, spaced)) return false;
  return std::fputc('\n', file) != EOF;
}

bool write_binary_model(const training_state& state, std::FILE* file) {
  for (std::uint32_t j = 0; j < state.nDim; ++j)
    if (!write_line(file, std::span(state.W + j, 1), false)) return false;
  const double bias = state.X0 * state.W0;
  return write_line(file, std::span(&bias, 1), false);
}

bool write_multiclass_model(const training_state& state, std::FILE* file) {
  std::vector<double> row(state.nY);
  for (std::uint32_t j = 0; j < state.nDim; ++j) {
    for (std::uint32_t c = 0; c < state.nY; ++c) row[c] = state.W[std::size_t{c} * state.nDim + j];
    if (!write_line(file, row, true)) return false;
  }
  return true;
}

}  // namespace trainer_cli
