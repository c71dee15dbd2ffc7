// What the two file loaders share: the input file read in two passes, whole line by whole line
// (plain or compressed; a pipe or standard input kept in memory by the first pass for the second),
// the progress of a pass, the texts about a file that changed between the passes, and the last
// message of a failed load, which names the file. Every text goes to the sink the caller hands in.
#pragma once

#include <cstddef>
#include <cstdint>

#include "input_stream.h"
#include "vesk_output.h"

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
long long text_size(const char* fname, const output_sink& output);
// The first line start at or after byte `offset` of a plain file (its size when there is none); -1
// when it cannot be read.
long long line_start_at_or_after(const char* fname, long long offset);
// Part r of R of the text `whole` of a file (end -1: to its end): the lines that start from r/R of it
// on, up to the next part's (the last part ends where `whole` does). In a plain file the cuts are
// moved on to line starts, which holds the same lines and lets a reader seek to its part's first
// line. False when the file cannot be read (after the messages of text_size for a compressed file).
bool line_part(const char* fname, file_part whole, std::uint32_t r, std::uint32_t R, file_part& part,
               const output_sink& output);

// An input file of a loader. A failure is recorded where it is found (the line to blame, a hint at
// what to do) and named by report_failure, the last message of every failed load. Its messages go
// to `output`.
class input_file {
 public:
  // Opens `fname` ("-" is standard input); on failure prints the reason and ok() is false.
  input_file(const char* fname, const output_sink& output);
  // How a reader of one part of a file gets to the part's first line.
  enum class part_start {
    read_past,  // the lines before it are read and counted, so that line numbers are the whole file's
    seek,       // a plain regular file only: straight to the part's first byte; lines count from there
  };
  // The lines of one part of a file; the lines before it are not handed out.
  input_file(const char* fname, const output_sink& output, file_part part, part_start start = part_start::read_past);
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;

  bool ok() const { return in_.error() == input_stream::fault::none; }
  // The next whole line, with its newline if it has one; false at the end of the file or on a read
  // error (see reached_end).
  bool next_line();
  const char* line() const { return in_.line(); }
  std::size_t length() const { return in_.length(); }
  // The number of the current line in this pass, from 1 (from the part's first line when it was
  // reached by seeking).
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
  // The hint that fail_at recorded (may be null).
  const char* hint() const { return hint_; }
  // Where the file's messages go.
  const output_sink& output() const { return output_; }

 private:
  input_file(const char* fname, const output_sink& output, long long first_byte);

  const char* fname_;
  output_sink output_;
  file_part part_;
  long long first_byte_ = 0;  // where the stream starts: 0, or the part's first byte after a seek
  long long position_ = 0;    // where the next line starts
  input_stream in_;
  long line_no_ = 0;
  long failed_line_ = 0;
  const char* hint_ = nullptr;
};

// The last message of a failed load of `fname` (see input_file::report_failure), for a failure
// recorded by an input file that is closed by now: `line` 0 names no line, `hint` may be null.
void report_input_failure(const output_sink& output, const char* fname, long line, const char* hint);

// Progress of a pass: " 1000 2000 ...", then the final count unless it was just printed, then " EOF.".
void report_progress(const output_sink& output, int verb, long count);
void report_end_of_pass(const output_sink& output, int verb, long count);
// The counts that report_progress prints for the counts after `from` up to `to`, at once: the
// progress of a pass that ran on workers, printed when it is over.
void report_progress_through(const output_sink& output, int verb, long from, long to);
