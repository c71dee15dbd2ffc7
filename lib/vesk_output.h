// Where the library's text goes: every message, warning and progress line is handed, with its kind,
// to the output sink of the call that produced it, so that a program can send errors and warnings
// to standard error and the rest to standard output, and two trainings in one process can send
// their text to two places. The library itself writes to no stream and keeps no sink of its own.
#pragma once

#include <cstdint>

enum class vesk_message_kind : std::uint8_t {
  progress,  // progress lines, reports and other information
  warning,
  error,
};

// Receives the text of one call: write(kind, text, context) for every piece of text (a whole
// message or a part of a line, such as a progress count). A null write means the build's default,
// which discards the text in the standalone build and hands it to mexPrintf in a MATLAB module.
// A load on several threads may write from its workers (a part of the file that cannot be opened),
// at the same time: write must accept calls from several threads. A training writes from the
// thread that called it.
struct output_sink {
  void (*write)(vesk_message_kind kind, const char* text, void* context) = nullptr;
  void* context = nullptr;
};

// Hands `text` to the sink.
void vesk_write(const output_sink& sink, vesk_message_kind kind, const char* text);

// printf-style progress and error text, formatted and handed to the sink.
void vesk_info(const output_sink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vesk_error(const output_sink& sink, const char* format, ...) __attribute__((format(printf, 2, 3)));
