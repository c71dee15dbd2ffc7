// The programs' side of model files: the library writes the text atomically (model_file.h); here the
// program reports a failure on standard error, removes the temporary file when a stop signal ends
// the program during the write, and keeps standard output for the file "-" (the program's own
// output then goes to standard error).
#pragma once

#include <cstdio>
#include <functional>

#include "model_file.h"

namespace trainer_cli {

// ---- Messages (standard error) ------------------------------------------------------------------
inline constexpr const char* msg_cannot_open_model = "Cannot open model file %s: %s\n";
inline constexpr const char* msg_cannot_write_model = "Cannot write model file %s: %s\n";

using vesk::is_standard_output;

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

// vesk::model_file_creatable, false after the message naming the file.
bool model_file_creatable(const char* model_file);

// Writes a model file with `write_lines` through vesk::save_model_file ("-" is the kept standard
// output). While it writes, a stop signal (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGXCPU, SIGXFSZ)
// removes the temporary file and then ends the program with the signal's default action; a signal
// that the program ignores (as under nohup) stays ignored. Prints the reason and returns false on
// failure.
bool save_model(const char* model_file, const std::function<bool(std::FILE*)>& write_lines);

}  // namespace trainer_cli
