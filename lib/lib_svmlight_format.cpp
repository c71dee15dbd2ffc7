#include "lib_svmlight_format.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

constexpr int last_position = static_cast<int>(line_buffer_size) - 1;

// Position of the first `c` at or after `pos` that comes before the first NUL and below
// line_buffer_size, or -1.
int next_occurence(const char* line, int pos, char c) {
  if (pos > last_position) return -1;
  for (int p = pos; p <= last_position; ++p) {
    if (line[p] == '\0') return -1;
    if (line[p] == c) return p;
  }
  return -1;
}

// strtol base 10 into a 32-bit field; false when the written value does not fit.
bool convert_int32(const char* text, std::int32_t* out) {
  errno = 0;
  const long value = std::strtol(text, nullptr, 10);
  if (errno == ERANGE || value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<std::int32_t>(value);
  return true;
}

bool convert_label(const char* text, std::int32_t* label) { return convert_int32(text, label); }

bool convert_label(const char* text, double* label) {
  *label = std::strtod(text, nullptr);
  return true;
}

// Where the parse puts what it finds: the full parse stores every feature, the scan keeps only the
// last index and never converts a value.
struct store_features {
  std::int32_t* feat_idx;
  double* feat_val;
  std::int32_t* index_slot(int k) { return &feat_idx[k]; }
  void value(int k, const char* text) { feat_val[k] = std::strtod(text, nullptr); }
};

struct keep_last_index {
  std::int32_t* last_idx;
  std::int32_t* index_slot(int /*k*/) { return last_idx; }
  void value(int /*k*/, const char* /*text*/) {}
};

template <typename Label, typename Sink>
int parse_line(const char* line, Label* label, Sink sink) {
  int pos = next_occurence(line, 0, ' ');
  if (pos < 0) return -1;
  if (!convert_label(line, label)) return -1;

  for (int k = 0;; ++k) {
    const int colon = next_occurence(line, pos, ':');
    if (colon < 0) return k;
    // The index is read from the separator in front of it: strtol skips the blanks.
    if (!convert_int32(line + pos, sink.index_slot(k))) return -1;
    const int value_pos = colon + 1;
    if (value_pos > last_position || line[value_pos] == '\0') return -1;
    const int space = next_occurence(line, value_pos, ' ');
    if (space < 0 && next_occurence(line, value_pos, '\n') < 0) return -1;
    sink.value(k, line + value_pos);
    if (space < 0) return k + 1;
    pos = space;
  }
}

}  // namespace

int svmlight_format_parse_line(const char* line, std::int32_t* label, std::int32_t* feat_idx, double* feat_val) {
  return parse_line(line, label, store_features{feat_idx, feat_val});
}

int svmlight_format_parse_line_doubley(const char* line, double* label, std::int32_t* feat_idx, double* feat_val) {
  return parse_line(line, label, store_features{feat_idx, feat_val});
}

int svmlight_format_scan_line(const char* line, std::int32_t* last_idx) {
  std::int32_t label = 0;  // converted all the same: a label that does not fit is an error
  std::int32_t index = 0;
  const int count = parse_line(line, &label, keep_last_index{&index});
  if (count > 0) *last_idx = index;
  return count;
}
