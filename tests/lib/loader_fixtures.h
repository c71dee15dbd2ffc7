// Helpers of the loader tests: the first entries of an array, repeated example lines, and a file
// that changes between the passes of a loader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "library_output.h"
#include "vesk_output.h"
#include "vesk_platform.h"

template <typename T>
inline std::vector<T> first(const T* p, std::size_t n) {
  return {p, p + n};
}

inline std::vector<std::uint32_t> indices(const mwIndex* p, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(p[i]));
  return out;
}

// `lines` lines of one example each, "1 1:1".
inline std::string repeated_lines(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "1 1:1\n";
  return s;
}

// Rewrites a file in place (the same inode) with `second` when the loader announces its second
// pass (the progress text "Reading ..."; the loader must run verbose), through the library's print
// function, which forwards all text to the standard streams. Only one at a time.
class changed_between_passes {
 public:
  changed_between_passes(std::string path, std::string second) {
    pending() = {std::move(path), std::move(second)};
    vesk_set_print_function(print);
  }
  ~changed_between_passes() {
    pending() = {};
    print_library_text_to_standard_streams();
  }
  changed_between_passes(const changed_between_passes&) = delete;
  changed_between_passes& operator=(const changed_between_passes&) = delete;

 private:
  struct change {
    std::string path;
    std::string second;
  };
  static change& pending() {
    static change c;
    return c;
  }
  static void print(vesk_message_kind kind, const char* text) {
    if (std::string_view(text).starts_with("Reading ") && !pending().path.empty()) {
      std::ofstream(pending().path, std::ios::binary | std::ios::trunc) << pending().second;
      pending().path.clear();
    }
    std::fputs(text, kind == vesk_message_kind::progress ? stdout : stderr);
  }
};
