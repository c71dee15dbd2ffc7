#include "model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "formatted_text.h"
#include "lib_svmlight_format.h"

namespace vesk {

namespace {

// ---- Messages of the programs (veskpredict) for a refused model file ---------------------------------
constexpr const char* msg_cannot_open_model = "Cannot open model file.\n";
constexpr const char* msg_open_reason = "fopen error : %s\n";
constexpr const char* msg_read_failed = "Error: reading %s failed: %s\n";
constexpr const char* msg_empty_model = "Error: Model file %s is empty.\n";
constexpr const char* msg_no_columns = "Error: Model file %s contains no numbers.\n";
// The writers end every line with a newline: a file without one at its end was cut short, and its last
// number (perhaps cut itself) would be read as the bias.
constexpr const char* msg_model_cut = "Error: Model file %s does not end with a newline; it looks cut short.\n";
constexpr const char* msg_column_mismatch = "Error: Model file contains lines with different number of columns.\n";
constexpr const char* msg_no_memory_vector_w = "Not enough memory for vector W.\n";
constexpr const char* msg_no_memory_matrix_w = "Not enough memory for matrix W.\n";
constexpr const char* msg_model_corrupted = "Model file corrupted.\n";
constexpr const char* msg_model_not_finite = "Error: Model file %s holds a number that is not finite on line %zu.\n";

struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

model_write_status failure(model_write_fault fault, const char* name) { return {fault, errno, name}; }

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
model_write_status save_to_standard_output(const std::function<bool(std::FILE*)>& write_lines, int descriptor) {
  const int fd = dup(descriptor);
  file_ptr file(fd >= 0 ? fdopen(fd, "w") : nullptr);
  if (!file) {
    if (fd >= 0) close(fd);
    return failure(model_write_fault::cannot_open, standard_output_name);
  }
  if (!write_and_close(std::move(file), write_lines)) return failure(model_write_fault::cannot_write, standard_output_name);
  return {};
}

// Removes the temporary file, keeping the errno of the failure that made it useless.
void remove_temp(const std::string& name) {
  const int saved_errno = errno;
  unlink(name.c_str());
  errno = saved_errno;
}

// The numbers of a line: conversions from the start, each where the previous one stopped, until
// one consumes nothing.
std::size_t count_columns(const char* line) {
  std::size_t count = 0;
  for (const char* end = nullptr;; line = end, ++count) {
    end = svmlight_format_strtod_end(line);
    if (end == line) return count;
  }
}

bool only_white_space(const char* line, std::size_t length) {
  for (std::size_t k = 0; k < length; ++k)
    if (std::strchr(" \t\n\v\f\r", line[k]) == nullptr) return false;
  return true;
}


}  // namespace

// ---- Writing ----------------------------------------------------------------------------------------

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

bool write_binary_model(std::span<const double> W, double bias, std::FILE* file) {
  for (std::size_t j = 0; j < W.size(); ++j)
    if (!write_line(file, W.subspan(j, 1), false)) return false;
  return write_line(file, std::span(&bias, 1), false);
}

bool write_multiclass_model(const double* W, std::uint32_t nDim, std::uint32_t nY, std::FILE* file) {
  std::vector<double> row(nY);
  for (std::uint32_t j = 0; j < nDim; ++j) {
    for (std::uint32_t c = 0; c < nY; ++c) row[c] = W[std::size_t{c} * nDim + j];
    if (!write_line(file, row, true)) return false;
  }
  return true;
}

bool write_model(const linear_model& model, std::FILE* file) {
  if (model.binary()) return write_binary_model(std::span<const double>(model.W.get(), model.nDim), model.W0, file);
  for (std::size_t j = 0; j < model.nDim; ++j)
    if (!write_line(file, std::span<const double>(&model.W[j * model.nY], model.nY), true)) return false;
  return true;
}

bool is_standard_output(const char* path) { return std::strcmp(path, standard_output_name) == 0; }

model_write_status model_file_creatable(const char* path) {
  if (is_standard_output(path)) return {};
  std::filesystem::path target = path;
  if (!follow_links(target)) return failure(model_write_fault::cannot_open, path);
  struct stat st{};
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EISDIR;
      return failure(model_write_fault::cannot_open, path);
    }
    if (!S_ISREG(st.st_mode))
      return access(target.c_str(), W_OK) == 0 ? model_write_status{} : failure(model_write_fault::cannot_open, path);
  } else if (errno != ENOENT) {
    return failure(model_write_fault::cannot_open, path);
  }
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  struct stat folder_st{};
  if (stat(folder.c_str(), &folder_st) != 0) return failure(model_write_fault::cannot_open, path);
  if (!S_ISDIR(folder_st.st_mode)) {
    errno = ENOTDIR;
    return failure(model_write_fault::cannot_open, path);
  }
  return access(folder.c_str(), W_OK | X_OK) == 0 ? model_write_status{} : failure(model_write_fault::cannot_open, path);
}

model_write_status save_model_file(const char* path, const std::function<bool(std::FILE*)>& write_lines,
                                   const model_write_options& options) {
  namespace fs = std::filesystem;
  if (is_standard_output(path)) return save_to_standard_output(write_lines, options.standard_output);
  std::error_code ec;
  fs::path target = path;
  // Writing through a symbolic link replaces the file it points to, as opening it would.
  if (!follow_links(target)) return failure(model_write_fault::cannot_open, path);
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    file_ptr file(std::fopen(target.c_str(), "w+"));
    if (!file) return failure(model_write_fault::cannot_open, path);
    if (!write_and_close(std::move(file), write_lines)) return failure(model_write_fault::cannot_write, target.c_str());
    return {};
  }

  std::string temp_name = target.string() + ".XXXXXX";
  const int fd = options.create_temp != nullptr ? options.create_temp(temp_name.data(), options.context)
                                                : mkstemp(temp_name.data());
  if (fd < 0) return failure(model_write_fault::cannot_open, path);
  struct stat old_model{};
  const mode_t mode = stat(target.c_str(), &old_model) == 0 ? (old_model.st_mode & 07777) : new_file_mode();
  file_ptr file(fchmod(fd, mode) == 0 ? fdopen(fd, "w+") : nullptr);
  if (!file) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    remove_temp(temp_name);
    return failure(model_write_fault::cannot_write, target.c_str());
  }
  if (!write_and_close(std::move(file), write_lines) || std::rename(temp_name.c_str(), target.c_str()) != 0) {
    remove_temp(temp_name);
    return failure(model_write_fault::cannot_write, target.c_str());
  }
  return {};
}

// ---- Reading ----------------------------------------------------------------------------------------

bool model_file_reader::fail(model_fault fault, std::size_t line) {
  status_.fault = fault;
  status_.line = line;
  return false;
}

bool model_file_reader::fail_reading(model_fault fault) {
  std::snprintf(status_.reason.data(), status_.reason.size(), "%s", in_.error_text());
  return fail(fault);
}

bool model_file_reader::open(const char* path) {
  status_ = {};
  return in_.open(path, true) || fail_reading(model_fault::cannot_open);
}

bool model_file_reader::analyse() {
  using status = input_stream::status;
  status read = in_.next_line();
  if (read != status::line) return read == status::failed ? fail_reading() : fail(model_fault::empty);
  columns_ = count_columns(in_.line());
  lines_ = 0;
  bool ends_with_newline = true;
  for (; read == status::line; read = in_.next_line(), ++lines_) {
    if (const std::size_t numbers = count_columns(in_.line()); numbers != columns_) {
      status_.numbers = numbers;
      status_.expected = columns_;
      status_.blank = numbers == 0 && only_white_space(in_.line(), in_.length());
      return fail(model_fault::column_mismatch, lines_ + 1);
    }
    ends_with_newline = in_.length() > 0 && in_.line()[in_.length() - 1] == '\n';
  }
  if (read == status::failed) return fail_reading();
  if (columns_ == 0) return fail(model_fault::no_numbers);
  if (!ends_with_newline) return fail(model_fault::cut_short, lines_);
  return true;
}

bool model_file_reader::read(linear_model& model) {
  const bool binary = columns_ == 1;
  model.nDim = binary ? lines_ - 1 : lines_;
  model.nY = binary ? 0 : columns_;
  model.W0 = 0.0;
  const std::size_t count = binary ? model.nDim : lines_ * columns_;
  model.W.reset(vesk_platform::calloc_array<double>(count ? count : 1));
  status_.binary = binary;
  if (!model.W) return fail(model_fault::no_memory);
  if (!in_.restart()) return fail_reading();
  for (std::size_t r = 0; r < lines_; ++r) {
    const input_stream::status read = in_.next_line();
    if (read == input_stream::status::failed) return fail_reading();
    if (read != input_stream::status::line) return fail(model_fault::corrupted, r + 1);
    const char* text = in_.line();
    for (std::size_t c = 0; c < columns_; ++c) {
      char* end = nullptr;
      const double value = svmlight_format_strtod(text, &end);
      if (end == text) return fail(model_fault::corrupted, r + 1);
      // A weight that is not finite makes scores NaN or infinite, whatever the examples hold.
      if (!std::isfinite(value)) return fail(model_fault::not_finite, r + 1);
      if (binary && r == model.nDim) model.W0 = value;
      else model.W[r * columns_ + c] = value;
      text = end;
    }
  }
  return true;
}

bool read_model_file(const char* path, linear_model& model, model_read_status& status) {
  model_file_reader reader;
  const bool read = reader.open(path) && reader.analyse() && reader.read(model);
  status = reader.status();
  return read;
}

std::string model_fault_message(const model_read_status& status, const char* path) {
  const char* reason = status.reason.data();
  switch (status.fault) {
    case model_fault::none: return {};
    case model_fault::cannot_open: return msg_cannot_open_model + formatted(msg_open_reason, reason);
    case model_fault::read_failed: return formatted(msg_read_failed, path, reason);
    case model_fault::empty: return formatted(msg_empty_model, path);
    case model_fault::no_numbers: return formatted(msg_no_columns, path);
    case model_fault::column_mismatch: return msg_column_mismatch;
    case model_fault::cut_short: return formatted(msg_model_cut, path);
    case model_fault::no_memory: return status.binary ? msg_no_memory_vector_w : msg_no_memory_matrix_w;
    case model_fault::not_finite: return formatted(msg_model_not_finite, path, status.line);
    case model_fault::corrupted: return msg_model_corrupted;
  }
  return {};
}

}  // namespace vesk
