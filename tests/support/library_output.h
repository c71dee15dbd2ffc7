// The library's text in tests: sent where the programs send it (errors and warnings to standard
// error, the rest to standard output), so that gtest's stream captures see it.
#pragma once

#include <string>

#include "vesk_output.h"

void print_to_standard_streams(vesk_message_kind kind, const char* text, void* context);
// The sink of a library call whose text a test reads from the standard streams.
inline constexpr output_sink standard_streams{print_to_standard_streams, nullptr};

// The text of library calls kept by kind, for a test that reads it from the sink it handed in.
struct recorded_output {
  std::string progress;
  std::string warnings;
  std::string errors;
  output_sink sink() { return {record, this}; }
  static void record(vesk_message_kind kind, const char* text, void* context);
};
