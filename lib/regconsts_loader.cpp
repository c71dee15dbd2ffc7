#include "regconsts_loader.h"

#include <cstdlib>

#include "line_input.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace {

constexpr const char* msg_no_vec_C = "Not enough memory to allocate vec_C.\n";
constexpr const char* msg_too_many_consts = "Too many regularization constants: %ld (at most 4294967295).\n";
constexpr const char* msg_bad_const =
    "Invalid regularization constant on line %ld (negative, infinite or not a number).\n";

// Counting pass: the number of lines.
bool count_lines(input_file& file, int verb, long& count) {
  if (verb) vesk_info(file.output(), "Counting regularization constants...");
  while (file.next_line()) report_progress(file.output(), verb, ++count);
  if (!file.reached_end()) return false;
  report_end_of_pass(file.output(), verb, count);
  return true;
}

// Reading pass: one constant per line into vec_C[0 .. count-1]. A negative, infinite or NaN
// constant would leave the objective unbounded or meaningless, so it fails naming its line; so does a
// file whose number of lines has changed since the counting pass.
bool read_constants(input_file& file, int verb, double* vec_C, long count) {
  if (verb) vesk_info(file.output(), "Reading regularization constants...");
  long read = 0;
  while (file.next_line()) {
    if (read == count) return file.report_changed_line();
    const double C = std::strtod(file.line(), nullptr);
    if (!(C >= 0.0 && C < vesk_platform::inf())) {  // false for NaN too
      vesk_error(file.output(), msg_bad_const, file.line_no());
      file.fail_at(file.line_no(), nullptr);
      return false;
    }
    vec_C[read] = C;
    report_progress(file.output(), verb, ++read);
  }
  if (!file.reached_end()) return false;
  report_end_of_pass(file.output(), verb, read);
  if (read != count) {
    vesk_error(file.output(), msg_changed_lines, read, count);
    return false;
  }
  return true;
}

bool load_constants(input_file& file, double** vec_C, std::uint32_t* count, int verb) {
  long lines = 0;
  if (!count_lines(file, verb, lines)) return false;
  if (static_cast<std::uint64_t>(lines) > largest_32bit_count) {
    vesk_error(file.output(), msg_too_many_consts, lines);
    return false;
  }
  vesk_platform::zeroed_array<double> constants(static_cast<std::size_t>(lines));
  if (constants.get() == nullptr) {
    vesk_error(file.output(), "%s", msg_no_vec_C);
    return false;
  }
  if (!file.restart() || !read_constants(file, verb, constants.get(), lines)) return false;
  *vec_C = constants.release();
  *count = static_cast<std::uint32_t>(lines);
  return true;
}

}  // namespace

int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb, const output_sink& output) {
  if (verb) vesk_info(output, "Input file: %s\n", fname);
  input_file file(fname, output);
  const bool loaded = file.ok() && load_constants(file, vec_C, count, verb);
  if (!loaded) file.report_failure();
  return loaded ? 0 : -1;
}
