#include "regconsts_loader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib_svmlight_format.h"
#include "line_input.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace {

constexpr const char* msg_cannot_rewind = "Cannot rewind input file.\n";
constexpr const char* msg_no_vec_C = "Not enough memmory to allocate vec_C.\n";
constexpr const char* msg_too_many_consts = "Too many regularization constants: %ld (at most 4294967295).\n";
constexpr const char* msg_bad_const =
    "Invalid regularization constant on line %ld (negative, infinite or not a number).\n";

// Counting pass: the number of lines (pieces of over-long lines included).
bool count_lines(const input_file& file, char* line, int verb, long& count) {
  if (verb) vesk_info("Counting regularization constants...");
  while (file.next_line(line)) report_progress(verb, ++count);
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, count);
  return true;
}

// Reading pass: one constant per line into vec_C[0 .. count-1]. A negative, infinite or NaN
// constant would leave the objective unbounded or meaningless, so it fails naming its line; so does a
// file whose number of lines has changed since the counting pass.
bool read_constants(const input_file& file, char* line, int verb, double* vec_C, long count) {
  if (verb) vesk_info("Reading regularization constants...");
  long read = 0;
  while (file.next_line(line)) {
    if (read == count) {
      vesk_error(msg_changed_line, read + 1);
      return false;
    }
    const double C = std::strtod(line, nullptr);
    if (!(C >= 0.0 && C < vesk_platform::inf())) {  // false for NaN too
      vesk_error(msg_bad_const, read + 1);
      return false;
    }
    vec_C[read] = C;
    report_progress(verb, ++read);
  }
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, read);
  if (read != count) {
    vesk_error(msg_changed_lines, read, count);
    return false;
  }
  return true;
}

}  // namespace

int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb) {
  if (verb) vesk_info("Input file: %s\n", fname);
  const input_file file(fname);
  if (file.get() == nullptr) return -1;
  const vesk_platform::zeroed_array<char> line(line_buffer_size);
  if (line.get() == nullptr) {
    vesk_error("%s", msg_no_line_buffer);
    return -1;
  }
  long lines = 0;
  if (!count_lines(file, line.get(), verb, lines)) return -1;
  if (static_cast<std::uint64_t>(lines) > largest_32bit_count) {
    vesk_error(msg_too_many_consts, lines);
    return -1;
  }
  vesk_platform::zeroed_array<double> constants(static_cast<std::size_t>(lines));
  if (constants.get() == nullptr) {
    vesk_error("%s", msg_no_vec_C);
    return -1;
  }
  // A pipe cannot be read a second time; say so rather than report a changed file.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    vesk_error("fseek error : %s\n", std::strerror(errno));
    vesk_error("%s", msg_cannot_rewind);
    return -1;
  }
  if (!read_constants(file, line.get(), verb, constants.get(), lines)) return -1;
  *vec_C = constants.release();
  *count = static_cast<std::uint32_t>(lines);
  return 0;
}
