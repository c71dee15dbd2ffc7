// The trainers' command line: their settings, the option table with each option's check and
// message, the parser, and the usage blocks and version line that every program prints alike.
// Every function prints its own message and returns whether the step succeeded; nothing here
// reads a file or allocates beyond the settings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk_platform.h"

namespace trainer_cli {

struct settings {
  double C = 1.0;
  std::string regconsts_file;  // veskbin -C; empty when one C is used
  double X0 = 0.0;             // value of the bias feature; 0 switches the bias off
  std::int32_t n_examples = -1;  // -1: every example of the file
  std::uint32_t BufSize = 2000;
  std::uint8_t Method = 1;
  std::int32_t threads = 1;
  std::int32_t verbosity = 1;
  double TolAbs = 0.0;
  double TolRel = 0.01;
  double QPBound = 0.0;
  double MaxTime = vesk_platform::inf();
  std::vector<double> C_grid;  // veskcv -c, ascending
  std::int32_t folds = 5;      // veskcv -k
  std::uint32_t seed = 1;      // veskcv -R
  std::int32_t forget_after = -1;  // -f; -1: the default of the run's workers (forget_after_for)
  std::int32_t plane_memory = -1;  // -M, megabytes; -1: the trainer's default (training_parameters)
};

// ---- Option messages (standard error) -----------------------------------------------------------
inline constexpr const char* msg_not_enough_arguments = "Not enough input arguments.\n\n";
inline constexpr const char* msg_unknown_argument = "Unknown input argument: %s\n";
inline constexpr const char* msg_missing_value = "You have to specify a value after argument %s\n";
inline constexpr const char* msg_missing_file_name = "You have to specify a file name after argument -C\n";
inline constexpr const char* msg_bad_C = "Parameter C must be greater than zero.\n";
inline constexpr const char* msg_bad_p = "Argument after parameter -p must be greater than zero and at most 1024.\n";
inline constexpr const char* msg_bad_b = "A value after the argument -b must be a finite number.\n";
inline constexpr const char* msg_bad_n = "A value after the argument -n must be greater than zero.\n";
inline constexpr const char* msg_bad_s = "A value after the argument -s must be greater than zero.\n";
inline constexpr const char* msg_bad_m = "A value after the argument -m must be 0 or 1.\n";
inline constexpr const char* msg_bad_v = "A value after the argument -v must be either 0 or 1.\n";
inline constexpr const char* msg_bad_a = "A value after the argument -a must be a positive scalar.\n";
inline constexpr const char* msg_bad_r = "A value after the argument -r must be a positive scalar.\n";
inline constexpr const char* msg_bad_t = "A value after the argument -t must be a positive scalar.\n";
inline constexpr const char* msg_bad_f = "A value after the argument -f must be 0 or a positive integer.\n";
inline constexpr const char* msg_bad_M = "A value after the argument -M must be 0 or a positive integer.\n";
// ---- Version (standard output) ------------------------------------------------------------------
inline constexpr const char* msg_version = "%s (vesk) %s\n";

// The name of a program (as --version prints it), its option letters and its usage text.
struct program {
  const char* name;
  const char* letters;  // the options of all_options it offers
  void (*print_usage)();
};

// ---- Options ------------------------------------------------------------------------------------

// An option's value check and store; false after printing the rejection message.
using apply_fn = bool (*)(settings&, const char* value);

struct option {
  const char* name;
  apply_fn apply;  // null for -h, which takes no value
};

// The most worker threads a run may ask for.
inline constexpr std::int32_t max_threads = 1024;

// strtoll base 10 into 32 bits; false when the number does not fit them (a plain cast would wrap,
// so that 4294967297 read as 1). Text that is not a number reads as 0.
bool to_int32(const char* text, std::int32_t& value);
// Prints `message` on standard error; false.
bool reject(const char* message);

// The checks and stores of the trainers' options (the message of each above).
bool set_C(settings& s, const char* v);
bool set_regconsts(settings& s, const char* v);
bool set_threads(settings& s, const char* v);
bool set_bias(settings& s, const char* v);
bool set_examples(settings& s, const char* v);
bool set_cache_size(settings& s, const char* v);
bool set_method(settings& s, const char* v);
bool set_verbosity(settings& s, const char* v);
bool set_tol_abs(settings& s, const char* v);
bool set_tol_rel(settings& s, const char* v);
bool set_qp_bound(settings& s, const char* v);
bool set_max_time(settings& s, const char* v);
bool set_forget_after(settings& s, const char* v);
bool set_plane_memory(settings& s, const char* v);

// Every option of the trainers in the order in which an argument is compared with them; each
// program offers a subsequence of it.
inline constexpr option all_options[] = {
    {"-h", nullptr},          {"-c", set_C},         {"-C", set_regconsts}, {"-p", set_threads},
    {"-b", set_bias},         {"-n", set_examples},  {"-s", set_cache_size}, {"-m", set_method},
    {"-v", set_verbosity},    {"-a", set_tol_abs},   {"-r", set_tol_rel},    {"-q", set_qp_bound},
    {"-t", set_max_time},     {"-f", set_forget_after}, {"-M", set_plane_memory},
};

enum class parse_result { ok, usage, version, error };

// Examines the arguments 1 .. first_file-1, comparing each with the `options` whose letters are in
// `letters` (in the order of `options`). An option takes the next argument as its value; a value
// that begins with "-" is compared again with the options after the matched one, and is applied as
// that option too when it matches (so "-q -t 5" sets QPBound from "-t" and MaxTime 5). --help asks
// for the usage text and --version for the version line wherever they stand. With `first_operand`
// given, the first argument that is no option and does not begin with "-" (or is "-" alone, a file
// name) ends the options instead of being unknown; its position (first_file when there is none) is
// stored.
parse_result parse_option_list(int first_file, char** argv, std::span<const option> options, const char* letters,
                               settings& s, int* first_operand = nullptr);

// The first argument's requests that need no other: the usage text (for want of arguments too),
// -h, --help and --version. Returns the exit status (1 only for the usage text printed for want of
// arguments), or -1 when the run goes on.
int usage_or_version(int argc, char** argv, const program& p);
// The exit status after the parser's result `r` (printing the usage text or version line it asks
// for), or -1 when the run goes on.
int after_parse(parse_result r, const program& p);

// The start of a trainer taking two file names: usage text, version, argument count, options.
// Returns the exit status when the program must stop, or -1 to go on.
int read_command_line(int argc, char** argv, const program& p, settings& s);

// ---- Usage text and version -----------------------------------------------------------------------

void print_version(const char* name);
void print_usage_general_options();
void print_usage_stopping_conditions();

// The -f lines of the usage texts, without the default.
inline constexpr const char* usage_forget_lines =
    "         -f int          forget a cutting plane whose weight stayed zero for this many iterations;\n"
    "                         0 keeps every plane";
// The default of the trainers that run on several workers.
inline constexpr const char* usage_forget_default = " (default 0 with one thread, 10 with more)\n";
// The -M lines of the binary trainers' usage texts.
inline constexpr const char* usage_plane_memory_lines =
    "         -M int          megabytes that the cutting planes may take as vectors when several\n"
    "                         threads train; past them each new plane is kept as the set of its\n"
    "                         examples (a bit each), which saves memory and costs time (default\n"
    "                         twice the memory of the examples; 0 keeps every plane so)\n";

}  // namespace trainer_cli
