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

input_file::input_file(const char* fname) : f_(std::fopen(fname, "r")) {
  if (f_ == nullptr) {
    vesk_error("fopen error : %s\n", std::strerror(errno));
    vesk_error("%s", msg_cannot_open);
  }
}

void input_file::close() {
  if (f_ != nullptr) std::fclose(f_);
  f_ = nullptr;
}

bool input_file::next_line(char* line) const { return std::fgets(line, fgets_size, f_) != nullptr; }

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
