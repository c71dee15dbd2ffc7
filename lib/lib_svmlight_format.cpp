#include "lib_svmlight_format.h"

#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

namespace {

constexpr int last_position = static_cast<int>(line_buffer_size) - 1;
constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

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

// White space as strtol and strtod skip it in the C locale.
constexpr bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Every character that any number syntax of strtod (decimal, hexadecimal, inf, nan(...)) can use,
// as a table: the test runs once per character of every token.
constexpr std::array<bool, 256> number_chars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) {
    table[c] = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '-' ||
               c == '.' || c == '_' || c == '(' || c == ')';
  }
  return table;
}();
constexpr bool is_number_char(char c) { return number_chars[static_cast<unsigned char>(c)]; }

// Length of the text from `text` on that a C conversion could consume at most: leading white space,
// then number characters, never more than `room` (the positions left before the end of a line buffer).
std::size_t token_extent(const char* text, std::size_t room) {
  std::size_t n = 0;
  while (n < room && is_c_space(text[n])) ++n;
  while (n < room && is_number_char(text[n])) ++n;
  return n;
}

// The C function itself, for everything that the fast paths leave alone. When the token runs up to
// the end of the buffer, a terminated copy is converted, so that nothing beyond the buffer is read.
template <typename T, typename Convert>
T convert_with_c(const char* text, std::size_t extent, std::size_t room, const char** end, Convert convert) {
  char* stop = nullptr;
  if (extent < room) {
    const T value = convert(text, &stop);
    *end = stop;
    return value;
  }
  const std::string copy(text, extent);
  const T value = convert(copy.c_str(), &stop);
  *end = text + (stop - copy.c_str());
  return value;
}

long c_strtol(const char* text, char** stop) { return std::strtol(text, stop, 10); }
double c_strtod(const char* text, char** stop) { return std::strtod(text, stop); }

// strtol base 10. Up to 18 digits after blanks and a sign are summed here exactly (no overflow is
// possible); other white space and longer digit strings go to strtol.
long convert_long(const char* text, std::size_t room, const char** end) {
  constexpr std::size_t exact_digits = 18;
  const std::size_t extent = token_extent(text, room);
  std::size_t i = 0;
  while (i < extent && text[i] == ' ') ++i;
  if (i < extent && is_c_space(text[i])) return convert_with_c<long>(text, extent, room, end, c_strtol);
  const bool negative = i < extent && text[i] == '-';
  if (i < extent && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t first_digit = i;
  long value = 0;
  for (; i < extent && is_digit(text[i]); ++i) {
    if (i - first_digit == exact_digits) return convert_with_c<long>(text, extent, room, end, c_strtol);
    value = value * 10 + (text[i] - '0');
  }
  if (i == first_digit) {  // no conversion: strtol reports the start of the text
    *end = text;
    return 0;
  }
  *end = text + i;
  return negative ? -value : value;
}

// strtod. Plain decimal text (blanks, an optional sign, digits or a point first) goes through
// from_chars, which rounds exactly as strtod does; white space other than blanks, hexadecimal, inf,
// nan, values out of range and anything from_chars rejects go to strtod.
double convert_double(const char* text, std::size_t room, const char** end) {
  const std::size_t extent = token_extent(text, room);
  std::size_t i = 0;
  while (i < extent && text[i] == ' ') ++i;
  const bool plus = i < extent && text[i] == '+';
  const std::size_t start = plus ? i + 1 : i;  // from_chars takes a minus sign but no plus sign
  const std::size_t lead = !plus && start < extent && text[start] == '-' ? start + 1 : start;
  const bool plain = lead < extent && (is_digit(text[lead]) || text[lead] == '.') &&
                     !(text[lead] == '0' && lead + 1 < extent && (text[lead + 1] == 'x' || text[lead + 1] == 'X'));
  if (plain) {
    double value = 0.0;
    const auto [stop, error] = std::from_chars(text + start, text + extent, value);
    if (error == std::errc()) {
      *end = stop;
      return value;
    }
  }
  return convert_with_c<double>(text, extent, room, end, c_strtod);
}

// The room left from `pos` to the end of a line buffer.
std::size_t room_from(int pos) { return line_buffer_size - static_cast<std::size_t>(pos); }

// strtol base 10 into a 32-bit field; false when the written value does not fit.
bool convert_int32(const char* line, int pos, std::int32_t* out) {
  const char* end = nullptr;
  const long value = convert_long(line + pos, room_from(pos), &end);
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<std::int32_t>(value);
  return true;
}

bool convert_label(const char* line, std::int32_t* label) { return convert_int32(line, 0, label); }

bool convert_label(const char* line, double* label) {
  const char* end = nullptr;
  *label = convert_double(line, line_buffer_size, &end);
  return true;
}

// Where the parse puts what it finds: the full parse stores every feature, the scan keeps only the
// last index and never converts a value.
struct store_features {
  std::int32_t* feat_idx;
  double* feat_val;
  std::int32_t* index_slot(int k) { return &feat_idx[k]; }
  void value(int k, const char* line, int pos) {
    const char* end = nullptr;
    feat_val[k] = convert_double(line + pos, room_from(pos), &end);
  }
};

struct keep_last_index {
  std::int32_t* last_idx;
  std::int32_t* index_slot(int /*k*/) { return last_idx; }
  void value(int /*k*/, const char* /*line*/, int /*pos*/) {}
};

template <typename Label, typename Sink>
int parse_line(const char* line, Label* label, Sink sink) {
  int pos = next_occurence(line, 0, ' ');
  if (pos < 0) return -1;
  if (!convert_label(line, label)) return -1;

  for (int k = 0;; ++k) {
    const int colon = next_occurence(line, pos, ':');
    if (colon < 0) return k;
    // The index is read from the separator in front of it: the conversion skips the blanks.
    if (!convert_int32(line, pos, sink.index_slot(k))) return -1;
    const int value_pos = colon + 1;
    if (value_pos > last_position || line[value_pos] == '\0') return -1;
    const int space = next_occurence(line, value_pos, ' ');
    if (space < 0 && next_occurence(line, value_pos, '\n') < 0) return -1;
    sink.value(k, line, value_pos);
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

long svmlight_format_strtol(const char* text, char** end) {
  const char* stop = nullptr;
  const long value = convert_long(text, unbounded, &stop);
  if (end) *end = const_cast<char*>(stop);
  return value;
}

double svmlight_format_strtod(const char* text, char** end) {
  const char* stop = nullptr;
  const double value = convert_double(text, unbounded, &stop);
  if (end) *end = const_cast<char*>(stop);
  return value;
}
