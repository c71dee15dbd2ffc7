#include "lib_svmlight_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
constexpr std::size_t not_found = std::numeric_limits<std::size_t>::max();

// A line and the number of its positions that the parser may look at: the line's length (a
// terminating NUL, if any, may come earlier).
struct bounded_line {
  const char* text;
  std::size_t bound;
};

// Position of the first character that `match` accepts at or after `pos`, before the first NUL and
// the bound, or not_found.
template <typename Match>
std::size_t next_match(bounded_line line, std::size_t pos, Match match) {
  for (std::size_t p = pos; p < line.bound; ++p) {
    if (line.text[p] == '\0') return not_found;
    if (match(line.text[p])) return p;
  }
  return not_found;
}

std::size_t next_occurence(bounded_line line, std::size_t pos, char c) {
  return next_match(line, pos, [c](char x) { return x == c; });
}

// Blanks and tabs separate tokens alike: files written by other tools use either.
constexpr bool is_separator(char c) { return c == ' ' || c == '\t'; }

std::size_t next_separator(bounded_line line, std::size_t pos) { return next_match(line, pos, is_separator); }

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

// The rare cases out of line, so that the fast paths stay small enough to be inlined into the parser.
[[gnu::noinline]] long strtol_within(const char* text, std::size_t room, const char** end) {
  return convert_with_c<long>(text, token_extent(text, room), room, end, c_strtol);
}

// strtol base 10. Up to 18 digits after blanks and a sign are summed here exactly (no overflow is
// possible); other white space and longer digit strings go to strtol.
long convert_long(const char* text, std::size_t room, const char** end) {
  constexpr std::size_t exact_digits = 18;
  std::size_t i = 0;
  while (i < room && is_separator(text[i])) ++i;
  if (i < room && is_c_space(text[i])) return strtol_within(text, room, end);
  const bool negative = i < room && text[i] == '-';
  if (i < room && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t first_digit = i;
  long value = 0;
  for (; i < room && is_digit(text[i]); ++i) {
    if (i - first_digit == exact_digits) return strtol_within(text, room, end);
    value = value * 10 + (text[i] - '0');
  }
  if (i == first_digit) {  // no conversion: strtol reports the start of the text
    *end = text;
    return 0;
  }
  *end = text + i;
  return negative ? -value : value;
}

// The powers of ten that a double holds exactly.
constexpr std::array<double, 23> exact_powers_of_ten = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The usual value text: a sign, at most 15 significant digits with or without a point, an exponent
// that leaves a power of ten up to 1e22. Its value is one operation on two exact doubles, so it is
// rounded once, exactly as strtod rounds. False for anything else (nothing is stored then).
bool convert_short_decimal(const char* text, std::size_t room, std::size_t i, double* out, const char** end) {
  constexpr int max_significant = 15;  // below 2^53: the digits form an exact double
  constexpr int max_power = 22;
  constexpr int max_exponent_digits_value = 100'000;
  const bool negative = text[i] == '-';
  if (text[i] == '-' || text[i] == '+') ++i;
  if (i + 1 < room && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) return false;
  std::uint64_t mantissa = 0;
  int significant = 0;
  int exponent = 0;
  bool any_digit = false;
  const auto take = [&](char c) {
    any_digit = true;
    if (mantissa != 0 || c != '0') ++significant;
    mantissa = mantissa * 10 + static_cast<unsigned>(c - '0');
  };
  for (; i < room && is_digit(text[i]); ++i) {
    take(text[i]);
    if (significant > max_significant) return false;
  }
  if (i < room && text[i] == '.') {
    for (++i; i < room && is_digit(text[i]); ++i) {
      take(text[i]);
      if (significant > max_significant || --exponent < -max_exponent_digits_value) return false;
    }
  }
  if (!any_digit) return false;
  if (i < room && (text[i] == 'e' || text[i] == 'E')) {  // taken only when digits follow
    std::size_t j = i + 1;
    const bool negative_exponent = j < room && text[j] == '-';
    if (j < room && (text[j] == '-' || text[j] == '+')) ++j;
    if (j < room && is_digit(text[j])) {
      int written = 0;
      for (; j < room && is_digit(text[j]); ++j) {
        if (written > max_exponent_digits_value) return false;
        written = written * 10 + (text[j] - '0');
      }
      exponent += negative_exponent ? -written : written;
      i = j;
    }
  }
  double value = 0.0;  // a zero mantissa is zero whatever the exponent
  if (mantissa != 0) {
    if (exponent < -max_power || exponent > max_power) return false;
    const double digits = static_cast<double>(mantissa);
    value = exponent < 0 ? digits / exact_powers_of_ten[-exponent] : digits * exact_powers_of_ten[exponent];
  }
  *out = negative ? -value : value;
  *end = text + i;
  return true;
}

// Longer plain decimal text (blanks, an optional sign, digits or a point first) goes through
// from_chars, which rounds exactly as strtod does; white space other than blanks, hexadecimal, inf,
// nan, values out of range and anything from_chars rejects go to strtod. `i` is the first non-blank.
[[gnu::noinline]] double strtod_within(const char* text, std::size_t room, std::size_t i, const char** end) {
  const std::size_t extent = token_extent(text, room);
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

// strtod: short decimals here, everything else by strtod_within.
double convert_double(const char* text, std::size_t room, const char** end) {
  std::size_t i = 0;
  while (i < room && text[i] == ' ') ++i;
  double value = 0.0;
  if (i < room && !is_c_space(text[i]) && convert_short_decimal(text, room, i, &value, end)) return value;
  return strtod_within(text, room, i, end);
}

bool fits_int32(long value) { return value >= INT32_MIN && value <= INT32_MAX; }

// Both forms store the label; false when it does not fit.
bool convert_label(bounded_line line, std::int32_t* label) {
  const char* end = nullptr;
  const long value = convert_long(line.text, line.bound, &end);
  *label = static_cast<std::int32_t>(value);
  return fits_int32(value);
}

bool convert_label(bounded_line line, double* label) {
  const char* end = nullptr;
  *label = convert_double(line.text, line.bound, &end);
  return true;
}

// Where the parse puts what it finds: the full parse stores every feature, the scan keeps only the
// last index and never converts a value. value() returns the position from which the search for the
// separator after the value may start: the conversion's end, since a number holds no separator and
// no newline, unless the value text starts with white space, which the conversion skips.
struct store_features {
  std::int32_t* feat_idx;
  double* feat_val;
  std::int32_t* index_slot(int k) { return &feat_idx[k]; }
  std::size_t value(int k, bounded_line line, std::size_t pos) {
    const char* end = nullptr;
    feat_val[k] = convert_double(line.text + pos, line.bound - pos, &end);
    return is_c_space(line.text[pos]) ? pos : static_cast<std::size_t>(end - line.text);
  }
};

struct keep_last_index {
  std::int32_t* last_idx;
  std::int32_t* index_slot(int /*k*/) { return last_idx; }
  std::size_t value(int /*k*/, bounded_line /*line*/, std::size_t pos) { return pos; }
};

// Each character is looked at about once: the searches for the colon and for the separator after a
// value start where the conversion of the index or of the value stopped, which gives the positions
// that a search from the start of the token gives, since numbers hold no colon, separator or newline.
template <typename Label, typename Sink>
int parse_line(bounded_line line, Label* label, Sink& sink) {
  std::size_t pos = next_separator(line, 0);
  if (pos == not_found) return -1;
  if (!convert_label(line, label)) return -1;

  for (int k = 0;; ++k) {
    // The index is read from the separator in front of it: the conversion skips the separators.
    const char* index_end = nullptr;
    const long index = convert_long(line.text + pos, line.bound - pos, &index_end);
    const std::size_t colon = next_occurence(line, static_cast<std::size_t>(index_end - line.text), ':');
    if (colon == not_found) return k;
    if (!fits_int32(index) || k == std::numeric_limits<int>::max()) return -1;
    *sink.index_slot(k) = static_cast<std::int32_t>(index);
    const std::size_t value_pos = colon + 1;
    if (value_pos >= line.bound || line.text[value_pos] == '\0') return -1;
    const std::size_t search_from = sink.value(k, line, value_pos);
    const std::size_t separator = next_separator(line, search_from);
    if (separator == not_found) return next_occurence(line, search_from, '\n') == not_found ? -1 : k + 1;
    pos = separator;
  }
}

// The line of a caller that gives no length: at most line_buffer_size positions, as fgets fills them.
bounded_line buffer_line(const char* line) { return {line, line_buffer_size}; }

}  // namespace

int svmlight_format_parse_line(const char* line, std::size_t length, std::int32_t* label, std::int32_t* feat_idx,
                               double* feat_val) {
  store_features sink{feat_idx, feat_val};
  return parse_line(bounded_line{line, length}, label, sink);
}

int svmlight_format_parse_line(const char* line, std::int32_t* label, std::int32_t* feat_idx, double* feat_val) {
  return svmlight_format_parse_line(line, line_buffer_size, label, feat_idx, feat_val);
}

int svmlight_format_parse_line_doubley(const char* line, double* label, std::int32_t* feat_idx, double* feat_val) {
  store_features sink{feat_idx, feat_val};
  return parse_line(buffer_line(line), label, sink);
}

int svmlight_format_scan_line(const char* line, std::size_t length, std::int32_t* last_idx) {
  std::int32_t label = 0;  // converted all the same: a label that does not fit is an error
  std::int32_t index = 0;
  keep_last_index sink{&index};
  const int count = parse_line(bounded_line{line, length}, &label, sink);
  if (count > 0) *last_idx = index;
  return count;
}

int svmlight_format_scan_line(const char* line, std::int32_t* last_idx) {
  return svmlight_format_scan_line(line, line_buffer_size, last_idx);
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

const char* svmlight_format_strtod_end(const char* text) {
  std::size_t i = 0;
  while (text[i] == ' ') ++i;
  std::size_t digits_from = text[i] == '+' || text[i] == '-' ? i + 1 : i;
  // White space other than blanks, hexadecimal, inf and nan: the syntax of strtod itself.
  const bool plain = !is_c_space(text[i]) && !(text[digits_from] == '0' && (text[digits_from + 1] == 'x' ||
                                                                          text[digits_from + 1] == 'X'));
  std::size_t digits = 0;
  i = digits_from;
  if (plain) {
    for (; is_digit(text[i]); ++i) ++digits;
    if (text[i] == '.') {
      for (++i; is_digit(text[i]); ++i) ++digits;
    }
  }
  if (digits == 0) {
    char* end = nullptr;
    std::strtod(text, &end);
    return end;
  }
  if (text[i] == 'e' || text[i] == 'E') {  // taken only when digits follow
    std::size_t j = i + 1;
    if (text[j] == '+' || text[j] == '-') ++j;
    if (is_digit(text[j])) {
      while (is_digit(text[j])) ++j;
      i = j;
    }
  }
  return text + i;
}

const char* svmlight_format_value_fault(const double* feat_val, int k) {
  for (int j = 0; j < k; ++j)
    if (!std::isfinite(feat_val[j])) return svmlight_format_msg_value_not_finite;
  return nullptr;
}

const char* svmlight_format_index_fault(const std::int32_t* feat_idx, int k) {
  for (int j = 0; j < k; ++j) {
    if (feat_idx[j] < 1) return svmlight_format_msg_index_below_1;
    if (j > 0 && feat_idx[j] <= feat_idx[j - 1]) return svmlight_format_msg_not_ascending;
  }
  return nullptr;
}

namespace {
// A token such as "0:1": digits before its colon, all of them 0.
bool has_index_zero(std::string_view token) {
  const std::size_t colon = token.find(':');
  return colon != std::string_view::npos && colon > 0 && token.substr(0, colon).find_first_not_of('0') == std::string_view::npos;
}
}  // namespace

const char* svmlight_format_line_hint(const char* line, std::size_t length, const char* reason) {
  const std::string_view text(line, length);
  if (reason == nullptr) {
    if (text.empty() || text == "\n" || text == "\r\n") return "the line is empty; remove empty lines";
    if (text.back() != '\n') return "the last line has no newline; end it with one";
    return nullptr;
  }
  // By text: each unit may hold its own copy of the message.
  if (std::string_view(reason) != svmlight_format_msg_index_below_1) return nullptr;
  if (text.find("qid:") != std::string_view::npos)
    return "qid: fields are read as features of index 0, but indices start at 1; remove them";
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t separator = std::min(text.find_first_of(" \t", from), text.size());
    if (has_index_zero(text.substr(from, separator - from))) return "indices start at 1; the file looks zero-based";
    from = separator + 1;
  }
  return nullptr;
}
