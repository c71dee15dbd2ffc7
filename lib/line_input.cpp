/*
 * Hands out the lines of a text, or just those that start in a given byte range, and works out
 * such ranges so that several readers can share one text. The cutting functions turn a share r of
 * R into byte offsets; a reader built on that range then tracks the offset of each line to decide
 * what to skip and where to stop. A false from next_line does not tell the end from a read error,
 * so reached_end has to follow it. Failures store a line number and a hint, which report_failure
 * prints last.
 */
#include "line_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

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

input_file::input_file(const char* fname, const output_sink& output, file_part part, part_start start)
    : input_file(fname, output, start == part_start::seek ? part.begin : 0) {
  part_ = part;
}

long long text_size(const char* fname, const output_sink& output) {
  if (input_format_of(fname) == input_format::plain) {
    struct stat st {};
    // A failed stat gives -1 without a message, unlike the compressed branch below.
    return stat(fname, &st) == 0 ? static_cast<long long>(st.st_size) : -1;
  }
  input_file file(fname, output);
  long long size = 0;
  if (file.ok()) {
    while (file.next_line()) size += static_cast<long long>(file.length());
    if (file.reached_end()) return size;
  }
  // Reached both when opening failed and when reading broke off; the reason has been printed by
  // then, and this adds the closing line that names the file.
  file.report_failure();
  return -1;
}

long long line_start_at_or_after(const char* fname, long long offset) {
  const int fd = open(fname, O_RDONLY);
  if (fd < 0) return -1;
  // Starting one byte early keeps an offset that is already a line start. In "ab\ncd\n", offset 3
  // finds the newline at byte 2 and returns 3, while offset 4 finds the one at byte 5 and returns
  // 6, the size.
  long long at = offset > 0 ? offset - 1 : 0;
  char block[4096];
  long long found = offset == 0 ? 0 : -1;
  // The byte before the offset and on: the first newline ends the line in which the offset lies.
  while (found < 0) {
    const ssize_t got = pread(fd, block, sizeof block, static_cast<off_t>(at));
    if (got < 0) break;
    if (got == 0) {
      found = at;
      break;
    }
    const void* newline = std::memchr(block, '\n', static_cast<std::size_t>(got));
    if (newline != nullptr) found = at + (static_cast<const char*>(newline) - block) + 1;
    at += got;
  }
  close(fd);
  return found;
}

bool line_part(const char* fname, file_part whole, std::uint32_t r, std::uint32_t R, file_part& part,
               const output_sink& output) {
  const long long end = whole.end >= 0 ? whole.end : text_size(fname, output);
  if (end < 0) return false;
  // A range that ends before it begins counts as empty. With size 10 and R 4 the cuts below fall
  // at 0, 2, 5 and 7 past whole.begin.
  const long long size = std::max(end - whole.begin, 0LL);
  // size/R whole, then the remainder's share, so that nothing overflows.
  const auto at = [&](std::uint32_t q) { return whole.begin + size / R * q + size % R * q / R; };
  // Only plain bytes can be searched for a newline; a compressed file's parts are read past to.
  const bool plain = input_format_of(fname) == input_format::plain;
  const auto cut = [&](std::uint32_t q) { return plain ? line_start_at_or_after(fname, at(q)) : at(q); };
  part.begin = cut(r);
  // The next part computes its begin from the same cut(r + 1), so neighbours meet exactly and no
  // line is lost or read twice. The last part keeps whole.end, where -1 is a valid value and not
  // an error.
  part.end = r + 1 == R ? whole.end : cut(r + 1);
  return part.begin >= 0 && (r + 1 == R || part.end >= 0);
}

input_file::input_file(const char* fname, const output_sink& output) : input_file(fname, output, 0) {}

// A pipe or standard input is kept in memory as the first pass reads it: the loaders need two passes.
input_file::input_file(const char* fname, const output_sink& output, long long first_byte)
    : fname_(fname), output_(output), first_byte_(first_byte), position_(first_byte) {
  if (first_byte > 0 ? in_.open_at(fname, first_byte) : in_.open(fname, true)) return;
  switch (in_.error()) {
    case input_stream::fault::cannot_open:
      vesk_error(output_, "fopen error : %s\n", in_.error_text());
      vesk_error(output_, "%s", msg_cannot_open);
      break;
    case input_stream::fault::no_memory: vesk_error(output_, "%s", msg_no_line_buffer); break;
    default: vesk_error(output_, "%s", msg_read_error); break;
  }
  fail_at(0, in_.error_text());
}

bool input_file::next_line() {
  for (;;) {
    if (part_.end >= 0 && position_ >= part_.end) return false;
    if (in_.next_line() != input_stream::status::line) return false;
    ++line_no_;
    // The first byte decides which part owns a line. For the part 5..8 and lines starting at 4, 7
    // and 12, the line at 4 is skipped, the one at 7 is handed out whole, and position 12 ends the
    // part.
    const long long start = position_;
    position_ += static_cast<long long>(in_.length());
    if (start >= part_.begin) return true;
  }
}

bool input_file::reached_end() {
  if (in_.error() == input_stream::fault::none) return true;
  vesk_error(output_, "%s", msg_read_error);
  fail_at(0, in_.error_text());
  return false;
}

bool input_file::restart() {
  line_no_ = 0;
  // Back to where the stream starts, not to part_.begin: after read_past the earlier lines are
  // read and counted again.
  position_ = first_byte_;
  if (in_.restart()) return true;
  vesk_error(output_, "fseek error : %s\n", in_.error_text());
  vesk_error(output_, "%s", msg_cannot_rewind);
  fail_at(0, nullptr);
  return false;
}

bool input_file::rest_is_intact() { return in_.rest_is_intact() || reached_end(); }

void input_file::fail_at(long line_no, const char* hint) {
  failed_line_ = line_no;
  const char* compressed = line_no > 0 ? in_.compressed_hint() : nullptr;
  // Only the pointer is kept, so the hint's text must stay valid until the failure is reported.
  hint_ = compressed != nullptr ? compressed : hint;
}

void input_file::fail_on_line(const char* reason) {
  fail_at(line_no_, svmlight_format_line_hint(line(), length(), reason));
}

bool input_file::report_changed_line() {
  vesk_error(output_, msg_changed_line, line_no_);
  fail_at(line_no_, nullptr);
  return false;
}

void input_file::report_failure() const { report_input_failure(output_, fname_, failed_line_, hint_); }

void report_input_failure(const output_sink& output, const char* fname, long line, const char* hint) {
  const char* separator = hint != nullptr ? ": " : "";
  const char* text = hint != nullptr ? hint : "";
  if (line > 0)
    vesk_error(output, msg_in_file_line, fname, line, separator, text);
  else
    vesk_error(output, msg_in_file, fname, separator, text);
}

void report_progress(const output_sink& output, int verb, long count) {
  if (verb && count % progress_step == 0) {
    vesk_info(output, " %ld", count);
  }
}

void report_end_of_pass(const output_sink& output, int verb, long count) {
  if (!verb) return;
  // A count of 2500 is still unprinted here, whereas 2000 was already shown by report_progress.
  if (count % progress_step != 0) vesk_info(output, " %ld", count);
  vesk_info(output, " EOF.\n");
}

void report_progress_through(const output_sink& output, int verb, long from, long to) {
  if (!verb) return;
  // Starts at the first multiple of 1000 above `from`: 1500 to 4000 prints 2000, 3000 and 4000,
  // and from 2000 it starts at 3000.
  for (long count = (from / progress_step + 1) * progress_step; count <= to; count += progress_step)
    vesk_info(output, " %ld", count);
}
