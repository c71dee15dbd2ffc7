#include "library_output.h"

#include <cstdio>

#include "vesk_output.h"

namespace {
void to_standard_streams(vesk_message_kind kind, const char* text) {
  std::fputs(text, kind == vesk_message_kind::progress ? stdout : stderr);
}
}  // namespace

void print_library_text_to_standard_streams() { vesk_set_print_function(to_standard_streams); }
