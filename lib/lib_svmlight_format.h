// Parser of one line of an SVM^light example file: "label index:value index:value ...", of any length.
//
// Lenient about token contents (text that strtol/strtod cannot use becomes 0), strict about three
// things: a separator after the label, at least one character after every colon, and a separator or
// a newline after the last value. A space and a tab separate tokens alike. No state, no output and
// no allocation (but for a copy of a token that runs up to the end of a buffer holding no NUL); safe
// to call from several threads on different buffers.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the line buffer of the readers that read lines with fgets, and of the feature arrays handed
// to the forms without a length: these never look at a position of line_buffer_size or beyond.
constexpr std::size_t line_buffer_size = 1'000'000;

// The feature arrays that a line of `length` characters needs: the parse writes fewer entries (each
// feature takes a colon and a separator of its own).
constexpr std::size_t svmlight_format_feature_capacity(std::size_t length) { return length / 2 + 1; }

// Parses `line`, of which the parser looks at positions below `length` only (it also stops at a NUL;
// normally one whole line with its newline). Stores the label converted with strtol base 10, the
// indices as written (1-based, unchecked) into feat_idx and the values into feat_val, both from
// element 0 in line order, with room for svmlight_format_feature_capacity(length) entries. Returns the
// number of features, or -1 on a parse error (the outputs may then be partly written). An index or
// label whose value does not fit in 32 bits is a parse error, so that no feature or class is silently
// turned into another.
int svmlight_format_parse_line(const char* line, std::size_t length, std::int32_t* label, std::int32_t* feat_idx,
                               double* feat_val);
// The same on a NUL-terminated line of a buffer of line_buffer_size bytes, such as fgets fills.
int svmlight_format_parse_line(const char* line, std::int32_t* label, std::int32_t* feat_idx, double* feat_val);

// The same syntax with the label converted by strtod.
int svmlight_format_parse_line_doubley(const char* line, double* label, std::int32_t* feat_idx, double* feat_val);

// Checks `line` exactly as svmlight_format_parse_line does (same result, same errors) without
// storing the features or converting the values: returns the number of features, or -1, and sets
// *last_idx to the index of the last feature (left unchanged when the line has none). For a first
// pass over a file that only measures it.
int svmlight_format_scan_line(const char* line, std::size_t length, std::int32_t* last_idx);
int svmlight_format_scan_line(const char* line, std::int32_t* last_idx);

// The number conversions of the parser: exactly what strtol base 10 and strtod give (value, and in
// *end the first position not consumed), faster for plain decimal text. Other readers of number
// files use them for the same results at the parser's speed. `end` may be null.
long svmlight_format_strtol(const char* text, char** end);
double svmlight_format_strtod(const char* text, char** end);

// Where strtod would stop converting `text` (the first position not consumed; `text` itself when
// nothing is), found without converting: for counting the numbers of a line.
const char* svmlight_format_strtod_end(const char* text);

// Indices that a matrix whose rows are the features can take: at least 1 and strictly ascending. The
// parser accepts any; the loaders check them with this and print the reason it returns.
inline constexpr const char* svmlight_format_msg_index_below_1 = "Feature index below 1.\n";
inline constexpr const char* svmlight_format_msg_not_ascending = "Feature indices not in ascending order.\n";
// Null when the k parsed indices are fit, else the reason (one of the two texts above).
const char* svmlight_format_index_fault(const std::int32_t* feat_idx, int k);
// Values that training can use: finite numbers. The parser takes whatever strtod reads, "nan" and "inf"
// included; one such value would turn every cut it enters, and the QP over them, into NaN.
inline constexpr const char* svmlight_format_msg_value_not_finite = "Feature value is not a finite number.\n";
// Null when the k parsed values are finite, else the text above.
const char* svmlight_format_value_fault(const double* feat_val, int k);

// What a user can do about a line that does not parse (`reason` null) or whose indices are below 1
// (`reason` svmlight_format_msg_index_below_1), where its text shows the cause: an empty line, a last
// line without its newline; qid: fields, an index 0 ("indices start at 1; the file looks
// zero-based"). Null when the text tells nothing more than the error itself. For the messages after
// an error only.
const char* svmlight_format_line_hint(const char* line, std::size_t length, const char* reason);
