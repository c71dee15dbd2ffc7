// What the two file loaders share: the input file read line by line, the progress of a pass and the
// texts about a file that changed between the passes.
#pragma once

#include <cstdint>
#include <cstdio>

inline constexpr const char* msg_no_line_buffer = "Not enough memmory to allocate line buffer.\n";
inline constexpr const char* msg_changed_line = "Input file changed between the two passes (line %ld).\n";
inline constexpr const char* msg_changed_lines =
    "Input file changed between the two passes (%ld lines instead of %ld).\n";
// Counts that the design holds in 32 bits (examples, constants) stay at or below this.
inline constexpr std::uint64_t largest_32bit_count = 0xFFFF'FFFFu;

// An input file, closed when it goes out of scope.
class input_file {
 public:
  // Opens `fname` for reading; on failure prints the reason and get() is null.
  explicit input_file(const char* fname);
  ~input_file() { close(); }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  FILE* get() const { return f_; }
  void close();
  // The next line (or piece of a line longer than the buffer of line_buffer_size), or false at the
  // end of the file.
  bool next_line(char* line) const;
  // After next_line returned false: true when that was the end of the file rather than a read error
  // (which is printed).
  bool reached_end() const;

 private:
  FILE* f_;
};

// Progress of a pass: " 1000 2000 ...", then the final count unless it was just printed, then " EOF.".
void report_progress(int verb, long count);
void report_end_of_pass(int verb, long count);
