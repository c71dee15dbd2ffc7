// What the two file loaders share: the input file read in two passes, whole line by whole line
// (plain or compressed; a pipe or standard input kept in memory by the first pass for the second),
// the progress of a pass, the texts about a file that changed between the passes, and the last
// message of a failed load, which names the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input_stream.h"

inline constexpr const char* msg_changed_line = "Input file changed between the two passes (line %ld).\n";
inline constexpr const char* msg_changed_lines =
    "Input file changed between the two passes (%ld lines instead of %ld).\n";
// Counts that the design holds in 32 bits (examples, constants) stay at or below this.
inline constexpr std::uint64_t largest_32bit_count = 0xFFFF'FFFFu;

// The bytes begin .. end-1 of a file's text (end -1: to the end of the file), counted in the
// decompressed text of a compressed file; a part's lines are the lines that start in it, so that
// parts cut anywhere hold whole lines.
struct file_part {
  long long begin = 0;
  long long end = -1;
};

// The size of a file's text, which the parts of a file divide: a plain file's size, or a compressed
// file's decompressed size, read through once; -1 when it cannot be told (after the messages of a
// failed load for a compressed file).
long long text_size(const char* fname);

// An input file of a loader. A failure is recorded where it is found (the line to blame, a hint at
// what to do) and named by report_failure, the last message of every failed load.
class input_file {
 public:
  // Opens `fname` ("-" is standard input); on failure prints the reason and ok() is false.
  explicit input_file(const char* fname);
  // The lines of one part of a file. The lines before it are read past (and counted, so that line
  // numbers are those of the whole file) but not handed out.
  input_file(const char* fname, file_part part);
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  bool ok() const { return in_.error() == input_stream::fault::none; }
  // The next whole line, with its newline if it has one; false at the end of the file or on a read
  // error (see reached_end).
  bool next_line();
  const char* line() const { return in_.line(); }
  std::size_t length() const { return in_.length(); }
  // The number of the current line in this pass, from 1.
  long line_no() const { return line_no_; }
  // After next_line returned false: true when that was the end of the file, else false after
  // printing the read error.
  bool reached_end();
  // Back to the first line for the next pass; false after printing the reason.
  bool restart();

  // Before a line is blamed: false after printing the read error (which the failure then names) when
  // the input is compressed and its data are damaged, since damage decodes to wrong lines before the
  // decoder finds it. See input_stream::rest_is_intact.
  bool rest_is_intact();
  // Records the failure of line `line_no` (0: of no line) with a hint that may be null. On a line,
  // data that look compressed explain the failure better than any hint of the line's text.
  void fail_at(long line_no, const char* hint);
  // The failure of the current line, with the hint that its text shows (see svmlight_format_line_hint).
  void fail_on_line(const char* reason);
  // Prints that the current line shows the file changed since the first pass; returns false.
  bool report_changed_line();
  // "Input file NAME, line N: hint." (or without the line or the hint), after the messages of a
  // failed load.
  void report_failure() const;

 private:
  const char* fname_;
  file_part part_;
  long long position_ = 0;  // bytes of the lines read so far in this pass
  input_stream in_;
  long line_no_ = 0;
  long failed_line_ = 0;
  const char* hint_ = nullptr;
};

// Progress of a pass: " 1000 2000 ...", then the final count unless it was just printed, then " EOF.".
void report_progress(int verb, long count);
void report_end_of_pass(int verb, long count);
