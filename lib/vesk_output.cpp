/*
 * Turns each printf-style call into one finished string and passes it through vesk_write to the
 * caller's sink, or to the build's default print.
 */
#include "vesk_output.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "vesk_platform.h"

namespace {
// Formats into a buffer of the text's length (most texts fit the first try).
void print_formatted(const output_sink& sink, vesk_message_kind kind, const char* format, va_list args) {
  char small[256];
  va_list again;
  // The first vsnprintf uses up args, so a second pass needs its own copy, taken beforehand.
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  std::string large;
  const char* text = small;
  if (length < 0) {
    text = "";
  } else if (static_cast<std::size_t>(length) >= sizeof small) {
    // length leaves out the terminator: 255 characters fit in small, 256 need 257 bytes here.
    large.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.c_str();
  }
  va_end(again);
  // text points into a local buffer, valid only until this call returns.
  vesk_write(sink, kind, text);
}
}  // namespace

void vesk_write(const output_sink& sink, vesk_message_kind kind, const char* text) {
  if (sink.write != nullptr)
    sink.write(kind, text, sink.context);
  else
    vesk_platform::default_print(text);
}

void vesk_info(const output_sink& sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(sink, vesk_message_kind::progress, format, args);
  // Ends the list begun here; print_formatted ends only its copy.
  va_end(args);
}

void vesk_error(const output_sink& sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(sink, vesk_message_kind::error, format, args);
  va_end(args);
}
