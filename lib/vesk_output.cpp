#include "vesk_output.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "vesk_platform.h"

namespace {
std::atomic<vesk_print_string_fn> print_function{nullptr};

// Formats into a buffer of the text's length (most texts fit the first try).
void print_formatted(vesk_message_kind kind, const char* format, va_list args) {
  char small[256];
  va_list again;
  va_copy(again, args);
  const int length = std::vsnprintf(small, sizeof small, format, args);
  std::string large;
  const char* text = small;
  if (length < 0) {
    text = "";
  } else if (static_cast<std::size_t>(length) >= sizeof small) {
    large.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text = large.c_str();
  }
  va_end(again);
  const vesk_print_string_fn print = print_function.load();
  if (print != nullptr)
    print(kind, text);
  else
    vesk_platform::default_print(text);
}
}  // namespace

void vesk_set_print_function(vesk_print_string_fn print) { print_function.store(print); }

void vesk_info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(vesk_message_kind::progress, format, args);
  va_end(args);
}

void vesk_warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(vesk_message_kind::warning, format, args);
  va_end(args);
}

void vesk_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  print_formatted(vesk_message_kind::error, format, args);
  va_end(args);
}
