#include "line_input.h"

#include <cerrno>
#include <cstring>

#include "lib_svmlight_format.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace {
constexpr const char* msg_cannot_open = "Cannot open input file.\n";
constexpr const char* msg_read_error = "Error while reading input file.\n";
constexpr long progress_step = 1000;
constexpr int fgets_size = static_cast<int>(line_buffer_size);
}  // namespace

namespace {
void report_open_failure() {
  vesk_error("fopen error : %s\n", std::strerror(errno));
  vesk_error("%s", msg_cannot_open);
}
}  // namespace

input_file::input_file(const char* fname, file_part part) : f_(std::fopen(fname, "r")), end_(part.end) {
  if (f_ != nullptr && part.begin > 0 && fseeko(f_, static_cast<off_t>(part.begin), SEEK_SET) != 0) close();
  if (f_ == nullptr) report_open_failure();
}

long long line_start_at_or_after(const char* fname, long long offset) {
  input_file file(fname, {offset > 0 ? offset - 1 : 0, -1});
  if (file.get() == nullptr) return -1;
  if (offset == 0) return 0;
  // The byte before the offset: a newline there makes the offset a line start.
  for (int c = std::fgetc(file.get()); c != EOF; c = std::fgetc(file.get()))
    if (c == '\n') return ftello(file.get());
  return file.reached_end() ? ftello(file.get()) : -1;
}

void input_file::close() {
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
}

bool input_file::next_line(char* line) const {
  if (end_ >= 0 && ftello(f_) >= end_) return false;
  return std::fgets(line, fgets_size, f_) != nullptr;
}

bool input_file::reached_end() const {
  if (std::ferror(f_) == 0) return true;
  vesk_error("%s", msg_read_error);
  return false;
}

void report_progress(int verb, long count) {
  if (verb && count % progress_step == 0) {
    vesk_info(" %ld", count);
  }
}

void report_end_of_pass(int verb, long count) {
  if (!verb) return;
  if (count % progress_step != 0) vesk_info(" %ld", count);
  vesk_info(" EOF.\n");
}
