/*
 * Supports the fuzz harnesses at two stages: start-up silences standard output and seeds an empty
 * corpus, and later runs share one scratch folder and abort on a failed check.
 */
#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

const temp_dir& fuzz_scratch() {
  // Created on the first call; abort() skips static destructors, so a failed check leaves the
  // folder behind.
  static const temp_dir dir;
  return dir;
}

std::string fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

void fuzz_expect(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "Check failed: %s\n", what);
  std::abort();
}

namespace {

// The first argument that is not a libFuzzer flag is the corpus folder.
const char* corpus_folder(int argc, char** argv) {
  // With "-runs=10 corpus extra" this gives "corpus".
  for (int i = 1; i < argc; ++i)
    if (argv[i][0] != '-') return argv[i];
  return nullptr;
}

}  // namespace

void fuzz_initialize(int argc, char** argv, std::span<const std::string_view> seeds) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  const char* folder = corpus_folder(argc, argv);
  std::error_code error;
  // The error_code overloads return false rather than throw, so a missing or unreadable folder is
  // left alone, as is a corpus with files.
  if (folder == nullptr || !std::filesystem::is_directory(folder, error) || !std::filesystem::is_empty(folder, error))
    return;
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream out(std::filesystem::path(folder) / ("seed" + std::to_string(i)), std::ios::binary);
    out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
    if (!out) std::abort();
  }
}
