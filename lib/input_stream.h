// Reading a text input line by line, whatever its length and wherever it comes from: a plain file,
// a file compressed with gzip (.gz), xz (.xz) or bzip2 (.bz2), chosen by the name's ending, or
// standard input ("-"), a pipe or another device that can be read only once.
//
// A line is handed out whole, with its newline when it has one, NUL-terminated, in a buffer that
// grows with the longest line. Nothing is printed: a failure is kept as a fault that the caller
// reports, naming the file. Memory (the buffers, the decoders' state, the kept copy of an input
// that cannot be read twice) comes from the build's allocator. Not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>

struct input_stream_state;

// How the bytes of an input are stored, from the name's ending (".gz", ".xz", ".bz2"; anything else
// and "-" are plain).
enum class input_format { plain, gzip, xz, bzip2 };
input_format input_format_of(const char* path);

class input_stream {
 public:
  enum class status { line, end, failed };
  enum class fault {
    none,
    cannot_open,    // the file could not be opened (system error)
    read_error,     // reading failed (system error)
    not_format,     // the name claims a compressed format that the contents are not in
    corrupt,        // the compressed data are damaged
    truncated,      // the compressed data end before their end mark
    no_memory,      // a buffer or the decoder could not get memory
    cannot_reread,  // restart on an input that is neither seekable nor kept in memory
  };

  input_stream() = default;
  ~input_stream() { close(); }
  input_stream(const input_stream&) = delete;
  input_stream& operator=(const input_stream&) = delete;

  // Opens `path` ("-" is standard input) for reading in the format of its name. With `keep` set, an
  // input that cannot be read twice (a pipe, a terminal) is kept in memory as it is read, so that
  // restart can give its lines again. False on failure (see error()).
  bool open(const char* path, bool keep = false);
  // Opens the plain regular file `path` at byte `offset`, for one of several readers that share a
  // file by byte ranges: its lines are those from the offset on, restart goes back to the offset,
  // and compressed_signature still judges the file's first bytes. False on failure (see error()),
  // with fault::cannot_reread when the file is not a plain regular file.
  bool open_at(const char* path, long long offset);
  // Reads the next line: status::line (line() and length() hold it), status::end after the last one,
  // status::failed on a read or decompression error (see error()). A last line without a newline is
  // a line of its own without one.
  status next_line();
  const char* line() const { return line_; }
  std::size_t length() const { return length_; }

  // Reads a compressed input on to its end without handing out lines (line() keeps the current one),
  // and returns whether its data are intact: damaged data can decode to wrong text long before the
  // decoder sees the damage (gzip checks a member's sum only at the member's end). For a caller about
  // to blame a line of a compressed input. False with the fault set (see error()) when the data are
  // damaged; true at once for plain input. Nothing is left to read afterwards.
  bool rest_is_intact();

  // True when the input can be read from its first line again: a regular file (decompressed anew
  // each time), or an input opened with `keep`.
  bool can_restart() const;
  // Goes back to the first line. False with fault::cannot_reread when can_restart() is false, or on
  // the fault of seeking the file.
  bool restart();

  // The fault of the last failure (fault::none while all went well) and its description, such as
  // "truncated gzip data" or the system's text for a system error.
  fault error() const { return fault_; }
  const char* error_text() const;

  // For plain data: the compression format whose signature the input starts with ("gzip", "xz",
  // "bzip2", "zstd", "zip", "lz4", "compress"), a sign that the name lacks its ending or names a
  // format that is not read here. Null when the data do not look compressed, or before the first read.
  const char* compressed_signature() const;
  // What to do about such data: "the file holds gzip data; give it a name ending in .gz", or, for a
  // format not read here, decompress it first. Null when compressed_signature() is.
  const char* compressed_hint() const;

  // Releases the file (standard input stays open) and every buffer; safe to call again. For a caller
  // that leaves by a jump that runs no destructor.
  void close();

 private:
  bool fail(fault f, int system_error = 0);
  bool append_to_line(const char* bytes, std::size_t count);

  input_stream_state* state_ = nullptr;
  input_format format_ = input_format::plain;
  char* line_ = nullptr;  // capacity_ bytes
  std::size_t capacity_ = 0;
  std::size_t length_ = 0;
  fault fault_ = fault::none;
  int errno_ = 0;
};

// The feature arrays that the line parser fills, grown to the room that each line read asks for
// (svmlight_format_feature_capacity of its length), from the build's allocator.
class feature_buffers {
 public:
  feature_buffers() = default;
  ~feature_buffers() { release(); }
  feature_buffers(const feature_buffers&) = delete;
  feature_buffers& operator=(const feature_buffers&) = delete;

  // Makes room for the features of a line of `length` characters; false when memory runs out (the
  // arrays are then released).
  bool fit(std::size_t length);
  std::int32_t* feat_idx() const { return feat_idx_; }
  double* feat_val() const { return feat_val_; }
  // Frees both arrays; safe to call again.
  void release();

 private:
  std::int32_t* feat_idx_ = nullptr;
  double* feat_val_ = nullptr;
  std::size_t capacity_ = 0;
};
