// Writing a text output to a file, plain or compressed with gzip (.gz), xz (.xz) or bzip2 (.bz2) by
// the name's ending, as input_stream reads it back (input_format_of decides for both).
//
// Nothing is printed: a failure is kept with its description for the caller, who names the file.
// Every write is checked, and so is the end of the compressed stream and the close of the file.
// Not shared between threads.
#pragma once

#include <cstddef>
#include <cstdio>

#include "input_stream.h"
#include "vesk_platform.h"

struct output_encoder;

class output_stream {
 public:
  output_stream() = default;
  ~output_stream();
  output_stream(const output_stream&) = delete;
  output_stream& operator=(const output_stream&) = delete;

  // Creates `path` (truncating a file of that name) for writing in the format of its name. False on
  // failure (see error_text()).
  bool open(const char* path);
  // Writes `count` bytes (compressed on the way); false on failure, after which nothing more is
  // written.
  bool write(const char* bytes, std::size_t count);
  // Ends the compressed stream, flushes and closes the file; false when any of it, or an earlier
  // write, failed. A stream that is not closed is abandoned with its file as far as it was written.
  bool close();
  // The system's text for a system error, or the encoder's ("not enough memory for the encoder").
  const char* error_text() const;
  // The errno of a system error, or 0.
  int system_error() const { return errno_; }

 private:
  bool fail(const char* text, int system_error);
  bool put(const unsigned char* bytes, std::size_t count);
  bool encode(const unsigned char* bytes, std::size_t count, bool finish);

  std::FILE* file_ = nullptr;
  input_format format_ = input_format::plain;
  vesk_platform::unique_array<output_encoder> encoder_;
  const char* error_ = nullptr;
  int errno_ = 0;
};
