#include "line_input.h"

#include <sys/stat.h>

#include "lib_svmlight_format.h"
#include "vesk_output.h"

namespace {
constexpr const char* msg_cannot_open = "Cannot open input file.\n";
constexpr const char* msg_no_line_buffer = "Not enough memory to allocate line buffer.\n";
constexpr const char* msg_read_error = "Error while reading input file.\n";
constexpr const char* msg_cannot_rewind = "Cannot rewind input file.\n";
constexpr const char* msg_in_file = "Input file %s%s%s.\n";
constexpr const char* msg_in_file_line = "Input file %s, line %ld%s%s.\n";
constexpr long progress_step = 1000;
}  // namespace

input_file::input_file(const char* fname, file_part part) : input_file(fname) { part_ = part; }

long long text_size(const char* fname) {
  if (input_format_of(fname) == input_format::plain) {
    struct stat st {};
    return stat(fname, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  input_file file(fname);
  long long size = 0;
  if (file.ok()) {
    while (file.next_line()) size += static_cast<long long>(file.length());
    if (file.reached_end()) return size;
  }
  file.report_failure();
  return -1;
}

// A pipe or standard input is kept in memory as the first pass reads it: the loaders need two passes.
input_file::input_file(const char* fname) : fname_(fname) {
  if (in_.open(fname, true)) return;
  if (in_.error() == input_stream::fault::cannot_open) {
    vesk_error("fopen error : %s\n", in_.error_text());
    vesk_error("%s", msg_cannot_open);
  } else {
    vesk_error("%s", msg_no_line_buffer);
  }
  fail_at(0, in_.error_text());
}

bool input_file::next_line() {
  for (;;) {
    if (part_.end >= 0 && position_ >= part_.end) return false;
    if (in_.next_line() != input_stream::status::line) return false;
    ++line_no_;
    const long long start = position_;
    position_ += static_cast<long long>(in_.length());
    if (start >= part_.begin) return true;
  }
}

bool input_file::reached_end() {
  if (in_.error() == input_stream::fault::none) return true;
  vesk_error("%s", msg_read_error);
  fail_at(0, in_.error_text());
  return false;
}

bool input_file::restart() {
  line_no_ = 0;
  position_ = 0;
  if (in_.restart()) return true;
  vesk_error("fseek error : %s\n", in_.error_text());
  vesk_error("%s", msg_cannot_rewind);
  fail_at(0, nullptr);
  return false;
}

bool input_file::rest_is_intact() { return in_.rest_is_intact() || reached_end(); }

void input_file::fail_at(long line_no, const char* hint) {
  failed_line_ = line_no;
  const char* compressed = line_no > 0 ? in_.compressed_hint() : nullptr;
  hint_ = compressed != nullptr ? compressed : hint;
}

void input_file::fail_on_line(const char* reason) {
  fail_at(line_no_, svmlight_format_line_hint(line(), length(), reason));
}

bool input_file::report_changed_line() {
  vesk_error(msg_changed_line, line_no_);
  fail_at(line_no_, nullptr);
  return false;
}

void input_file::report_failure() const {
  const char* separator = hint_ != nullptr ? ": " : "";
  const char* hint = hint_ != nullptr ? hint_ : "";
  if (failed_line_ > 0)
    vesk_error(msg_in_file_line, fname_, failed_line_, separator, hint);
  else
    vesk_error(msg_in_file, fname_, separator, hint);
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
