/*
 * Receives library messages in two ways: written straight to a C stream, or appended to one string
 * per kind.
 */
#include "library_output.h"

#include <cstdio>

void print_to_standard_streams(vesk_message_kind kind, const char* text, void* /*context*/) {
  std::fputs(text, kind == vesk_message_kind::progress ? stdout : stderr);
}

void recorded_output::record(vesk_message_kind kind, const char* text, void* context) {
  // sink() passes the object's own address as the context.
  auto& out = *static_cast<recorded_output*>(context);
  switch (kind) {
    case vesk_message_kind::progress: out.progress += text; break;
    case vesk_message_kind::warning: out.warnings += text; break;
    case vesk_message_kind::error: out.errors += text; break;
  }
}
