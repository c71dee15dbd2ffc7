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
// pass (the progress text "Reading ..."; the loader must run verbose): for its life, the sink
// `output` of a test's loads becomes one that does so and forwards all text to the standard streams.
class changed_between_passes {
 public:
  changed_between_passes(std::string path, std::string second, output_sink& output)
      : path_(std::move(path)), second_(std::move(second)), output_(output), restored_(output) {
    output = {print, this};
  }
  ~changed_between_passes() { output_ = restored_; }
  changed_between_passes(const changed_between_passes&) = delete;
  changed_between_passes& operator=(const changed_between_passes&) = delete;

 private:
  static void print(vesk_message_kind kind, const char* text, void* context) {
    auto& change = *static_cast<changed_between_passes*>(context);
    if (std::string_view(text).starts_with("Reading ") && !change.path_.empty()) {
      std::ofstream(change.path_, std::ios::binary | std::ios::trunc) << change.second_;
      change.path_.clear();
    }
    print_to_standard_streams(kind, text, nullptr);
  }

  std::string path_;
  std::string second_;
  output_sink& output_;
  output_sink restored_;
};
