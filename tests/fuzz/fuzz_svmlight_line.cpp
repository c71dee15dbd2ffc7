// The line parser on arbitrary text: it must never read beyond the line or write beyond the feature
// arrays, its three forms must agree on the syntax, and its number conversions must give exactly
// what the C library gives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "lib_svmlight_format.h"

namespace {

constexpr std::string_view seeds[] = {
    "+1 3:0.5 7:1.25\n", "-1 \n", "2 1:1 # a:b\n", "1 qid:7 3:\r\n", "1.5 2147483647:1e-300 4:-inf 5:0x1p3\n",
    "-1\t3:0.5 \t7:1\t\n",
};

// The parser's callers hand it arrays of line_buffer_size entries.
struct feature_arrays {
  std::vector<std::int32_t> idx = std::vector<std::int32_t>(line_buffer_size);
  std::vector<double> val = std::vector<double>(line_buffer_size);
};

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void check_conversions(const char* text) {
  char* c_end = nullptr;
  char* end = nullptr;
  const double value = svmlight_format_strtod(text, &end);
  fuzz_expect(same_bits(value, std::strtod(text, &c_end)) && end == c_end, "strtod conversion");
  fuzz_expect(svmlight_format_strtod_end(text) == c_end, "end of a strtod conversion");
  const long integer = svmlight_format_strtol(text, &end);
  fuzz_expect(integer == std::strtol(text, &c_end, 10) && end == c_end, "strtol conversion");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzz_initialize(*argc, *argv, seeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size >= line_buffer_size) return 0;
  // A buffer of exactly the line and its NUL, so that the sanitizer sees any read beyond it.
  const auto line = std::make_unique<char[]>(size + 1);
  std::memcpy(line.get(), data, size);
  line[size] = '\0';

  static feature_arrays a, b;
  std::int32_t label = 0;
  double label_real = 0;
  const int k = svmlight_format_parse_line(line.get(), &label, a.idx.data(), a.val.data());
  const int k_real = svmlight_format_parse_line_doubley(line.get(), &label_real, b.idx.data(), b.val.data());

  std::int32_t last_idx = -7;
  fuzz_expect(svmlight_format_scan_line(line.get(), &last_idx) == k, "the scan counts what the parse counts");
  fuzz_expect(k > 0 ? last_idx == a.idx[k - 1] : last_idx == -7, "the scan's last index");

  // The label forms differ only in how the label is converted: the features are the same.
  if (k >= 0 && k_real >= 0) {
    fuzz_expect(k == k_real, "both label forms count the same features");
    for (int j = 0; j < k; ++j)
      fuzz_expect(a.idx[j] == b.idx[j] && same_bits(a.val[j], b.val[j]), "both label forms read the same features");
  }
  if (k >= 0) {
    svmlight_format_index_fault(a.idx.data(), k);
    svmlight_format_value_fault(a.val.data(), k);
  }

  check_conversions(line.get());
  if (const char* colon = std::strchr(line.get(), ':')) check_conversions(colon + 1);

  // A tab separates as a blank does: the line with its tabs made blanks parses alike.
  std::replace(line.get(), line.get() + size, '\t', ' ');
  std::int32_t blank_label = 0;
  fuzz_expect(svmlight_format_parse_line(line.get(), &blank_label, b.idx.data(), b.val.data()) == k &&
                  (k < 0 || blank_label == label),
              "tabs and blanks separate alike");
  for (int j = 0; j < k; ++j)
    fuzz_expect(a.idx[j] == b.idx[j] && same_bits(a.val[j], b.val[j]), "tabs and blanks separate alike");
  return 0;
}
