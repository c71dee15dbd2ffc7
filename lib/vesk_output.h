// Where the library's text goes: every message, warning and progress line is handed to one print
// function that the caller sets, with its kind, so that a program can send errors and warnings to
// standard error and the rest to standard output. The library itself writes to no stream.
#pragma once

#include <cstdint>

enum class vesk_message_kind : std::uint8_t {
  progress,  // progress lines, reports and other information
  warning,
  error,
};

// Receives one piece of text (a whole message or a part of a line, such as a progress count).
using vesk_print_string_fn = void (*)(vesk_message_kind kind, const char* text);

// Sets the print function of the whole process; null restores the build's default, which discards
// the text in the standalone build and hands it to mexPrintf in a MATLAB module. Text may come from
// several trainings at once, so the function must accept calls from several threads.
void vesk_set_print_function(vesk_print_string_fn print);

// printf-style text of each kind, formatted and handed to the print function.
void vesk_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vesk_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void vesk_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
