/*
 * Turns argument strings into a settings object and decides whether a program stops before it does
 * any work. read_command_line first lets usage_or_version answer requests that need no files, then
 * passes everything but the last two arguments to parse_option_list. That parser finds each option
 * in a table and calls its set_ function, which converts the text, stores it and prints the
 * refusal through reject. A refusal ends parsing at once, and after_parse turns the outcome into
 * an exit status, with -1 meaning go on. Settings may be partly filled after a refusal, so they
 * count only when the status is -1.
 */
#include "trainer_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vesk_version.h"

namespace trainer_cli {

namespace {
// Text that is not a number reads as 0, which set_C and set_max_time then refuse by their range
// checks.
double to_real(const char* text) { return std::strtod(text, nullptr); }
bool is(const char* arg, const char* text) { return std::strcmp(arg, text) == 0; }
}  // namespace

// errno is cleared first because strtoll sets it on overflow but does not reset it on success. The
// range test catches what fits long long but not 32 bits: 3000000000 converts without ERANGE and
// is still refused. On failure value keeps what it held.
bool to_int32(const char* text, std::int32_t& value) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

// Returning false lets each setter print its message and fail in a single expression.
bool reject(const char* message) {
  std::fputs(message, stderr);
  return false;
}

// A value that is not finite cannot be a constant of the objective, and inf or NaN would make
// every objective value inf or NaN.
bool set_C(settings& s, const char* v) {
  s.C = to_real(v);
  return std::isfinite(s.C) && s.C > 0.0 ? true : reject(msg_bad_C);
}
// parse_option_list also compares against this function's address to choose the missing file name
// message.
bool set_regconsts(settings& s, const char* v) {
  s.regconsts_file = v;
  return true;
}
bool set_threads(settings& s, const char* v) {
  return to_int32(v, s.threads) && s.threads >= 1 && s.threads <= max_threads ? true : reject(msg_bad_p);
}
// X0 enters every margin and the bias line of the model: inf or NaN would make them NaN.
bool set_bias(settings& s, const char* v) {
  s.X0 = to_real(v);
  return std::isfinite(s.X0) ? true : reject(msg_bad_b);
}
// Negative values other than -1 are judged after loading, against the number of examples.
bool set_examples(settings& s, const char* v) {
  return to_int32(v, s.n_examples) && s.n_examples != 0 ? true : reject(msg_bad_n);
}
// A negative cache size would turn into a buffer of billions of slots.
bool set_cache_size(settings& s, const char* v) {
  std::int32_t size = 0;
  if (!to_int32(v, size) || size <= 0) return reject(msg_bad_s);
  s.BufSize = static_cast<std::uint32_t>(size);
  return true;
}
// The range is checked on the 32-bit number before narrowing: 256 cast to eight bits would become
// 0 and pass as a valid method.
bool set_method(settings& s, const char* v) {
  std::int32_t method = 0;
  if (!to_int32(v, method) || (method != 0 && method != 1)) return reject(msg_bad_m);
  s.Method = static_cast<std::uint8_t>(method);
  return true;
}
bool set_verbosity(settings& s, const char* v) {
  return to_int32(v, s.verbosity) && (s.verbosity == 0 || s.verbosity == 1) ? true : reject(msg_bad_v);
}
// NaN fails these comparisons too: a NaN tolerance or time limit would silently never stop a run.
bool set_tol_abs(settings& s, const char* v) {
  s.TolAbs = to_real(v);
  return s.TolAbs >= 0.0 ? true : reject(msg_bad_a);
}
bool set_tol_rel(settings& s, const char* v) {
  s.TolRel = to_real(v);
  return s.TolRel >= 0.0 ? true : reject(msg_bad_r);
}
// Accepts negative bounds, unlike the tolerances, since no range is checked here.
bool set_qp_bound(settings& s, const char* v) {
  s.QPBound = to_real(v);
  return true;
}
// Zero is refused but infinity passes, so the default of no limit can also be given explicitly.
bool set_max_time(settings& s, const char* v) {
  s.MaxTime = to_real(v);
  return s.MaxTime > 0.0 ? true : reject(msg_bad_t);
}
// The default -1 marks an option not given, so negative input is refused and cannot be mistaken
// for it; 0 is a real setting.
bool set_forget_after(settings& s, const char* v) {
  return to_int32(v, s.forget_after) && s.forget_after >= 0 ? true : reject(msg_bad_f);
}
bool set_plane_memory(settings& s, const char* v) {
  return to_int32(v, s.plane_memory) && s.plane_memory >= 0 ? true : reject(msg_bad_M);
}

parse_result parse_option_list(int first_file, char** argv, std::span<const option> options, const char* letters,
                               settings& s, int* first_operand) {
  if (first_operand != nullptr) *first_operand = first_file;
  for (int i = 1; i < first_file; ++i) {
    if (first_operand != nullptr && (argv[i][0] != '-' || is(argv[i], "-"))) {
      *first_operand = i;
      break;
    }
    if (is(argv[i], "--help")) return parse_result::usage;
    if (is(argv[i], "--version")) return parse_result::version;
    bool recognised = false;
    for (const option& o : options) {
      // An option whose letter the program does not offer is skipped here and ends as an unknown
      // argument.
      if (std::strchr(letters, o.name[1]) == nullptr || !is(argv[i], o.name)) continue;
      if (o.apply == nullptr) return parse_result::usage;
      // The value must lie before the file names: in "-c examples model" first_file is 2, so -c at
      // 1 is refused instead of taking the example file as its value.
      if (i + 1 >= first_file) {
        if (o.apply == set_regconsts) std::fputs(msg_missing_file_name, stderr);
        else std::fprintf(stderr, msg_missing_value, o.name);
        return parse_result::error;
      }
      // Moving i inside the table loop makes argv[i] the value, so the following table entries are
      // compared with the value and no longer with the option.
      ++i;
      if (!o.apply(s, argv[i])) return parse_result::error;
      recognised = true;
      // With "-b -1" the loop goes on after storing -1, finds no later match and ends with
      // recognised still true, so the negative number is accepted.
      if (argv[i][0] != '-') break;
    }
    if (!recognised) {
      std::fprintf(stderr, msg_unknown_argument, argv[i]);
      return parse_result::error;
    }
  }
  return parse_result::ok;
}

int usage_or_version(int argc, char** argv, const program& p) {
  if (argc < 2) {
    p.print_usage();
    return 1;
  }
  // Looks at the first argument alone, so "--help" without file names is answered before
  // read_command_line counts the arguments.
  if (is(argv[1], "-h") || is(argv[1], "--help")) return after_parse(parse_result::usage, p);
  if (is(argv[1], "--version")) return after_parse(parse_result::version, p);
  return -1;
}

int after_parse(parse_result r, const program& p) {
  switch (r) {
    case parse_result::usage: p.print_usage(); return 0;
    case parse_result::version: print_version(p.name); return 0;
    case parse_result::error: return 1;
    case parse_result::ok: break;
  }
  return -1;
}

int read_command_line(int argc, char** argv, const program& p, settings& s) {
  if (const int status = usage_or_version(argc, argv, p); status >= 0) return status;
  if (argc < 3) {
    std::fputs(msg_not_enough_arguments, stderr);
    return 1;
  }
  // For "veskbin -c 10 examples model" argc is 5, so first_file is 3 and arguments 1 and 2 are
  // parsed. With two file names only, first_file is 1 and the defaults stay.
  return after_parse(parse_option_list(argc - 2, argv, all_options, p.letters, s), p);
}

void print_version(const char* name) { std::printf(msg_version, name, VESK_VERSION); }

void print_usage_general_options() {
  std::printf(
      "General options:\n"
      "         -h, --help      this help\n"
      "         --version       the version of the program\n"
      "         -v [0,1]        verbosity level (default 1)\n");
}

void print_usage_stopping_conditions() {
  std::printf(
      "Stopping conditions:\n"
      "         -a float        absolute tolerance TolAbs: halt if QP-QD <= TolAbs (default 0)\n"
      "         -r float        relative tolerance TolRel: halt if QP-QD <= abs(QP)*TolRel (default 0.01)\n"
      "         -q float        desired objective value QPValue: halt if QP <= QPValue (default 0)\n"
      "         -t float        halt if the solver time (loading not counted) exceeds the given number\n"
      "                         of seconds (default inf)\n");
}

}  // namespace trainer_cli
