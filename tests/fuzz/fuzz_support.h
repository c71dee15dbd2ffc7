// What the fuzz harnesses share: a scratch folder for the files they hand to the code under test,
// standard output sent to /dev/null (the code under test reports there), and seed inputs written
// into an empty corpus folder so that a run starts from valid files rather than from nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "temp_dir.h"

// The folder of this process's files, removed with them when the process exits normally.
const temp_dir& fuzz_scratch();

// The fuzzer's input as text (bytes as given, NULs included).
std::string fuzz_text(const std::uint8_t* data, std::size_t size);

// Ends the process with `what` on standard error unless `condition` holds: the fuzzer keeps the input.
void fuzz_expect(bool condition, const char* what);

// For LLVMFuzzerInitialize: sends standard output to /dev/null and, when the first corpus folder
// named on the command line exists and is empty, writes `seeds` into it, one file each.
void fuzz_initialize(int argc, char** argv, std::span<const std::string_view> seeds);
