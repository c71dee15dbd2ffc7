/*
 * Checks how lines of "label index:value" text are parsed, by comparing the library's results with
 * hand-written tables, with a simple reference parser and with the C conversions. The text reaches
 * the parser in two ways, as a bare pointer or as a pointer with its length, and both must give
 * the same count, label and features as long as the line fits the line buffer. The scan must
 * return the same count as the integer-label parser and deliver only the last index. A negative
 * result means that the line is refused, and the outputs are then not compared. The later cases
 * cover the hints for refused lines, the number conversions on generated tokens, and the order
 * check on parsed indices.
 */
#include "lib_svmlight_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

// Feature arrays of the callers' size, shared by the cases.
struct feature_arrays {
  // The parser is given no array size, so the arrays must be large enough beforehand. Each feature
  // uses up a colon of its own, so a line has fewer features than characters and one element per
  // byte of the line buffer is enough.
  std::vector<std::int32_t> idx = std::vector<std::int32_t>(line_buffer_size);
  std::vector<double> val = std::vector<double>(line_buffer_size);
};

struct line_case {
  const char* name;
  std::string line;
  int result;        // of the integer-label form (and of the scan)
  int result_real;   // of the real-label form
  // Compared only when the integer form accepts the line; the rows with result -1 hold a 0 here
  // that is not looked at.
  std::int32_t label;
  double label_real;
  // Shared by both label forms, so a row that only the real form accepts still lists its features:
  // label_too_large has result -1 and result_real 1 with index 1.
  std::vector<std::int32_t> idx;
  std::vector<double> val;
};

// The expected values follow from searching for a separator, then a colon, then converting what
// stands after each. In "2 1:1 # a:b\n" the colon inside the comment counts: the index is read
// from " # a", which has no number and gives 0, and the value from "b" gives 0.0, hence the second
// feature {0, 0.0}. Without that colon the comment adds nothing.
const std::vector<line_case> line_cases = {
    {"two_features", "+1 3:0.5 7:1.25\n", 2, 2, 1, 1.0, {3, 7}, {0.5, 1.25}},
    {"label_only_with_space", "-1 \n", 0, 0, -1, -1.0, {}, {}},
    {"label_only", "1\n", -1, -1, 0, 0, {}, {}},
    {"newline_only", "\n", -1, -1, 0, 0, {}, {}},
    {"empty_text", "", -1, -1, 0, 0, {}, {}},
    {"no_newline_no_space", "1 3:0.5", -1, -1, 0, 0, {}, {}},
    {"no_newline_trailing_space", "1 3:0.5 ", 1, 1, 1, 1.0, {3}, {0.5}},
    {"ends_at_colon", "1 3:", -1, -1, 0, 0, {}, {}},
    {"empty_value", "1 3:\n", 1, 1, 1, 1.0, {3}, {0.0}},
    {"comment", "2 1:1 # note\n", 1, 1, 2, 2.0, {1}, {1.0}},
    {"comment_with_colon", "2 1:1 # a:b\n", 2, 2, 2, 2.0, {1, 0}, {1.0, 0.0}},
    // A tab separates as a space does, alone or mixed with blanks.
    {"tab_after_label", "1\t3:0.5\n", 1, 1, 1, 1.0, {3}, {0.5}},
    {"tab_between_features", "1 3:0.5\t4:1\n", 2, 2, 1, 1.0, {3, 4}, {0.5, 1.0}},
    {"tabs_and_blanks", "-1 \t3:0.5\t \t4:1\t\n", 2, 2, -1, -1.0, {3, 4}, {0.5, 1.0}},
    {"label_only_with_tab", "-1\t\n", 0, 0, -1, -1.0, {}, {}},
    {"no_newline_trailing_tab", "1 3:0.5\t", 1, 1, 1, 1.0, {3}, {0.5}},
    {"no_newline_after_tab", "1\t3:0.5", -1, -1, 0, 0, {}, {}},
    {"real_label", "1.7 3:1\n", 1, 1, 1, 1.7, {3}, {1.0}},
    {"word_label", "abc 3:1\n", 1, 1, 0, 0.0, {3}, {1.0}},
    {"carriage_return", "1 3:0.5\r\n", 1, 1, 1, 1.0, {3}, {0.5}},
    {"several_spaces", "1   3:0.5   4:2\n", 2, 2, 1, 1.0, {3, 4}, {0.5, 2.0}},
    {"word_index", "1 qid:7\n", 1, 1, 1, 1.0, {0}, {7.0}},
    {"word_value", "1 3:abc\n", 1, 1, 1, 1.0, {3}, {0.0}},
    {"unchecked_indices", "1 5:1 -2:2 5:3\n", 3, 3, 1, 1.0, {5, -2, 5}, {1.0, 2.0, 3.0}},
    // The first separator is the leading blank, so the label's digits are read as the first index.
    {"leading_blank", " 1 3:1\n", 1, 1, 1, 1.0, {1}, {1.0}},
    {"int32_limits", "-2147483648 2147483647:1\n", 1, 1, INT32_MIN, -2147483648.0, {2147483647}, {1.0}},
    // Values that do not fit 32 bits are errors, never wrapped into another index or class.
    {"index_too_large", "1 2147483648:1\n", -1, -1, 0, 0, {}, {}},
    {"index_too_small", "1 -2147483649:1\n", -1, -1, 0, 0, {}, {}},
    {"index_beyond_long", "1 99999999999999999999:1\n", -1, -1, 0, 0, {}, {}},
    {"label_too_large", "2147483648 1:1\n", -1, 1, 0, 2147483648.0, {1}, {1.0}},
    {"label_beyond_long", "-99999999999999999999 1:1\n", -1, 1, 0, -99999999999999999999.0, {1}, {1.0}},
};

// GoogleTest finds this overload through the argument's type and uses it to show the parameter.
// The nested PrintToString escapes tabs and line ends, so that they can be seen in a failure
// message.
void PrintTo(const line_case& c, std::ostream* os) { *os << testing::PrintToString(c.line); }

class line_parse : public testing::TestWithParam<line_case> {};

TEST_P(line_parse, both_label_forms_and_the_scan_agree_with_the_syntax) {
  const line_case& c = GetParam();
  feature_arrays a;

  std::int32_t label = 0;
  // An assertion that stops the test, because the count is used below to form iterators into the
  // arrays.
  ASSERT_EQ(svmlight_format_parse_line(c.line.c_str(), &label, a.idx.data(), a.val.data()), c.result);
  // With a result of -1, begin() + c.result would point before the array.
  if (c.result >= 0) {
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(std::vector<std::int32_t>(a.idx.begin(), a.idx.begin() + c.result), c.idx);
    EXPECT_EQ(std::vector<double>(a.val.begin(), a.val.begin() + c.result), c.val);
  }

  // The forms part where the label does not fit 32 bits: 2147483648 is refused as an integer but
  // is an exact double, so this call returns 1 where the one above returned -1.
  double label_real = 0;
  ASSERT_EQ(svmlight_format_parse_line_doubley(c.line.c_str(), &label_real, a.idx.data(), a.val.data()),
            c.result_real);
  if (c.result_real >= 0) {
    EXPECT_EQ(label_real, c.label_real);
    EXPECT_EQ(std::vector<std::int32_t>(a.idx.begin(), a.idx.begin() + c.result_real), c.idx);
  }

  // A value that no row uses as an index, so finding it afterwards shows that the scan wrote
  // nothing.
  constexpr std::int32_t untouched = -12345;
  std::int32_t last = untouched;
  ASSERT_EQ(svmlight_format_scan_line(c.line.c_str(), &last), c.result);
  // The scan must write the last index only if there is a feature. The condition also keeps back()
  // from being called on an empty vector.
  EXPECT_EQ(last, c.result > 0 ? c.idx.back() : untouched);

  // Given the line's length, the same.
  std::fill(a.val.begin(), a.val.end(), -1.0);
  // The values were overwritten with -1 just before, so results left by the earlier calls cannot
  // pass for those of this one.
  ASSERT_EQ(svmlight_format_parse_line(c.line.c_str(), c.line.size(), &label, a.idx.data(), a.val.data()), c.result);
  if (c.result >= 0) {
    EXPECT_EQ(label, c.label);
    EXPECT_EQ(std::vector<double>(a.val.begin(), a.val.begin() + c.result), c.val);
  }
  // Reset, since the first scan may have stored the very index that is expected again.
  last = untouched;
  ASSERT_EQ(svmlight_format_scan_line(c.line.c_str(), c.line.size(), &last), c.result);
  EXPECT_EQ(last, c.result > 0 ? c.idx.back() : untouched);
}

// The prefix makes this suite "cases/line_parse", apart from the plain tests below whose suite is
// "line_parse". The names come from the table and must be unique and made of letters, digits and
// underscores, as GoogleTest requires of parameter names.
INSTANTIATE_TEST_SUITE_P(cases, line_parse, testing::ValuesIn(line_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A buffer of exactly line_buffer_size bytes without any NUL: nothing at or beyond its end may be read
// (the address sanitizer build catches a read there), also by a number conversion that runs to the end.
struct unterminated_case {
  const char* name;
  std::string head;
  // Takes up every byte that neither head nor tail covers.
  char fill;
  std::string tail;  // the last bytes of the buffer
  // One expectation for both label forms, the scan and the longer buffer.
  int result;
};

TEST(line_parse, never_reads_beyond_the_line_buffer) {
  // In "1 3:555..." the value is followed by neither a separator nor a newline, so the line is
  // refused. In "1 3:\n777..." the newline after the colon is enough to accept it, and the
  // conversion then skips that newline as white space and runs through the digits to the end of
  // the buffer. In " 000..." the leading blank is the separator and no colon follows, which gives
  // 0 features.
  const std::vector<unterminated_case> cases = {
      {"no_colon_after_feature", "1 3:0.5 ", 'x', "", 1},
      {"value_without_separator", "1 3:", '5', "", -1},
      {"label_digits_to_the_end", " ", '0', "", 0},
      {"value_digits_to_the_end", "1 3:\n", '7', "", 1},
      {"value_blanks_to_the_end", "1 3:", ' ', "", 1},
      {"value_tabs_to_the_end", "1\t3:", '\t', "", 1},
      {"colon_at_last_position", "1 ", 'a', ":", -1},
      {"no_space", "1", '1', "", -1},
  };
  feature_arrays a;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> buffer(line_buffer_size, c.fill);
    std::copy(c.head.begin(), c.head.end(), buffer.begin());
    // Counted back from the end, so that the tail closes the buffer; an empty tail copies nothing.
    std::copy(c.tail.begin(), c.tail.end(), buffer.end() - static_cast<std::ptrdiff_t>(c.tail.size()));
    std::int32_t label = 0, last = 0;
    double label_real = 0;
    EXPECT_EQ(svmlight_format_parse_line(buffer.data(), &label, a.idx.data(), a.val.data()), c.result);
    EXPECT_EQ(svmlight_format_parse_line_doubley(buffer.data(), &label_real, a.idx.data(), a.val.data()), c.result);
    EXPECT_EQ(svmlight_format_scan_line(buffer.data(), &last), c.result);
    // A longer line given with its length: the same, nothing read at or beyond the length.
    buffer.resize(3 * line_buffer_size, c.fill);
    std::copy(c.tail.begin(), c.tail.end(), buffer.end() - static_cast<std::ptrdiff_t>(c.tail.size()));
    // Growing a vector may leave spare capacity, and a read just past the end would then still
    // fall inside the allocation and go unnoticed.
    buffer.shrink_to_fit();
    const std::size_t length = buffer.size();
    std::vector<std::int32_t> idx(svmlight_format_feature_capacity(length));
    std::vector<double> val(svmlight_format_feature_capacity(length));
    EXPECT_EQ(svmlight_format_parse_line(buffer.data(), length, &label, idx.data(), val.data()), c.result);
    EXPECT_EQ(svmlight_format_scan_line(buffer.data(), length, &last), c.result);
  }
  // The value that runs to the end is the conversion of the text up to the end and no further.
  std::vector<char> buffer(line_buffer_size, '7');
  // The value starts at offset 4, right after the colon, and reads as a newline followed by
  // 1.777... up to the last byte.
  const std::string head = "1 3:\n1.";
  std::copy(head.begin(), head.end(), buffer.begin());
  std::int32_t label = 0;
  ASSERT_EQ(svmlight_format_parse_line(buffer.data(), &label, a.idx.data(), a.val.data()), 1);
  // strtod needs a terminating NUL, which the buffer lacks, so the comparison works on a copy that
  // has one.
  const std::string terminated(buffer.begin() + 4, buffer.end());
  EXPECT_EQ(a.val[0], std::strtod(terminated.c_str(), nullptr));
  // 16/9 is 1.777... without end; the digits cut off at the end of the buffer are far too small to
  // change the nearest double.
  EXPECT_EQ(a.val[0], 16.0 / 9.0);
}

// A line of 3,000,000 characters is one line: its features far beyond the first million positions are
// read, in arrays of the capacity its length asks for. The fgets-buffer form sees the first million only.
TEST(line_parse, reads_lines_longer_than_the_line_buffer_whole) {
  std::string line = "+1";
  std::vector<std::int32_t> expected_idx;
  // Stops with the first feature that brings the length to 3,000,000 or more. The indices count up
  // from 1, so a lost, repeated or split feature shows in the comparison below.
  for (std::int32_t i = 1; line.size() < 3'000'000; ++i) {
    line.append(" ").append(std::to_string(i)).append(":0.5");
    expected_idx.push_back(i);
  }
  line += "\n";
  const std::size_t capacity = svmlight_format_feature_capacity(line.size());
  std::vector<std::int32_t> idx(capacity);
  std::vector<double> val(capacity);
  std::int32_t label = 0;
  const int count = svmlight_format_parse_line(line.c_str(), line.size(), &label, idx.data(), val.data());
  ASSERT_EQ(count, static_cast<int>(expected_idx.size()));
  EXPECT_EQ(label, 1);
  // The capacity is an upper bound, so the unused elements are dropped before the vectors are
  // compared as wholes.
  idx.resize(expected_idx.size());
  EXPECT_EQ(idx, expected_idx);
  EXPECT_EQ(val[count - 1], 0.5);
  std::int32_t last = 0;
  EXPECT_EQ(svmlight_format_scan_line(line.c_str(), line.size(), &last), count);
  EXPECT_EQ(last, expected_idx.back());

  // Padding before a feature: found by the length form only.
  const std::string padded = "-1" + std::string(2'000'000, ' ') + "5:1\n";
  feature_arrays a;
  EXPECT_EQ(svmlight_format_parse_line(padded.c_str(), padded.size(), &label, a.idx.data(), a.val.data()), 1);
  EXPECT_EQ(a.idx[0], 5);
  // The bare-pointer form sees the label and blanks but no colon within its range, and that is a
  // valid line with 0 features, not an error.
  EXPECT_EQ(svmlight_format_parse_line(padded.c_str(), &label, a.idx.data(), a.val.data()), 0);
}

TEST(line_parse, hints_at_the_causes_that_its_text_shows) {
  const char* const below_1 = svmlight_format_msg_index_below_1;
  const char* const empty = "the line is empty; remove empty lines";
  const char* const zero_based = "indices start at 1; the file looks zero-based";
  struct hint_case {
    std::string line;
    // The index fault already found in the line, or null if there is none to pass on. It decides
    // which hints are possible: "1 0:1\n" gets no hint when the reason is the order of the
    // indices.
    const char* reason;
    const char* hint;
  };
  // A hint about zero needs a whole index equal to zero: "00" counts, while the 0 that ends 10 or
  // 20 does not. A qid field takes precedence over the zero-based hint, and a negative index gets
  // none.
  const std::vector<hint_case> cases = {
      {"\n", nullptr, empty},
      {"\r\n", nullptr, empty},
      {"+1 1:1", nullptr, "the last line has no newline; end it with one"},
      {"+1\t1:1", nullptr, "the last line has no newline; end it with one"},
      {"1\n", nullptr, nullptr},
      {"1 qid:3 1:1\n", below_1, "qid: fields are read as features of index 0, but indices start at 1; remove them"},
      {"1 0:1 2:1\n", below_1, zero_based},
      {"1 2:1 00:1\n", below_1, zero_based},
      {"1\t0:1\t2:1\n", below_1, zero_based},
      {"1 -1:1\n", below_1, nullptr},
      {"1 0:1\n", svmlight_format_msg_not_ascending, nullptr},
      {"1 10:1 20:1\n", below_1, nullptr},
  };
  for (const hint_case& c : cases) {
    const char* hint = svmlight_format_line_hint(c.line.c_str(), c.line.size(), c.reason);
    // EXPECT_STREQ compares the text and accepts null as equal to null only, so the rows without a
    // hint need no branch of their own.
    EXPECT_STREQ(hint, c.hint) << testing::PrintToString(c.line);
  }
}

// The parser against a plain reading of its algorithm (searches from the start of each token, the C
// conversions) on random lines of separators, colons, numbers and junk: same result, label, indices and
// value bits, and the scan agrees with both.
int reference_parse(const std::string& line, std::int32_t* label, std::vector<std::int32_t>& idx,
                    std::vector<double>& val) {
  // Returns -1 in place of npos, so that a failed search can be tested with < 0.
  const auto find = [&](std::size_t from, char c) -> long {
    const std::size_t p = line.find(c, from);
    return p == std::string::npos ? -1 : static_cast<long>(p);
  };
  // strtol returns the limits of long for numbers beyond it. With a 64-bit long these lie outside
  // 32 bits too, so 99999999999999999999 is refused by the same test as 2147483648.
  const auto fits = [](long v) { return v >= INT32_MIN && v <= INT32_MAX; };
  const auto find_separator = [&](std::size_t from) -> long {
    const std::size_t p = line.find_first_of(" \t", from);
    return p == std::string::npos ? -1 : static_cast<long>(p);
  };
  // A separator must exist before the label is even looked at, which is why "1\n" is refused
  // although its label is readable.
  long pos = find_separator(0);
  if (pos < 0) return -1;
  const long written_label = std::strtol(line.c_str(), nullptr, 10);
  if (!fits(written_label)) return -1;
  *label = static_cast<std::int32_t>(written_label);
  for (int k = 0;; ++k) {
    const long colon = find(static_cast<std::size_t>(pos), ':');
    if (colon < 0) return k;
    // The conversion starts at the separator, skips white space and stops at the first character
    // that is no part of a number. Whatever stands between there and the colon is ignored, so "
    // qid:" gives 0.
    const long index = std::strtol(line.c_str() + pos, nullptr, 10);
    if (!fits(index)) return -1;
    const std::size_t v = static_cast<std::size_t>(colon) + 1;
    // A colon as the last character leaves no text for a value.
    if (v >= line.size()) return -1;
    // Searched for in the rest of the text, past a newline as well: "1 3:1\n 4:1\n" gives two
    // features. Only when no separator is left does the next check ask for a newline.
    const long separator = find_separator(v);
    if (separator < 0 && find(v, '\n') < 0) return -1;
    idx.push_back(static_cast<std::int32_t>(index));
    val.push_back(std::strtod(line.c_str() + v, nullptr));
    if (separator < 0) return k + 1;
    pos = separator;
  }
}

TEST(line_parse, agrees_with_the_plain_algorithm_on_random_lines) {
  // Blanks and colons are listed several times so that they are drawn more often; otherwise few
  // lines would hold features.
  static const char* const pieces[] = {" ", " ", " ", "  ", "\t", ":", ":", "\n", "\r\n", "1", "7", "42", "-3",
                                       "+5", "0.5", "-1e3", "1e", ".", "x", "#", "inf", "nan", "0x1A",
                                       "2147483648", "-2147483649", "99999999999999999999", "1.2345678901234567891"};
  std::mt19937_64 rng(777);
  feature_arrays a;
  for (int i = 0; i < 100000; ++i) {
    std::string line;
    for (std::uint64_t n = rng() % 16; n > 0; --n) line += pieces[rng() % std::size(pieces)];
    // About half of the lines get a final newline, so both accepted and refused endings of a last
    // value occur.
    if (rng() % 2) line += '\n';
    SCOPED_TRACE(testing::PrintToString(line));
    std::int32_t label = 0, ref_label = 0;
    std::vector<std::int32_t> ref_idx;
    std::vector<double> ref_val;
    const int ref = reference_parse(line, &ref_label, ref_idx, ref_val);
    const int count = svmlight_format_parse_line(line.c_str(), &label, a.idx.data(), a.val.data());
    ASSERT_EQ(count, ref);
    if (ref >= 0) {
      ASSERT_EQ(label, ref_label);
      for (int k = 0; k < ref; ++k) {
        ASSERT_EQ(a.idx[k], ref_idx[k]);
        // Compared as bits because nan, one of the pieces, is unequal to itself, and because ==
        // would take -0.0 for 0.0.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(a.val[k]), std::bit_cast<std::uint64_t>(ref_val[k]));
      }
    }
    std::int32_t last = 0;
    ASSERT_EQ(svmlight_format_scan_line(line.c_str(), &last), ref);
    if (ref > 0) {
      ASSERT_EQ(last, ref_idx.back());
    }
    // Given the length, with arrays of exactly the capacity it asks for (the address sanitizer build
    // catches a write beyond them): the same.
    std::vector<std::int32_t> idx(svmlight_format_feature_capacity(line.size()));
    std::vector<double> val(idx.size());
    ASSERT_EQ(svmlight_format_parse_line(line.c_str(), line.size(), &label, idx.data(), val.data()), ref);
    for (int k = 0; k < ref; ++k) {
      ASSERT_EQ(idx[k], ref_idx[k]);
      ASSERT_EQ(std::bit_cast<std::uint64_t>(val[k]), std::bit_cast<std::uint64_t>(ref_val[k]));
    }
  }
}

// Tokens that exercise every branch of the conversions: plain decimals, signs, blanks and other white
// space, hexadecimal, inf and nan, exponents at and beyond the range of double, long digit strings
// (halfway cases included), integers at the limits of long, and random junk.
class token_source {
 public:
  std::string next() {
    switch (pick(10)) {
      case 0: return printed(random_double(), "%.17g");
      case 1: return printed(random_double(), pick(2) ? "%a" : "%.3e");
      case 2: return sign() + digits(1 + pick(30)) + (pick(2) ? "." + digits(pick(30)) : "") + exponent();
      // The exponent runs from -350 to 349. The cast to int comes before the subtraction, since
      // pick returns an unsigned number that would wrap below zero.
      case 3: return sign() + digits(1 + pick(800)) + "e" + std::to_string(static_cast<int>(pick(700)) - 350);
      case 4: return halfway();
      case 5: return integer_near_limit();
      case 6: return junk(1 + pick(12));
      case 7: return blanks() + sign() + word();
      case 8: return short_decimal();
      default: return blanks() + sign() + digits(pick(4)) + (pick(2) ? "." : "") + digits(pick(4)) + exponent() + junk(pick(3));
    }
  }

 private:
  // Gives 0 to n - 1, and n must not be 0. Where a table is indexed, the argument is the number of
  // its entries and must be changed along with them: too small and the last entries are never
  // drawn, too large and the read goes past the table.
  std::uint64_t pick(std::uint64_t n) { return rng_() % n; }
  double random_double() {
    if (pick(4) == 0) {  // any bit pattern: subnormals, huge values, inf, nan
      return std::bit_cast<double>(rng_());
    }
    // Moderate magnitudes, scaled by powers of two from -100 to 99, to balance the extreme ones
    // that raw bit patterns give.
    return std::ldexp(std::uniform_real_distribution<double>(-1, 1)(rng_), static_cast<int>(pick(200)) - 100);
  }
  static std::string printed(double v, const char* format) {
    char text[64];
    std::snprintf(text, sizeof text, format, v);
    return text;
  }
  std::string digits(std::uint64_t n) {
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s += static_cast<char>('0' + pick(10));
    return s;
  }
  std::string sign() {
    // Only the first sign can belong to a number; with a doubled sign nothing is converted and the
    // end must be the start of the text.
    static const char* const signs[] = {"", "", "", "-", "+", "--", "+-", "-+"};
    return signs[pick(8)];
  }
  std::string blanks() {
    static const char* const blanks[] = {"", "", " ", "   ", "\t", " \n ", "\v", "\f", "\r", " \t "};
    return blanks[pick(10)];
  }
  std::string exponent() {
    // An incomplete exponent such as "e+" does not belong to the number, so the conversion of
    // "1e+" must stop after the 1. "p3" continues a hexadecimal number only.
    static const char* const exponents[] = {"", "", "e5", "E-3", "e+308", "e309", "e-307", "e-324", "e-330",
                                            "e", "e+", "e-", "E+0", "e99999", "e-99999", "p3"};
    return exponents[pick(16)];
  }
  std::string word() {
    static const char* const words[] = {"inf", "INF", "infinity", "Infinit", "nan", "NaN", "nan(123)", "nan(",
                                        "0x1p3", "0X1.8P-2", "0x", "0xg", "0x.p1", ".", ".e1", "e5", "0.5.5",
                                        "1e5e5", "00x1", ".5", "5.", "-.5", "1.e3", "0", "-0", ""};
    return words[pick(26)];
  }
  // Up to 17 digits with the point anywhere and a power of ten around the limits of exact doubles.
  std::string short_decimal() {
    std::string text = sign();
    const std::uint64_t count = 1 + pick(17);
    // A point at 0 leads the digits and one at count trails them; count + 1 is never reached by
    // the loop and means no point. With three digits, 0 gives ".123", 3 gives "123." and 4 gives
    // "123".
    const std::uint64_t point = pick(3) ? pick(count + 1) : count + 1;
    // Runs one step beyond the last digit so that a trailing point can be written; the check on k
    // < count keeps that step from adding a digit.
    for (std::uint64_t k = 0; k <= count; ++k) {
      if (k == point) text += '.';
      if (k < count) text += static_cast<char>('0' + pick(10));
    }
    if (pick(2)) {
      text += pick(2) ? 'e' : 'E';
      text += std::to_string(static_cast<int>(pick(61)) - 30);
    }
    return text;
  }
  std::string halfway() {  // decimals at and next to the midpoint of two doubles
    // 9007199254740993 is 2^53 + 1, midway between two doubles, and rounds to the even one,
    // 9007199254740992.
    static const char* const bases[] = {"9007199254740993", "2.2250738585072011e-308", "4.9406564584124654e-324",
                                        "1.7976931348623158e308", "1.7976931348623159e308", "0.1", "2.5e-324",
                                        "2.4703282292062327e-324", "2.4703282292062328e-324"};
    // Where the base has an exponent, the extra digits lengthen the exponent and not the fraction:
    // "2.5e-324" with "17" becomes 2.5e-32417, which converts to zero.
    return std::string(bases[pick(9)]) + (pick(2) ? digits(pick(40)) : "");
  }
  std::string integer_near_limit() {
    static const char* const limits[] = {"9223372036854775807", "9223372036854775808", "-9223372036854775808",
                                         "-9223372036854775809", "999999999999999999", "1000000000000000000",
                                         "2147483647", "2147483648", "-2147483649", "000000000000000000000012"};
    // The junk is at most one character. If it is a digit, it pushes a number at the limit far
    // beyond it.
    return blanks() + limits[pick(10)] + junk(pick(2));
  }
  std::string junk(std::uint64_t n) {
    static const std::string alphabet = " \t\n:+-.eExXpP0123456789abcdfinINFaN()_#";
    std::string s;
    for (std::uint64_t i = 0; i < n; ++i) s += alphabet[pick(alphabet.size())];
    return s;
  }
  // The fixed seed repeats the same tokens in each run of one build. An added or removed draw
  // shifts the tokens that follow, so a failure is best identified by the token printed with it.
  std::mt19937_64 rng_{20240607};
};

TEST(number_conversion, gives_exactly_what_strtol_and_strtod_give_and_where_they_stop) {
  token_source tokens;
  for (int i = 0; i < 300000; ++i) {
    const std::string token = tokens.next();
    const char* text = token.c_str();
    char* c_end = nullptr;
    char* end = nullptr;

    const double c_double = std::strtod(text, &c_end);
    const double fast_double = svmlight_format_strtod(text, &end);
    // The bits must match, which covers the sign of zero and makes nan comparable.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(fast_double), std::bit_cast<std::uint64_t>(c_double)) << "strtod of '" << token << "'";
    ASSERT_EQ(end - text, c_end - text) << "strtod end of '" << token << "'";
    // The function that only measures must stop exactly where the converting one does.
    ASSERT_EQ(svmlight_format_strtod_end(text) - text, c_end - text) << "measured end of '" << token << "'";

    // Base 10 makes strtol stop at the x of "0x1p3", where strtod reads on, so the end is compared
    // anew for the integers.
    const long c_long = std::strtol(text, &c_end, 10);
    const long fast_long = svmlight_format_strtol(text, &end);
    ASSERT_EQ(fast_long, c_long) << "strtol of '" << token << "'";
    ASSERT_EQ(end - text, c_end - text) << "strtol end of '" << token << "'";
  }
}

TEST(index_fault, names_the_first_fault_of_the_parsed_indices) {
  struct index_case {
    const char* name;
    std::vector<std::int32_t> idx;
    const char* fault;
  };
  // In {1, 0, 2} the 0 is both below 1 and smaller than its predecessor, and the expected message
  // shows that the lower bound is checked first for each index. Equal neighbours, as in {2, 2},
  // count as not ascending.
  const index_case cases[] = {
      {"no_features", {}, nullptr},
      {"ascending", {1, 2, 7}, nullptr},
      {"int32_max_last", {1, 2147483647}, nullptr},
      {"first_zero", {0, 2}, svmlight_format_msg_index_below_1},
      {"inner_zero", {1, 0, 2}, svmlight_format_msg_index_below_1},
      {"last_zero", {1, 0}, svmlight_format_msg_index_below_1},
      {"inner_negative", {1, -5, 2}, svmlight_format_msg_index_below_1},
      {"repeated", {2, 2}, svmlight_format_msg_not_ascending},
      {"descending", {1, 9, 2}, svmlight_format_msg_not_ascending},
      // Checked in line order: the first fault is the one reported.
      {"descending_before_zero", {3, 2, 0}, svmlight_format_msg_not_ascending},
  };
  for (const index_case& c : cases) {
    EXPECT_STREQ(svmlight_format_index_fault(c.idx.data(), static_cast<int>(c.idx.size())), c.fault) << c.name;
  }
  // Only the k indices handed over are looked at.
  const std::int32_t tail_fault[] = {1, 2, 0};
  // The 0 at the third place would be a fault if it were read; with a count of 2 the result must
  // be null.
  EXPECT_STREQ(svmlight_format_index_fault(tail_fault, 2), nullptr);
}

}  // namespace
