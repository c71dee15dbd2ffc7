// The model files of the trainers: the weights as text, and the atomic writer that replaces a model
// only by a complete, checked file and removes its temporary file when a stop signal ends the
// program during the write. "-" as the model file names standard output, which the program then
// keeps for the model alone (its own output goes to standard error). Every function prints its
// reason on standard error when it fails.
#pragma once

#include <cstdio>
#include <functional>
#include <span>

#include "training_state.h"

namespace trainer_cli {

// ---- Messages (standard error) ------------------------------------------------------------------
inline constexpr const char* msg_cannot_open_model = "Cannot open model file %s: %s\n";
inline constexpr const char* msg_cannot_write_model = "Cannot write model file %s: %s\n";

// The model file name that means standard output.
inline constexpr const char* standard_output_name = "-";

// Whether `path` is "-", standard output.
bool is_standard_output(const char* path);

// From here on the program's standard output goes to standard error, and the real standard output
// is kept for the file "-" (a model, predictions), so that the program's messages never mix with
// its data. Called before the program's first output; calling it again does nothing. False (after
// the message) when the descriptors cannot be moved.
bool keep_standard_output();
// The real standard output: the descriptor that keep_standard_output kept, or standard output's own.
int kept_standard_output();

// Whether the two paths name the same existing regular file (symbolic links followed, hard links
// too); "-" as `model` is standard output, "-" as `input` standard input. A device or a pipe holds
// no data that writing the model could destroy.
bool same_regular_file(const char* model, const char* input);

// Whether the model file could be written, found without creating or touching it: the folder of a
// new or regular file (the model replaces it through a temporary file there) exists and is
// writable, a device is writable. False after the message naming the file.
bool model_file_creatable(const char* model_file);

// Writes a model file with `write_lines` (false when a write fails). A regular or new file is
// written to a temporary file in the same folder and renamed over the target only after a
// complete, checked write, so that a failed or interrupted run (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGXCPU, SIGXFSZ) leaves an existing model as it was and no temporary file; a device or a pipe
// (such as /dev/null, or standard output) is written directly. Prints the reason and returns false
// on failure.
bool save_model(const char* model_file, const std::function<bool(std::FILE*)>& write_lines);

// Writes v as printf's "%.20f" writes it, followed by a space when `spaced`; false when the write fails.
bool write_weight(std::FILE* file, double v, bool spaced);
// Writes each value as a weight (write_weight) and ends the line; false when a write fails.
bool write_line(std::FILE* file, std::span<const double> values, bool spaced);
// nDim lines of W, then the bias of the rule. The bias line holds X0*W0, the bias training used,
// which is W0 itself for the documented values 0 and 1 of -b.
bool write_binary_model(const training_state& state, std::FILE* file);
// Line j holds weight j of every class, class 1 first: the nDim x nY matrix W row by row.
bool write_multiclass_model(const training_state& state, std::FILE* file);

}  // namespace trainer_cli
