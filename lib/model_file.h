// Model files: the text of a trained linear rule, written and read here for every client (the
// programs, the Python package, a C++ user). A binary rule is nDim lines of one weight and a last
// line with the bias; a multi-class rule of nY classes is nDim lines of one weight per class, class 1
// first, each weight followed by a space. Every number is printf's "%.20f".
//
// The writer replaces a model only by a complete, checked file: a temporary file in the target's
// folder, synced and renamed over it. The reader checks a file as veskpredict does and keeps its
// texts for the programs. Nothing here prints, throws or installs a signal handler: a program that
// removes the temporary file on a stop signal creates it itself (model_write_options::create_temp).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "input_stream.h"
#include "vesk_platform.h"

namespace vesk {

// ---- The rule ---------------------------------------------------------------------------------------

// A linear rule as a model file holds it. Binary (nY 0): f(x) = W'x + W0, nDim weights. Multi-class:
// nY scores, row-major in the file's order (weight j of class c at W[j*nY + c]), no bias.
struct linear_model {
  std::size_t nDim = 0;
  std::size_t nY = 0;  // 0: binary rule; otherwise the number of classes (2 or more)
  vesk_platform::unique_array<double> W;
  double W0 = 0.0;
  bool binary() const { return nY == 0; }
};

// ---- Writing ----------------------------------------------------------------------------------------

// Writes v as printf's "%.20f" writes it, followed by a space when `spaced`; false when the write fails.
bool write_weight(std::FILE* file, double v, bool spaced);
// Writes each value as a weight (write_weight) and ends the line; false when a write fails.
bool write_line(std::FILE* file, std::span<const double> values, bool spaced);
// The binary model text: nDim lines of W, then the bias line (X0*W0 of a training). False when a
// write fails.
bool write_binary_model(std::span<const double> W, double bias, std::FILE* file);
// The multi-class model text from the trainer's column-major W (class c from W + c*nDim): line j
// holds weight j of every class. False when a write fails.
bool write_multiclass_model(const double* W, std::uint32_t nDim, std::uint32_t nY, std::FILE* file);
// The text of a rule as read (either kind). False when a write fails.
bool write_model(const linear_model& model, std::FILE* file);

// The model file name that means standard output.
inline constexpr const char* standard_output_name = "-";
// Whether `path` is "-", standard output.
bool is_standard_output(const char* path);

struct model_write_options {
  // The descriptor that the file "-" writes to (a program may keep standard output for the model
  // and send its own text elsewhere).
  int standard_output = 1;
  // Creates the temporary file from the mkstemp template `name` (six X at its end, replaced in
  // place), returning its descriptor or -1 with errno set; null: mkstemp. A program that removes
  // the file on a stop signal publishes the name to its handler here.
  int (*create_temp)(char* name, void* context) = nullptr;
  void* context = nullptr;
};

enum class model_write_fault { none, cannot_open, cannot_write };

// How a write ended: the fault, the system error (errno) and the name to report, which is the
// model file as given for cannot_open and the file written (symbolic links followed) for cannot_write.
struct model_write_status {
  model_write_fault fault = model_write_fault::none;
  int error = 0;
  std::string name;
  bool ok() const { return fault == model_write_fault::none; }
};

// Writes a model file with `write_lines` (false when a write fails). A regular or new file is
// written to a temporary file in the same folder (mode of the old model, or 0666 less the umask)
// and renamed over the target only after a complete, flushed and synced write, so that a failure
// leaves an existing model as it was and no temporary file; a symbolic link is followed; a device
// or a pipe (such as /dev/null, or "-") is written directly.
model_write_status save_model_file(const char* path, const std::function<bool(std::FILE*)>& write_lines,
                                   const model_write_options& options = {});

// Whether the model file could be written, found without creating or touching it: "-", a writable
// device, or a new or regular file in an existing, writable folder. The cannot_open status names
// the file and the reason otherwise.
model_write_status model_file_creatable(const char* path);

// ---- Reading ----------------------------------------------------------------------------------------

enum class model_fault {
  none,
  cannot_open,      // the file cannot be opened (reason)
  read_failed,      // reading or decompressing failed (reason)
  empty,            // no line at all
  no_numbers,       // lines, none of which starts with a number
  column_mismatch,  // `line` holds `numbers` numbers, the first line `expected`
  cut_short,        // the last line has no newline: the file was cut (the writers end every line)
  no_memory,        // no room for the weights
  not_finite,       // `line` holds a NaN or an infinity (scores would be NaN or infinite)
  corrupted,        // the second pass found less than the first (the file changed meanwhile)
};

// Why a model file was refused: the fault, its line (1-based) and numbers where they apply, and the
// input's own reason (a system error, "truncated gzip data", ...).
struct model_read_status {
  model_fault fault = model_fault::none;
  std::size_t line = 0;
  std::size_t numbers = 0;   // column_mismatch: numbers on the line
  std::size_t expected = 0;  // column_mismatch: numbers on the first line
  bool blank = false;        // column_mismatch with no number: the line holds only white space
  bool binary = true;        // no_memory: the rule has one column
  std::array<char, 256> reason{};
  bool ok() const { return fault == model_fault::none; }
};

// Reads a model file in two passes, which a program may report between: the shape (every line
// the same count of numbers, a newline at the end), then the numbers. The numbers of a line are the
// strtod conversions from its start, each where the previous one stopped.
class model_file_reader {
 public:
  // Opens `path` ("-" is standard input, kept in memory for the second pass; .gz, .xz and .bz2
  // are decompressed). False with the status set.
  bool open(const char* path);
  // First pass: the count of lines and of numbers per line. False with the status set.
  bool analyse();
  std::size_t lines() const { return lines_; }
  std::size_t columns() const { return columns_; }
  // Second pass: the rule, binary for one column (the last line its bias), multi-class of
  // columns() classes otherwise. False with the status set.
  bool read(linear_model& model);
  const model_read_status& status() const { return status_; }

 private:
  bool fail(model_fault fault, std::size_t line = 0);
  bool fail_reading(model_fault fault = model_fault::read_failed);

  input_stream in_;
  std::size_t lines_ = 0;
  std::size_t columns_ = 0;
  model_read_status status_;
};

// Opens, analyses and reads `path` into `model`; false with `status` set.
bool read_model_file(const char* path, linear_model& model, model_read_status& status);

// The programs' text for a refused model file, with its newline(s): "Error: Model file m.txt is
// empty.\n", "Cannot open model file.\nfopen error : ...\n", ...
std::string model_fault_message(const model_read_status& status, const char* path);

}  // namespace vesk
