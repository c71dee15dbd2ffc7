// What the two training programs veskbin and veskmc share: their settings, the option parser with
// its messages, the common blocks of the usage text and of the verbose report, the size checks of
// the 32-bit buffers, and the writer of the model file.
//
// Header only, used by one program at a time; every function prints its own message and returns
// whether the step succeeded, so that main can stop and release the training state on any path.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "svmlight_loader.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"

namespace trainer_cli {

struct settings {
  double C = 1.0;
  std::string regconsts_file;  // veskbin -C; empty when one C is used
  double X0 = 0.0;                   // value of the bias feature; 0 switches the bias off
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
  std::uint32_t seed = 1;      // veskcv -s
  std::int32_t forget_after = -1;  // -f; -1: the default of the run's workers (forget_after_default)
};

// The -f of a run whose workers or ranks take no -f: with one thread every cut is kept, so that the
// default one-thread run is the computation it always was; with several, a cut idle for this many
// solves in a row is dropped (measured in bench/README.md: fewer products per cut and less memory
// than keeping all, and hardly more iterations). Data too small for several slices trains as on one
// thread, with its default too.
inline constexpr std::uint32_t threaded_forget_after = 10;
inline std::uint32_t forget_after_default(const settings& s, bool several_workers) {
  if (s.forget_after >= 0) return static_cast<std::uint32_t>(s.forget_after);
  return several_workers ? threaded_forget_after : 0;
}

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
// ---- Messages after loading (standard error) ----------------------------------------------------
inline constexpr const char* msg_n_examples_in_file = "Number of examples in the input file is %u.\n";
inline constexpr const char* msg_n_too_large =
    "A value after argument -n must be less or equal to the number of examples.\n";
inline constexpr const char* msg_no_examples = "The input file contains no examples.\n";
inline constexpr const char* msg_product_too_large = "%s (%s = %llu) must be less than 2^32.\n";
inline constexpr const char* msg_no_new_a = "Not enough memory for auxiliary cutting plane buffer new_a.\n";
inline constexpr const char* msg_no_sparse_A = "Not enough memory for cutting plane buffer sparse_A.\n";
inline constexpr const char* msg_no_full_A = "Not enough memory for cutting plane buffer full_A.\n";
inline constexpr const char* msg_hint_line = "Hint: %s, line %u: %s.\n";
// ---- Solver failure (standard error) ------------------------------------------------------------
inline constexpr const char* msg_solver_no_memory = "Not enough memory for the solver; the model file was not written.\n";
inline constexpr const char* msg_solver_failed = "The solver failed in iteration %u; the model file was not written.\n";
// ---- Training (standard output) -----------------------------------------------------------------
inline constexpr const char* msg_input_file = "Input file: %s\n";
inline constexpr const char* msg_starting = "Starting optimization:\n";
// ---- Model file ---------------------------------------------------------------------------------
inline constexpr const char* msg_model_is_input = "The model file %s is the input file %s; choose another model file.\n";
inline constexpr const char* msg_cannot_open_model = "Cannot open model file.\n";
inline constexpr const char* msg_cannot_write_model = "Cannot write model file %s: %s\n";
inline constexpr const char* msg_model_saved = "Result saved to model file: %s\n";

// ---- Options ------------------------------------------------------------------------------------

// An option's value check and store; false after printing the rejection message.
using apply_fn = bool (*)(settings&, const char* value);

struct option {
  const char* name;
  apply_fn apply;  // null for -h, which takes no value
};

// The most worker threads a run may ask for.
inline constexpr std::int32_t max_threads = 1024;

inline double to_real(const char* text) { return std::strtod(text, nullptr); }
// strtoll base 10 into the 32 bits of the settings; false when the number does not fit them (a
// plain cast would wrap, so that 4294967297 read as 1). Text that is not a number reads as 0.
inline bool to_int32(const char* text, std::int32_t& value) {
  errno = 0;
  const long long v = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  value = static_cast<std::int32_t>(v);
  return true;
}

inline bool reject(const char* message) {
  std::fputs(message, stderr);
  return false;
}

// A value that is not finite cannot be a constant of the objective, and inf or NaN would make
// every objective value inf or NaN.
inline bool set_C(settings& s, const char* v) {
  s.C = to_real(v);
  return std::isfinite(s.C) && s.C > 0.0 ? true : reject(msg_bad_C);
}
inline bool set_regconsts(settings& s, const char* v) {
  s.regconsts_file = v;
  return true;
}
inline bool set_threads(settings& s, const char* v) {
  return to_int32(v, s.threads) && s.threads >= 1 && s.threads <= max_threads ? true : reject(msg_bad_p);
}
// X0 enters every margin and the bias line of the model: inf or NaN would make them NaN.
inline bool set_bias(settings& s, const char* v) {
  s.X0 = to_real(v);
  return std::isfinite(s.X0) ? true : reject(msg_bad_b);
}
// Negative values other than -1 are judged after loading, against the number of examples.
inline bool set_examples(settings& s, const char* v) {
  return to_int32(v, s.n_examples) && s.n_examples != 0 ? true : reject(msg_bad_n);
}
// A negative cache size would turn into a buffer of billions of slots.
inline bool set_cache_size(settings& s, const char* v) {
  std::int32_t size = 0;
  if (!to_int32(v, size) || size <= 0) return reject(msg_bad_s);
  s.BufSize = static_cast<std::uint32_t>(size);
  return true;
}
inline bool set_method(settings& s, const char* v) {
  std::int32_t method = 0;
  if (!to_int32(v, method) || (method != 0 && method != 1)) return reject(msg_bad_m);
  s.Method = static_cast<std::uint8_t>(method);
  return true;
}
inline bool set_verbosity(settings& s, const char* v) {
  return to_int32(v, s.verbosity) && (s.verbosity == 0 || s.verbosity == 1) ? true : reject(msg_bad_v);
}
// NaN fails these comparisons too: a NaN tolerance or time limit would silently never stop a run.
inline bool set_tol_abs(settings& s, const char* v) {
  s.TolAbs = to_real(v);
  return s.TolAbs >= 0.0 ? true : reject(msg_bad_a);
}
inline bool set_tol_rel(settings& s, const char* v) {
  s.TolRel = to_real(v);
  return s.TolRel >= 0.0 ? true : reject(msg_bad_r);
}
inline bool set_qp_bound(settings& s, const char* v) {
  s.QPBound = to_real(v);
  return true;
}
inline bool set_max_time(settings& s, const char* v) {
  s.MaxTime = to_real(v);
  return s.MaxTime > 0.0 ? true : reject(msg_bad_t);
}
inline bool set_forget_after(settings& s, const char* v) {
  return to_int32(v, s.forget_after) && s.forget_after >= 0 ? true : reject(msg_bad_f);
}

// Every option of the trainers in the order in which an argument is compared with them; each
// program offers a subsequence of it.
inline constexpr option all_options[] = {
    {"-h", nullptr},          {"-c", set_C},         {"-C", set_regconsts}, {"-p", set_threads},
    {"-b", set_bias},         {"-n", set_examples},  {"-s", set_cache_size}, {"-m", set_method},
    {"-v", set_verbosity},    {"-a", set_tol_abs},   {"-r", set_tol_rel},    {"-q", set_qp_bound},
    {"-t", set_max_time},     {"-f", set_forget_after},
};

enum class parse_result { ok, usage, error };

// -h and its long spelling --help ask for the usage text.
inline bool asks_for_help(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0; }

// Examines the arguments 1 .. first_file-1, comparing each with the `options` whose letters are in
// `letters` (in the order of `options`). An option takes the next argument as its value; a value
// that begins with "-" is compared again with the options after the matched one, and is applied as
// that option too when it matches (so "-q -t 5" sets QPBound from "-t" and MaxTime 5). With
// `first_operand` given, the first argument that is no option and does not begin with "-" ends
// the options instead of being unknown; its position (first_file when there is none) is stored.
inline parse_result parse_option_list(int first_file, char** argv, std::span<const option> options,
                                      const char* letters, settings& s, int* first_operand = nullptr) {
  if (first_operand != nullptr) *first_operand = first_file;
  for (int i = 1; i < first_file; ++i) {
    if (first_operand != nullptr && argv[i][0] != '-') {
      *first_operand = i;
      break;
    }
    if (std::strcmp(argv[i], "--help") == 0) return parse_result::usage;
    bool recognised = false;
    for (const option& o : options) {
      if (std::strchr(letters, o.name[1]) == nullptr || std::strcmp(argv[i], o.name) != 0) continue;
      if (o.apply == nullptr) return parse_result::usage;
      if (i + 1 >= first_file) {
        if (o.apply == set_regconsts) std::fputs(msg_missing_file_name, stderr);
        else std::fprintf(stderr, msg_missing_value, o.name);
        return parse_result::error;
      }
      ++i;
      if (!o.apply(s, argv[i])) return parse_result::error;
      recognised = true;
      if (argv[i][0] != '-') break;
    }
    if (!recognised) {
      std::fprintf(stderr, msg_unknown_argument, argv[i]);
      return parse_result::error;
    }
  }
  return parse_result::ok;
}

// The options of a trainer, before its two file names.
inline parse_result parse_options(int argc, char** argv, const char* letters, settings& s) {
  return parse_option_list(argc - 2, argv, all_options, letters, s);
}

// The start of both programs: usage text, argument count, options. Returns the exit status when
// the program must stop, or -1 to go on: 0 after the usage text that -h asked for, 1 after the one
// printed for want of arguments and after every error.
inline int read_command_line(int argc, char** argv, const char* letters, void (*print_usage)(), settings& s) {
  if (argc < 2) {
    print_usage();
    return 1;
  }
  if (asks_for_help(argv[1])) {
    print_usage();
    return 0;
  }
  if (argc < 3) {
    std::fputs(msg_not_enough_arguments, stderr);
    return 1;
  }
  switch (parse_options(argc, argv, letters, s)) {
    case parse_result::usage: print_usage(); return 0;
    case parse_result::error: return 1;
    case parse_result::ok: break;
  }
  return -1;
}

// Whether the two paths name the same existing regular file (symbolic links followed, hard links
// too). A device or a pipe holds no data that writing the model could destroy.
inline bool same_regular_file(const char* a, const char* b) {
  struct stat sa{};
  struct stat sb{};
  return stat(a, &sa) == 0 && stat(b, &sb) == 0 && S_ISREG(sb.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The model replaces the file it names: false, after the message, when that is the training file
// or the -C file.
inline bool model_spares_inputs(int argc, char** argv, const settings& s) {
  const char* model = argv[argc - 1];
  for (const char* input : {static_cast<const char*>(argv[argc - 2]), s.regconsts_file.c_str()}) {
    if (*input == '\0' || !same_regular_file(model, input)) continue;
    std::fprintf(stderr, msg_model_is_input, model, input);
    return false;
  }
  return true;
}

// The library's text: errors and warnings to standard error, everything else to standard output. A
// piece of a line (a progress count) is flushed at once, so that the line grows as the work goes on.
inline void print_to_standard_streams(vesk_message_kind kind, const char* text) {
  if (kind != vesk_message_kind::progress) {
    std::fflush(stdout);
    std::fputs(text, stderr);
    return;
  }
  std::fputs(text, stdout);
  const std::size_t length = std::strlen(text);
  if (length == 0 || text[length - 1] != '\n') std::fflush(stdout);
}

// The frame of a trainer's main: reads the command line into the settings and calls `train` with
// them, the start time and the training state, which is released on every path out of it.
using train_fn = int (*)(int argc, char** argv, const settings& s, double start_time, training_state& state);
inline int run_trainer(int argc, char** argv, const char* letters, void (*print_usage)(), train_fn train) {
  const double start_time = get_time();
  vesk_set_print_function(print_to_standard_streams);
  training_state state;
  settings s;
  if (const int status = read_command_line(argc, argv, letters, print_usage, s); status >= 0) return status;
  if (!model_spares_inputs(argc, argv, s)) return 1;
  return train(argc, argv, s, start_time, state);
}

// ---- Usage text -----------------------------------------------------------------------------------

inline void print_usage_general_options() {
  std::printf(
      "General options:\n"
      "         -h              this help\n"
      "         -v [0,1]        verbosity level (default 1)\n");
}

// The -f lines of the usage texts, without the default.
inline constexpr const char* usage_forget_lines =
    "         -f int          forget a cutting plane whose weight stayed zero for this many iterations;\n"
    "                         0 keeps every plane";
// The default of the trainers that run on several workers.
inline constexpr const char* usage_forget_default = " (default 0 with one thread, 10 with more)\n";

inline void print_usage_stopping_conditions() {
  std::printf(
      "Stopping conditions:\n"
      "         -a float        absolute tolerance TolAbs: halt if QP-QD <= TolAbs (default 0)\n"
      "         -r float        relative tolerance TolRel: halt if QP-QD <= abs(QP)*TolRel (default 0.01)\n"
      "         -q float        desired objective value QPValue: halt if QP <= QPValue (default 0)\n"
      "         -t float        halt if the solver time (loading not counted) exceeds the given number\n"
      "                         of seconds (default inf)\n");
}

// ---- Loading ----------------------------------------------------------------------------------------

struct run_files {
  std::string example_file;  // the second-to-last argument
  std::string model_file;    // the last argument
  double load_time = 0.0;
};

// Loads files.example_file into the state's data_X and data_y and measures the time it took; false
// when the loader failed (it has printed the reason).
inline bool load_training_file(training_state& state, bool verbose, run_files& files) {
  if (verbose) std::printf(msg_input_file, files.example_file.c_str());
  const double load_start = get_time();
  const int result = load_svmlight_file(state, files.example_file.c_str(), verbose ? 1 : 0);
  files.load_time = get_time() - load_start;
  return result == 0 && state.data_X != nullptr && state.data_y != nullptr;
}

// Takes the two file names and loads the training file.
inline bool load_training_file(training_state& state, int argc, char** argv, bool verbose, run_files& files) {
  files.example_file = argv[argc - 2];
  files.model_file = argv[argc - 1];
  return load_training_file(state, verbose, files);
}

// ---- Steps after loading ----------------------------------------------------------------------------

// Sets nDim and nData from the loaded matrix and the -n setting; false after the -n messages.
// The solvers need at least one example, so an empty file is refused too.
inline bool take_data_size(training_state& state, const settings& s) {
  const std::uint32_t N = mxGetN(state.data_X);
  state.nDim = mxGetM(state.data_X);
  if (s.n_examples == -1) {
    state.nData = N;
    return N > 0 ? true : reject(msg_no_examples);
  }
  state.nData = static_cast<std::uint32_t>(s.n_examples);
  if (state.nData != 0 && state.nData <= N) return true;
  std::fprintf(stderr, msg_n_examples_in_file, N);
  std::fputs(msg_n_too_large, stderr);
  return false;
}

// What to do about an invalid label, or null when there is no advice for it.
using label_hint_fn = const char* (*)(double label);

// Names the first used example (1-based line) whose label `first_bad` found invalid, with the hint
// line for its label; false then.
inline bool labels_valid(const training_state& state, std::uint32_t first_bad, const char* message,
                         label_hint_fn hint, const run_files& files) {
  if (first_bad == state.nData) return true;
  const double label = state.data_y[first_bad];
  std::fprintf(stderr, message, first_bad + 1, label);
  if (const char* advice = hint(label); advice != nullptr)
    std::fprintf(stderr, msg_hint_line, files.example_file.c_str(), first_bad + 1, advice);
  return false;
}

// Whether the buffer `what` of a*b*c elements fits the 32-bit positions; false after a message.
inline bool size_fits(const char* what, const char* product, std::uint64_t a, std::uint64_t b, std::uint64_t c = 1) {
  if (product_below_2_32(a, b, c)) return true;
  // The product itself may overflow 64 bits only when it is far beyond the limit; it is reported
  // as computed in 64-bit arithmetic then, which still shows it is too large.
  std::fprintf(stderr, msg_product_too_large, what, product, static_cast<unsigned long long>(a * b * c));
  return false;
}

// Zeroed buffer of `count` elements (at least one, so that an empty data set is not taken for an
// allocation failure); false after printing `message` on standard error.
template <typename T>
bool allocate(T*& buffer, std::uint64_t count, const char* message) {
  buffer = vesk_platform::calloc_array<T>(count > 0 ? count : 1);
  return buffer != nullptr ? true : reject(message);
}

// The cutting-plane buffer of BufSize planes of length L that matches the data representation.
inline bool allocate_cut_buffer(training_state& state, std::uint32_t BufSize, std::uint64_t L) {
  state.BufSize = BufSize;
  if (!mxIsSparse(state.data_X)) return allocate(state.full_A, L * BufSize, msg_no_full_A);
  return allocate(state.sparse_A.cut_nnz, BufSize, msg_no_sparse_A) && allocate(state.sparse_A.cut_indices, BufSize, msg_no_sparse_A) &&
         allocate(state.sparse_A.cut_values, BufSize, msg_no_sparse_A);
}

// The solver settings of the options; several_workers: the run has more than one thread or rank.
inline vesk_settings solver_settings(const settings& s, bool several_workers) {
  return {s.TolRel, s.TolAbs, s.QPBound, s.MaxTime, s.BufSize, s.Method, forget_after_default(s, several_workers)};
}

// The progress callback of the verbosity; announces the optimization when verbose.
inline print_fn start_optimization(const settings& s) {
  if (s.verbosity != 1) return vesk_print_null;
  std::printf("%s", msg_starting);
  return vesk_print;
}

inline void print_density_line(const training_state& state) {
  const double elements = static_cast<double>(mxGetN(state.data_X)) * static_cast<double>(state.nDim);
  if (mxIsSparse(state.data_X))
    std::printf("   density        : %.2f%% (sparse matrix representation used)\n",
                100.0 * static_cast<double>(mxGetNZMAX(state.data_X)) / elements);
  else
    std::printf("   density        : 100%% (full matrix representation used)\n");
}

inline void print_stopping_parameters(const settings& s) {
  std::printf("   TolAbs         : %f\n   TolRel         : %f\n   QPValue        : %f\n   MaxTime        : %f [s]\n",
              s.TolAbs, s.TolRel, s.QPBound, s.MaxTime);
}

// The verbose report after the solver: stopping condition, timing statistics, training error.
inline void print_training_report(const training_state& state, const vesk_stats& stats, const settings& s,
                                  double load_time, double start_time) {
  const double total_time = get_time() - start_time;
  print_stopping_condition(stats, s.TolRel, s.TolAbs, s.QPBound, s.MaxTime);
  std::printf(
      "Timing statistics:\n   load_time      : %f[s]\n   qp_solver_time : %f[s]\n   sort_time      : %f[s]\n"
      "   output_time    : %f[s]\n   add_time       : %f[s]\n   w_time         : %f[s]\n"
      "   print_time     : %f[s]\n   vesk_time      : %f[s]\n   total_time     : %f[s]\n",
      load_time, stats.qp_solver_time, stats.sort_time, stats.output_time, stats.add_time, stats.w_time,
      stats.print_time, stats.vesk_time, total_time);
  std::printf("Training error: %.4f%%\n",
              100.0 * static_cast<double>(stats.nTrnErrors) / static_cast<double>(state.nData));
}

// ---- Model file -------------------------------------------------------------------------------------

namespace detail {
struct file_closer {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// Writes the lines, flushes, syncs and closes; false with errno set when any step fails.
inline bool write_and_close(file_ptr file, const std::function<bool(std::FILE*)>& write_lines) {
  bool ok = write_lines(file.get()) && std::fflush(file.get()) == 0;
  // Only a regular file needs to reach the disk before it replaces the old model.
  struct stat st{};
  if (ok && fstat(fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode)) ok = fsync(fileno(file.get())) == 0;
  const int saved_errno = errno;
  const bool closed = std::fclose(file.release()) == 0;
  if (ok) return closed;
  errno = saved_errno;
  return false;
}

inline bool report_write_failure(const std::string& path) {
  std::fprintf(stderr, msg_cannot_write_model, path.c_str(), std::strerror(errno));
  return false;
}

inline bool report_open_failure() {
  std::perror("fopen error ");
  std::fputs(msg_cannot_open_model, stderr);
  return false;
}

// The mode a new model file gets: what fopen would give it, 0666 less the umask.
inline mode_t new_file_mode() {
  const mode_t mask = umask(0);
  umask(mask);
  return 0666 & ~mask;
}

// Sets `path` to the file it names once its symbolic links are followed, also to a target that
// does not exist yet (opening the link for writing would create it there); false, with errno set,
// when a link cannot be read or the chain is too long (ELOOP).
inline bool follow_links(std::filesystem::path& path) {
  namespace fs = std::filesystem;
  constexpr int max_links = 40;  // the kernel's own limit
  std::error_code ec;
  for (int links = 0; fs::is_symlink(fs::symlink_status(path, ec)); ++links) {
    const fs::path next = fs::read_symlink(path, ec);
    if (ec || links == max_links) {
      errno = ec ? ec.value() : ELOOP;
      return false;
    }
    path = path.parent_path() / next;  // a link's relative target starts from the link's folder
  }
  return true;
}

// The temporary model file being written, for the handler of SIGINT and SIGTERM; null when none.
inline const char* volatile temp_model_file = nullptr;

// Only async-signal-safe calls: the name was prepared before the write began.
inline void remove_temp_model_and_stop(int signal_number) {
  if (const char* name = temp_model_file; name != nullptr) unlink(name);
  struct sigaction default_action{};
  default_action.sa_handler = SIG_DFL;
  sigaction(signal_number, &default_action, nullptr);
  raise(signal_number);  // delivered with the default action once the handler returns
}

inline constexpr int stop_signals[] = {SIGINT, SIGTERM};

inline sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : stop_signals) sigaddset(&set, signal_number);
  return set;
}

// Holds SIGINT and SIGTERM back while it lives.
class stop_signals_blocked {
 public:
  stop_signals_blocked() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, &previous_);
  }
  ~stop_signals_blocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  stop_signals_blocked(const stop_signals_blocked&) = delete;
  stop_signals_blocked& operator=(const stop_signals_blocked&) = delete;

 private:
  sigset_t previous_;
};

// While it lives, SIGINT and SIGTERM remove the temporary file it created and then stop the
// program with their default action, so that an interrupted write leaves no partial model behind.
// A signal that the program ignores stays ignored. The name is published and withdrawn with both
// signals blocked, so that the handler sees either no name or a whole one.
class temp_model_cleanup {
 public:
  temp_model_cleanup() {
    struct sigaction action{};
    action.sa_handler = remove_temp_model_and_stop;
    action.sa_mask = stop_signal_set();
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) {
      sigaction(stop_signals[i], nullptr, &previous_[i]);
      if (previous_[i].sa_handler != SIG_IGN) sigaction(stop_signals[i], &action, nullptr);
    }
  }
  ~temp_model_cleanup() {
    const stop_signals_blocked blocked;
    temp_model_file = nullptr;
    for (std::size_t i = 0; i < std::size(stop_signals); ++i) sigaction(stop_signals[i], &previous_[i], nullptr);
  }
  temp_model_cleanup(const temp_model_cleanup&) = delete;
  temp_model_cleanup& operator=(const temp_model_cleanup&) = delete;

  // mkstemp of the template `name`, which must outlive this object; the descriptor or -1.
  int create(std::string& name) {
    const stop_signals_blocked blocked;
    const int fd = mkstemp(name.data());
    if (fd >= 0) temp_model_file = name.c_str();
    return fd;
  }

 private:
  struct sigaction previous_[std::size(stop_signals)];
};
}  // namespace detail

// Writes a model file with `write_lines` (false when a write fails). A regular or new file is
// written to a temporary file in the same folder and renamed over the target only after a
// complete, checked write, so that a failed or interrupted run (SIGINT, SIGTERM) leaves an existing
// model as it was and no temporary file; a device or a pipe (such as /dev/null) is written
// directly. Prints the reason and returns false on failure.
inline bool save_model(const char* model_file, const std::function<bool(std::FILE*)>& write_lines) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path target = model_file;
  // Writing through a symbolic link replaces the file it points to, as opening it would.
  if (!detail::follow_links(target)) return detail::report_open_failure();
  const fs::file_status status = fs::status(target, ec);
  if (fs::exists(status) && !fs::is_regular_file(status)) {
    detail::file_ptr file(std::fopen(target.c_str(), "w+"));
    if (!file) return detail::report_open_failure();
    return detail::write_and_close(std::move(file), write_lines) ? true : detail::report_write_failure(target);
  }

  std::string temp_name = target.string() + ".XXXXXX";
  detail::temp_model_cleanup cleanup;
  const int fd = cleanup.create(temp_name);
  if (fd < 0) return detail::report_open_failure();
  struct stat old_model{};
  const mode_t mode = stat(target.c_str(), &old_model) == 0 ? (old_model.st_mode & 07777) : detail::new_file_mode();
  detail::file_ptr file(fchmod(fd, mode) == 0 ? fdopen(fd, "w+") : nullptr);
  if (!file) {
    const int saved_errno = errno;
    close(fd);
    unlink(temp_name.c_str());
    errno = saved_errno;
    return detail::report_write_failure(target);
  }
  if (!detail::write_and_close(std::move(file), write_lines) || std::rename(temp_name.c_str(), target.c_str()) != 0) {
    const int saved_errno = errno;
    unlink(temp_name.c_str());
    errno = saved_errno;
    return detail::report_write_failure(target);
  }
  return true;
}

// Writes v as printf's "%.20f" writes it (the exact value rounded to 20 places), followed by a space
// when `spaced`; false when the write fails. std::to_chars with a precision is defined to give the text
// of printf's conversion; it is several times faster, which counts for the millions of weights of a
// large multi-class model. Values that are not finite keep printf's text.
inline bool write_weight(std::FILE* file, double v, bool spaced) {
  // The longest "%.20f" of a finite double: a sign, 309 digits, the point, 20 places; then the space.
  char text[340];
  if (std::isfinite(v)) {
    const auto [end, error] = std::to_chars(text, text + sizeof text - 1, v, std::chars_format::fixed, 20);
    if (error == std::errc{}) {
      char* last = end;
      if (spaced) *last++ = ' ';
      const auto length = static_cast<std::size_t>(last - text);
      return std::fwrite(text, 1, length, file) == length;
    }
  }
  return std::fprintf(file, spaced ? "%.20f " : "%.20f", v) >= 0;
}

// Writes each value as a weight (write_weight) and ends the line; false when a write fails.
inline bool write_line(std::FILE* file, std::span<const double> values, bool spaced) {
  for (double v : values)
    if (!write_weight(file, v, spaced)) return false;
  return std::fputc('\n', file) != EOF;
}

// nDim lines of W, then the bias of the rule. The bias line holds X0*W0, the bias training used,
// which is W0 itself for the documented values 0 and 1 of -b.
inline bool write_binary_model(const training_state& state, std::FILE* file) {
  for (std::uint32_t j = 0; j < state.nDim; ++j)
    if (!write_line(file, std::span(state.W + j, 1), false)) return false;
  const double bias = state.X0 * state.W0;
  return write_line(file, std::span(&bias, 1), false);
}

// Line j holds weight j of every class, class 1 first: the nDim x nY matrix W row by row.
inline bool write_multiclass_model(const training_state& state, std::FILE* file) {
  std::vector<double> row(state.nY);
  for (std::uint32_t j = 0; j < state.nDim; ++j) {
    for (std::uint32_t c = 0; c < state.nY; ++c) row[c] = state.W[std::size_t{c} * state.nDim + j];
    if (!write_line(file, row, true)) return false;
  }
  return true;
}

// A run that the solver ended as a failure writes no model: its rule is not a trained one. The
// solver has printed its reason when it knows one (overflowing numbers, a worker thread); a run
// that stops before its first iteration could not allocate the solver's buffers.
inline int report_solver_failure(const vesk_stats& stats) {
  if (stats.nIter == 0)
    std::fputs(msg_solver_no_memory, stderr);
  else
    std::fprintf(stderr, msg_solver_failed, stats.nIter);
  return 1;
}

// The end of a run: the verbose report, the model file and the exit status.
inline int report_and_save(const training_state& state, const vesk_stats& stats, const settings& s,
                           const run_files& files, double start_time,
                           const std::function<bool(std::FILE*)>& write_model) {
  if (stats.exitflag == vesk_exit_failure) return report_solver_failure(stats);
  if (s.verbosity == 1) print_training_report(state, stats, s, files.load_time, start_time);
  if (!save_model(files.model_file.c_str(), write_model)) return 1;
  if (s.verbosity == 1) std::printf(msg_model_saved, files.model_file.c_str());
  return 0;
}

}  // namespace trainer_cli
