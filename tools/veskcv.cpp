// veskcv: chooses the regularization constant C of a linear SVM by k-fold cross-validation over a
// grid of C, and with a model file trains the final model on all the data at the best C.
//
//   veskcv [options] example_file [model_file]
//
// Labels +1/-1 train the binary classifier of veskbin, class numbers 1..M the multi-class one of
// veskmc. Each fold walks the grid from the smallest C to the largest as one path of the library's
// trainer (lib/trainer.h), every C after the first starting from the cuts, QP weights and rule of
// the previous one: a cut bounds the loss whatever C is, so the planes of one C are valid for the
// next. The program holds the loaded data with the binary labels folded in once, assigns the folds,
// chooses their schedule by the memory, scores the held-out examples and reports.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <unistd.h>

#include "classification_rule.h"
#include "libvesk.h"
#include "model_writer.h"
#include "plane_store.h"
#include "sparse_kernels.h"
#include "task_threads.h"
#include "trainer.h"
#include "trainer_frame.h"
#include "training_report.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_version.h"

namespace {

// ---- Messages ---------------------------------------------------------------------------------------
constexpr const char* option_letters = "hkcRpbmsSvartfM";
constexpr double default_grid[] = {0.01, 0.1, 1.0, 10.0, 100.0};
constexpr const char* msg_bad_k = "A value after the argument -k must be an integer of at least 2.\n";
constexpr const char* msg_bad_grid =
    "The value after the argument -c must be a comma-separated list of finite positive numbers.\n";
constexpr const char* msg_bad_seed = "A value after the argument -R must be an integer of 32 bits.\n";
constexpr const char* msg_bad_label =
    "Line %llu of the input file has label %.17g; the labels must be +1 and -1, or class numbers 1, 2, 3, ...\n";
constexpr const char* hint_label_0 = "class numbers start at 1";
constexpr const char* msg_bias_multiclass = "The bias feature (-b) applies to binary labels (+1 and -1) only.\n";
constexpr const char* msg_few_examples = "Label %.17g has %u examples, fewer than the %d folds.\n";
constexpr const char* msg_no_memory = "Not enough memory for the training state of a fold.\n";
constexpr const char* msg_failed = "Training failed (%s, C = %g).\n";
constexpr const char* msg_not_converged = "Warning: %s, C = %g: the cutting-plane buffer is full; Has not converged!\n";
constexpr const char* msg_progress =
    "   %s, C = %g: nIter=%u (+%u), Q_P=%f, Q_D=%f, error=%.4f%%, tim=%f [s]\n";
constexpr const char* msg_final_progress = "   all data, C = %g: nIter=%u (+%u), Q_P=%f, Q_D=%f, tim=%f [s]\n";
constexpr const char* msg_best = "Best C: %g (mean validation error %.4f%%)\n";

void print_usage() {
  std::printf(
      "VESKCV: Choosing the regularization constant C of a linear SVM by cross-validation.\n"
      "\n"
      " Estimates the classification error of every C of a grid by k-fold cross-validation; with\n"
      " a model file, trains the final classifier on all examples at the best C.\n"
      " Version " VESK_VERSION "\n"
      "\n"
      "   usage: veskcv [options] example_file [model_file]\n"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format (- reads\n"
      "                         standard input); labels +1 and -1 train a binary classifier, class\n"
      "                         numbers 1..M a multi-class one\n"
      "         model_file      file to store the rule learned at the best C, as veskbin or veskmc\n"
      "                         writes it (optional; - writes standard output, and the messages go to\n"
      "                         standard error)\n");
  trainer_cli::print_usage_general_options();
  std::printf(
      "Cross-validation options:\n"
      "         -k int          number of folds, at least 2 (default 5)\n"
      "         -c list         comma-separated values of C (default 0.01,0.1,1,10,100)\n"
      "         -R int          seed of the stratified assignment of examples to folds (default 1)\n"
      "Learning options:\n"
      "         -b [0,1]        value of the L2-bias feature, binary labels only; 0 means no bias\n"
      "                         (default 0)\n"
      "Optimization options:\n"
      "         -m [0,1]        0 .. the standard cutting plane method\n"
      "                         1 .. the VESK method (default 1)\n"
      "         -s int          cache size for cutting planes, shared by the grid of a fold (default 2000;\n"
      "                         -S is the same option)\n"
      "         -p int          number of threads: folds at once, or each fold on all of them when\n"
      "                         that would not fit in memory (default 1)\n"
      "%s (default %u)\n"
      "%s"
      "Stopping conditions of every training:\n"
      "         -a float        absolute tolerance TolAbs: halt if QP-QD <= TolAbs (default 0)\n"
      "         -r float        relative tolerance TolRel: halt if QP-QD <= abs(QP)*TolRel (default 0.01)\n"
      "         -t float        halt if the solver time exceeds the given number of seconds (default inf)\n"
      "Examples:\n"
      "         Five folds over the default grid, then the model at the best C with a bias:\n"
      "            veskcv -b 1 example_file model_file\n",
      trainer_cli::usage_forget_lines, threaded_forget_after, trainer_cli::usage_plane_memory_lines);
}

// ---- Options ----------------------------------------------------------------------------------------

// The grid: every comma-separated field a whole number text (strtod consumes it entirely), finite
// and positive; kept ascending without repeats, the order the folds walk it in.
bool set_grid(trainer_cli::settings& s, const char* v) {
  s.C_grid.clear();
  const std::string text = v;
  for (std::size_t begin = 0;;) {
    const std::size_t end = std::min(text.find(',', begin), text.size());
    const std::string field = text.substr(begin, end - begin);
    char* stop = nullptr;
    const double C = std::strtod(field.c_str(), &stop);
    if (field.empty() || *stop != '\0' || !std::isfinite(C) || !(C > 0.0)) return trainer_cli::reject(msg_bad_grid);
    s.C_grid.push_back(C);
    if (end == text.size()) break;
    begin = end + 1;
  }
  std::sort(s.C_grid.begin(), s.C_grid.end());
  s.C_grid.erase(std::unique(s.C_grid.begin(), s.C_grid.end()), s.C_grid.end());
  return true;
}
bool set_folds(trainer_cli::settings& s, const char* v) {
  return trainer_cli::to_int32(v, s.folds) && s.folds >= 2 ? true : trainer_cli::reject(msg_bad_k);
}
bool set_seed(trainer_cli::settings& s, const char* v) {
  std::int32_t seed = 0;
  if (!trainer_cli::to_int32(v, seed)) return trainer_cli::reject(msg_bad_seed);
  s.seed = static_cast<std::uint32_t>(seed);
  return true;
}

// The order in which an argument is compared with the options (see trainer_cli::parse_option_list).
constexpr trainer_cli::option cv_options[] = {
    {"-h", nullptr},
    {"-k", set_folds},
    {"-c", set_grid},
    {"-R", set_seed},
    {"-p", trainer_cli::set_threads},
    {"-b", trainer_cli::set_bias},
    {"-m", trainer_cli::set_method},
    {"-s", trainer_cli::set_cache_size},
    // The cache size's letter before -s took it from the seed: scripts written for it keep working.
    {"-S", trainer_cli::set_cache_size},
    {"-v", trainer_cli::set_verbosity},
    {"-a", trainer_cli::set_tol_abs},
    {"-r", trainer_cli::set_tol_rel},
    {"-t", trainer_cli::set_max_time},
    {"-f", trainer_cli::set_forget_after},
    {"-M", trainer_cli::set_plane_memory},
};

constexpr trainer_cli::program veskcv = {"veskcv", option_letters, print_usage};

// Usage text, version, options, the one or two file names and their checks. Returns the exit
// status when the program must stop, or -1 to go on: 0 after the usage text or the version that was
// asked for, 1 after the usage text printed for want of arguments and after every error.
int read_command_line(int argc, char** argv, trainer_cli::settings& s, trainer_cli::run_files& files) {
  if (const int status = trainer_cli::usage_or_version(argc, argv, veskcv); status >= 0) return status;
  int first_file = argc;
  const auto parsed = trainer_cli::parse_option_list(argc, argv, cv_options, option_letters, s, &first_file);
  if (const int status = trainer_cli::after_parse(parsed, veskcv); status >= 0) return status;
  if (first_file == argc) {
    std::fputs(trainer_cli::msg_not_enough_arguments, stderr);
    return 1;
  }
  // Options come first: one after the example file is refused rather than taken as the model
  // file's name ("-" is a file name: standard input or output).
  for (int i = first_file + 1; i < argc; ++i) {
    if ((argv[i][0] == '-' && argv[i][1] != '\0') || i > first_file + 1) {
      std::fprintf(stderr, trainer_cli::msg_unknown_argument, argv[i]);
      return 1;
    }
  }
  files.example_file = argv[first_file];
  if (argc - first_file == 2) files.model_file = argv[first_file + 1];
  if (!trainer_cli::files_usable(s, files)) return 1;
  if (s.C_grid.empty()) s.C_grid.assign(std::begin(default_grid), std::end(default_grid));
  return -1;
}

// ---- The data and its folds ---------------------------------------------------------------------------

struct matrix_release {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using matrix_ptr = std::unique_ptr<mxArray, matrix_release>;

// The loaded training file, held outside the training state that each fold sets up.
struct cv_data {
  matrix_ptr X;                // nDim rows, one column per example, labels not folded in
  std::vector<double> labels;  // +1/-1 or class numbers
  std::uint32_t nDim = 0;
  std::uint32_t nY = 0;  // classes of a multi-class problem; 0 for the binary one
  bool multiclass() const { return nY != 0; }
};

// The distinct labels in ascending order, with their numbers of examples.
struct label_count {
  double label;
  std::uint32_t count;
};
std::vector<label_count> count_labels(std::span<const double> labels) {
  std::vector<double> sorted(labels.begin(), labels.end());
  std::sort(sorted.begin(), sorted.end());
  std::vector<label_count> counts;
  for (double y : sorted) {
    if (counts.empty() || counts.back().label != y) counts.push_back({y, 0});
    ++counts.back().count;
  }
  return counts;
}

// A draw uniform in 0 .. n-1 (n >= 1) by rejection, so that the folds of a seed are the same with
// every standard library (std::mt19937's sequence is fixed by the standard, its distributions are not).
std::uint32_t uniform_below(std::mt19937& gen, std::uint32_t n) {
  const std::uint32_t limit = static_cast<std::uint32_t>(-n) % n;  // 2^32 mod n draws are rejected
  for (;;) {
    const std::uint32_t draw = static_cast<std::uint32_t>(gen());
    if (draw >= limit) return draw % n;
  }
}

// The fold 0..k-1 of every example. The examples of each label (in ascending order of the labels)
// are shuffled by the seed and dealt to the folds in turn, the deal going on from one label to the
// next: every fold gets its share of each label, and the folds differ in size by one at most.
std::vector<std::uint32_t> assign_folds(std::span<const double> labels, std::uint32_t k, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint32_t> fold(labels.size());
  std::uint32_t next_fold = 0;
  for (const label_count& c : count_labels(labels)) {
    std::vector<std::uint32_t> members;
    for (std::uint32_t i = 0; i < labels.size(); ++i)
      if (labels[i] == c.label) members.push_back(i);
    for (std::uint32_t i = static_cast<std::uint32_t>(members.size()); i > 1; --i)
      std::swap(members[i - 1], members[uniform_below(gen, i)]);
    for (std::uint32_t i : members) {
      fold[i] = next_fold;
      next_fold = (next_fold + 1) % k;
    }
  }
  return fold;
}

// Columns `cols` of X as a new matrix of the same representation; null when memory runs out.
mxArray* select_columns(const mxArray* X, std::span<const std::uint32_t> cols) {
  const auto n = static_cast<std::uint32_t>(cols.size());
  const std::uint32_t m = mxGetM(X);
  if (!mxIsSparse(X)) {
    mxArray* out = mxCreateDoubleMatrix(m, n, mxREAL);
    if (out == nullptr) return nullptr;
    for (std::uint32_t j = 0; j < n; ++j)
      std::copy_n(mxGetPr(X) + std::size_t{cols[j]} * m, m, mxGetPr(out) + std::size_t{j} * m);
    return out;
  }
  const mwIndex* jc = mxGetJc(X);
  std::uint64_t nnz = 0;
  for (std::uint32_t c : cols) nnz += jc[c + 1] - jc[c];
  mxArray* out = mxCreateSparse(m, n, std::max<std::uint64_t>(nnz, 1), mxREAL);
  if (out == nullptr) return nullptr;
  mwIndex* out_jc = mxGetJc(out);
  for (std::uint32_t j = 0; j < n; ++j) {
    const mwIndex begin = jc[cols[j]];
    const mwIndex count = jc[cols[j] + 1] - begin;
    std::copy_n(mxGetIr(X) + begin, count, mxGetIr(out) + out_jc[j]);
    std::copy_n(mxGetPr(X) + begin, count, mxGetPr(out) + out_jc[j]);
    out_jc[j + 1] = out_jc[j] + count;
  }
  return out;
}

// The loaded matrix rearranged in place for one fold at a time: the training examples of the fold in
// its first columns, in ascending order (the order of a copy of them), and the held-out examples in a
// matrix of their own, the only copy beside the data.
class fold_layout {
 public:
  fold_layout(mxArray* X, std::span<const std::uint32_t> fold_of)
      : X_(X), fold_of_(fold_of), sparse_(mxIsSparse(X) != 0), order_(fold_of.size()), length_(fold_of.size()) {
    std::iota(order_.begin(), order_.end(), 0u);
    for (std::uint32_t j = 0; j < order_.size(); ++j)
      length_[j] = sparse_ ? mxGetJc(X)[j + 1] - mxGetJc(X)[j] : mxGetM(X);
  }

  // Holds out fold f and leaves every other example in place, ascending; a fold number without
  // examples (k) puts every example back in the loaded order. The fold held out before goes back
  // first, so at most one fold is ever copied aside. False when memory runs out (every example is
  // then in the loaded order).
  bool hold_out(std::uint32_t f) {
    put_back();
    std::uint64_t leaving_entries = 0;
    std::size_t leaving = 0;
    for (std::uint32_t j : order_)
      if (fold_of_[j] == f) {
        ++leaving;
        leaving_entries += length_[j];
      }
    if (leaving == 0) return true;
    held_.reset(sparse_ ? mxCreateSparse(mxGetM(X_), leaving, std::max<std::uint64_t>(leaving_entries, 1), mxREAL)
                        : mxCreateDoubleMatrix(mxGetM(X_), leaving, mxREAL));
    if (!held_) return false;
    close_up(f);
    return true;
  }

  std::span<const std::uint32_t> training() const { return order_; }
  const mxArray* held_out() const { return held_.get(); }
  std::span<const std::uint32_t> held_out_examples() const { return held_examples_; }

 private:
  // Entries [from, from + count) of the matrix to [to, to + count); the ranges may overlap.
  void move_entries(std::uint64_t to, std::uint64_t from, std::uint64_t count) {
    std::memmove(mxGetPr(X_) + to, mxGetPr(X_) + from, count * sizeof(double));
    if (sparse_) std::memmove(mxGetIr(X_) + to, mxGetIr(X_) + from, count * sizeof(mwIndex));
  }
  std::uint64_t start_in_held(std::uint32_t c) const {
    return sparse_ ? mxGetJc(held_.get())[c] : std::uint64_t{c} * mxGetM(X_);
  }
  // The column starts of the examples in the matrix, in order.
  void set_column_starts() {
    if (!sparse_) return;
    mwIndex* jc = mxGetJc(X_);
    for (std::size_t c = 0; c < order_.size(); ++c) jc[c + 1] = jc[c] + length_[order_[c]];
  }

  // Copies the columns of fold f into the held matrix and closes up the others, front to back:
  // every column moves to a place no later than its own, so none is overwritten before it moves.
  void close_up(std::uint32_t f) {
    std::vector<std::uint32_t> staying;
    staying.reserve(order_.size() - mxGetN(held_.get()));
    std::uint64_t from = 0, to = 0, in_held = 0;
    std::uint32_t held_column = 0;
    for (std::uint32_t j : order_) {
      if (fold_of_[j] == f) {
        std::copy_n(mxGetPr(X_) + from, length_[j], mxGetPr(held_.get()) + in_held);
        if (sparse_) {
          std::copy_n(mxGetIr(X_) + from, length_[j], mxGetIr(held_.get()) + in_held);
          mxGetJc(held_.get())[++held_column] = in_held + length_[j];
        }
        in_held += length_[j];
        held_examples_.push_back(j);
      } else {
        move_entries(to, from, length_[j]);
        to += length_[j];
        staying.push_back(j);
      }
      from += length_[j];
    }
    order_ = std::move(staying);
    set_column_starts();
  }

  // Merges the held-out columns back by example number, back to front: while held-out columns
  // remain to be placed, the place written lies above every column of the matrix not yet moved.
  void put_back() {
    if (held_examples_.empty()) return;
    std::vector<std::uint32_t> merged(order_.size() + held_examples_.size());
    std::merge(order_.begin(), order_.end(), held_examples_.begin(), held_examples_.end(), merged.begin());
    std::uint64_t end = 0, staying_end = 0;
    for (std::uint32_t j : merged) end += length_[j];
    for (std::uint32_t j : order_) staying_end += length_[j];
    std::size_t held_left = held_examples_.size();
    for (std::size_t c = merged.size(); c-- > 0;) {
      const std::uint32_t j = merged[c];
      end -= length_[j];
      if (held_left > 0 && held_examples_[held_left - 1] == j) {
        const std::uint64_t from = start_in_held(static_cast<std::uint32_t>(--held_left));
        std::copy_n(mxGetPr(held_.get()) + from, length_[j], mxGetPr(X_) + end);
        if (sparse_) std::copy_n(mxGetIr(held_.get()) + from, length_[j], mxGetIr(X_) + end);
      } else {
        staying_end -= length_[j];
        move_entries(end, staying_end, length_[j]);
      }
    }
    order_ = std::move(merged);
    set_column_starts();
    held_.reset();
    held_examples_.clear();
  }

  mxArray* X_;
  std::span<const std::uint32_t> fold_of_;
  bool sparse_;
  std::vector<std::uint32_t> order_;   // the examples of the matrix's first columns, ascending
  std::vector<std::uint64_t> length_;  // stored entries of every example
  matrix_ptr held_;                    // the held-out examples' columns
  std::vector<std::uint32_t> held_examples_;
};

// ---- The schedule of the folds --------------------------------------------------------------------------

// How the folds train: min(p, k) at once, each on a copy of its training examples and one thread,
// when that fits in the memory available; else one after another, each on the whole worker pool and
// on the loaded matrix itself, so that the run takes the memory of one training.
struct fold_schedule {
  bool at_once = true;
  std::uint32_t folds_at_once = 1;
  double needed = 0.0;     // bytes estimated for the folds at once, beside the loaded data
  double available = 0.0;  // bytes the system has available
};

// Bytes of the loaded matrix.
double matrix_bytes(const mxArray* X) {
  const double columns = static_cast<double>(mxGetN(X));
  if (!mxIsSparse(X)) return columns * mxGetM(X) * sizeof(double);
  return static_cast<double>(mxGetJc(X)[mxGetN(X)]) * (sizeof(double) + sizeof(mwIndex)) +
         (columns + 1.0) * sizeof(mwIndex);
}

// The most one fold's training can take beside the loaded data: the copy of its training examples,
// its weights and cut scratch, a full cut buffer of the largest planes of the weights' length (the worst case)
// with the QP's Gram matrix, and the per-example arrays of the solver and the sort.
double fold_bytes(const cv_data& data, const trainer_cli::settings& s) {
  const double L = static_cast<double>(data.nDim) * std::max<std::uint32_t>(data.nY, 1);
  const double plane = mxIsSparse(data.X.get()) ? static_cast<double>(largest_plane_bytes(static_cast<std::uint32_t>(L)))
                                                : L * sizeof(double);
  const double k = s.folds;
  const double examples = static_cast<double>(data.labels.size());
  return matrix_bytes(data.X.get()) * (k - 1.0) / k + (3.0 + s.threads) * L * sizeof(double) + s.BufSize * plane +
         static_cast<double>(s.BufSize) * s.BufSize * sizeof(double) + 6.0 * examples * sizeof(double);
}

// The memory available: MemAvailable of /proc/meminfo, else the free physical pages. The
// environment variable VESKCV_AVAILABLE_MEMORY (bytes) replaces it, so that tests can ask for
// either schedule.
double available_memory() {
  if (const char* forced = std::getenv("VESKCV_AVAILABLE_MEMORY"); forced != nullptr) return std::strtod(forced, nullptr);
  if (std::FILE* meminfo = std::fopen("/proc/meminfo", "r"); meminfo != nullptr) {
    char line[256];
    unsigned long long kB = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, meminfo) != nullptr)
      found = std::sscanf(line, "MemAvailable: %llu kB", &kB) == 1;
    std::fclose(meminfo);
    if (found) return static_cast<double>(kB) * 1024.0;
  }
  return static_cast<double>(sysconf(_SC_AVPHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

fold_schedule choose_schedule(const cv_data& data, const trainer_cli::settings& s) {
  fold_schedule schedule;
  schedule.folds_at_once = static_cast<std::uint32_t>(std::min(s.threads, s.folds));
  schedule.needed = schedule.folds_at_once * fold_bytes(data, s);
  schedule.available = available_memory() - matrix_bytes(data.X.get());
  schedule.at_once = schedule.needed <= schedule.available;
  return schedule;
}

// ---- Training on a path of C --------------------------------------------------------------------------

// One training run of a path and the validation error of its rule.
struct run_result {
  vesk_stats stats{};
  std::uint32_t added_cuts = 0;
  double error = 0.0;  // fraction of the validation examples misclassified
};

// The validation examples of a training: columns `cols` of X, which are the examples `examples` of
// the data (their labels). The binary labels are folded into X, as into every training matrix.
struct validation_set {
  const mxArray* X = nullptr;
  std::span<const std::uint32_t> cols;
  std::span<const std::uint32_t> examples;
};

// w_c . x for class c (0-based) of the trained weights W (nDim per class) and column j of X; the
// binary bias is added by the caller.
double score(const double* W, std::uint32_t nDim, const mxArray* X, std::uint32_t j, std::uint32_t c) {
  const double* w = W + std::size_t{c} * nDim;
  if (mxIsSparse(X)) return dp_sparse_col(w, X, j);
  const double* x = mxGetPr(X) + std::size_t{j} * nDim;
  double s = 0.0;
  for (std::uint32_t r = 0; r < nDim; ++r) s += w[r] * x[r];
  return s;
}

// Whether the rule misclassifies column j of X, of label y, by the library's classification rule
// (veskpredict's): binary_label of the binary score, best_class of the class scores (`scores` holds
// nY). A binary column holds y*x, and y*(w . y*x) is exactly w . x (a change of sign is exact in
// every term).
bool misclassified(const vesk::training_result& rule, const cv_data& data, const mxArray* X, std::uint32_t j,
                   double y, std::span<double> scores) {
  const double* W = rule.W.get();
  if (!data.multiclass()) return vesk::binary_label(y * score(W, data.nDim, X, j, 0) + rule.bias) != y;
  for (std::uint32_t c = 0; c < data.nY; ++c) scores[c] = score(W, data.nDim, X, j, c);
  return vesk::best_class(scores, 1) != y;
}

double validation_error(const vesk::training_result& rule, const cv_data& data, const validation_set& validation) {
  if (validation.cols.empty()) return 0.0;
  std::vector<double> scores(data.nY);
  std::size_t errors = 0;
  for (std::size_t i = 0; i < validation.cols.size(); ++i)
    errors += misclassified(rule, data, validation.X, validation.cols[i], data.labels[validation.examples[i]], scores)
                  ? 1
                  : 0;
  return static_cast<double>(errors) / static_cast<double>(validation.cols.size());
}

// The problem of a training on the first columns of X, which are the examples `train` of the data,
// with their labels in `labels`; the binary labels are in X already.
vesk::training_problem problem_of(const cv_data& data, mxArray* X, std::span<const std::uint32_t> train,
                                  const trainer_cli::settings& s, std::vector<double>& labels) {
  labels.resize(train.size());
  for (std::size_t i = 0; i < train.size(); ++i) labels[i] = data.labels[train[i]];
  return {X, labels.data(), static_cast<std::uint32_t>(train.size()), data.nY, nullptr,
          data.multiclass() ? 0.0 : s.X0, true};
}

// The trainer's parameters of the options for a path, silent (veskcv reports each run as a whole).
vesk::training_parameters path_parameters(const trainer_cli::settings& s, vesk::training_path& path,
                                          bool start_workers) {
  vesk::training_parameters p = trainer_cli::training_parameters(s);
  p.verbosity = 0;
  p.start_workers = start_workers;
  p.path = &path;
  // A path forgets idle planes by default on any number of threads: many planes carried from a smaller C
  // fall idle at the next one and would cost every later iteration (bench/README.md).
  p.forget_after = static_cast<std::int32_t>(forget_after_for(s.forget_after, true));
  return p;
}

// Walks `grid` on the problem of a fold (or of all the data, `validation` empty), each C from the
// planes of the one before, and calls report(C index, result, rule) after each run. With -p > 1 the
// trainings run on the slices that -p and the data give (on the worker pool of the training when
// `start_workers`, else all on the calling thread: the same results). False after a message.
template <typename Report>
bool walk_grid(const vesk::training_problem& problem, const cv_data& data, std::span<const double> grid,
               const validation_set& validation, const trainer_cli::settings& s, bool start_workers,
               const char* what, Report report) {
  vesk::training_path path;
  vesk::training_parameters parameters = path_parameters(s, path, start_workers);
  for (std::size_t g = 0; g < grid.size(); ++g) {
    run_result r;
    const std::uint32_t held = path.iterations();
    parameters.C = grid[g];
    vesk::training_result rule = vesk::train_classifier(problem, parameters);
    if (rule.refused()) return trainer_cli::print_refusal(rule);
    r.stats = rule.stats;
    if (r.stats.exitflag == vesk_exit_failure) {
      std::fprintf(stderr, msg_failed, what, grid[g]);
      return false;
    }
    if (r.stats.exitflag == vesk_exit_buffer_full) std::fprintf(stderr, msg_not_converged, what, grid[g]);
    r.added_cuts = r.stats.nIter - held;
    r.error = validation_error(rule, data, validation);
    report(g, r, rule);
  }
  return true;
}

// ---- Cross-validation -----------------------------------------------------------------------------------

// The runs of every fold at every C: results[fold][C index].
using cv_results = std::vector<std::vector<run_result>>;

struct fold_split {
  std::vector<std::uint32_t> train;
  std::vector<std::uint32_t> validation;
};

fold_split split_of(std::span<const std::uint32_t> fold_of, std::uint32_t f) {
  fold_split split;
  for (std::uint32_t i = 0; i < fold_of.size(); ++i) (fold_of[i] == f ? split.validation : split.train).push_back(i);
  return split;
}

std::string fold_name(std::uint32_t f, std::uint32_t k) {
  return "fold " + std::to_string(f + 1) + "/" + std::to_string(k);
}

// Trains fold f along the grid on the first columns of X, its training examples `train`, filling
// results[f].
bool train_fold(mxArray* X, std::span<const std::uint32_t> train, const cv_data& data,
                const trainer_cli::settings& s, std::uint32_t f, const validation_set& validation, bool start_workers,
                cv_results& results) {
  const std::string name = fold_name(f, static_cast<std::uint32_t>(s.folds));
  std::vector<double> labels;
  const vesk::training_problem problem = problem_of(data, X, train, s, labels);
  return walk_grid(problem, data, s.C_grid, validation, s, start_workers, name.c_str(),
                   [&](std::size_t g, const run_result& r, vesk::training_result&) {
                     results[f][g] = r;
                     if (s.verbosity != 1) return;
                     std::printf(msg_progress, name.c_str(), s.C_grid[g], r.stats.nIter, r.added_cuts, r.stats.Q_P,
                                 r.stats.Q_D, 100.0 * r.error, r.stats.vesk_time);
                     std::fflush(stdout);  // a long run shows its progress in a log file too
                   });
}

// Folds at once, on up to -p threads: each fold on a copy of its training examples and on one
// thread, its slices run in turn.
bool cross_validate_at_once(const cv_data& data, const trainer_cli::settings& s,
                            std::span<const std::uint32_t> fold_of, cv_results& results) {
  return run_tasks_on_threads(static_cast<std::uint32_t>(s.folds), static_cast<std::uint32_t>(s.threads),
                              [&](std::uint32_t f) {
                                const fold_split split = split_of(fold_of, f);
                                const matrix_ptr X(select_columns(data.X.get(), split.train));
                                if (!X) return trainer_cli::reject(msg_no_memory);
                                return train_fold(X.get(), split.train, data, s, f,
                                                  {data.X.get(), split.validation, split.validation}, false, results);
                              });
}

// One fold after another, each on the whole worker pool and on the loaded matrix itself, rearranged
// so that the fold's training examples come first; the matrix is in its first order again at the end.
bool cross_validate_in_turn(cv_data& data, const trainer_cli::settings& s, std::span<const std::uint32_t> fold_of,
                            cv_results& results) {
  const auto k = static_cast<std::uint32_t>(s.folds);
  fold_layout layout(data.X.get(), fold_of);
  for (std::uint32_t f = 0; f < k; ++f) {
    if (!layout.hold_out(f)) return trainer_cli::reject(msg_no_memory);
    std::vector<std::uint32_t> cols(layout.held_out_examples().size());
    std::iota(cols.begin(), cols.end(), 0u);
    if (!train_fold(data.X.get(), layout.training(), data, s, f, {layout.held_out(), cols, layout.held_out_examples()},
                    true, results))
      return false;
  }
  return layout.hold_out(k) || trainer_cli::reject(msg_no_memory);
}

// Every fold along the grid, by the schedule chosen. Both give the same results: a fold trains on
// the same examples in the same order and on the same slices either way.
bool cross_validate(cv_data& data, const trainer_cli::settings& s, const fold_schedule& schedule,
                    std::span<const std::uint32_t> fold_of, cv_results& results) {
  results.assign(static_cast<std::uint32_t>(s.folds), std::vector<run_result>(s.C_grid.size()));
  return schedule.at_once ? cross_validate_at_once(data, s, fold_of, results)
                          : cross_validate_in_turn(data, s, fold_of, results);
}

// ---- Report -------------------------------------------------------------------------------------------

struct grid_row {
  double mean_error = 0.0;
  double spread = 0.0;  // standard deviation of the fold errors
  double mean_Q_P = 0.0;
  std::uint64_t iterations = 0;  // cuts added over all folds
  double time = 0.0;             // solver seconds over all folds
  bool converged = true;
};

grid_row summarize(const cv_results& results, std::size_t g) {
  grid_row row;
  const auto k = static_cast<double>(results.size());
  for (const auto& fold : results) {
    const run_result& r = fold[g];
    row.mean_error += r.error / k;
    row.mean_Q_P += r.stats.Q_P / k;
    row.iterations += r.added_cuts;
    row.time += r.stats.vesk_time;
    row.converged = row.converged && r.stats.exitflag != vesk_exit_buffer_full;
  }
  double squares = 0.0;
  for (const auto& fold : results) squares += (fold[g].error - row.mean_error) * (fold[g].error - row.mean_error);
  row.spread = std::sqrt(squares / k);
  return row;
}

// Prints the table and returns the index of the best C: the lowest mean error, the smaller C on a tie.
std::size_t print_table(const cv_results& results, const trainer_cli::settings& s) {
  std::printf("Cross-validation: %d folds, seed %u\n", s.folds, s.seed);
  std::printf("%12s %12s %12s %16s %12s %12s\n", "C", "mean error", "spread", "mean Q_P", "iterations", "time [s]");
  std::size_t best = 0;
  double best_error = 0.0;
  bool any_unconverged = false;
  for (std::size_t g = 0; g < s.C_grid.size(); ++g) {
    const grid_row row = summarize(results, g);
    std::printf("%12g %11.4f%% %11.4f%% %16.6f %12llu %12.3f%s\n", s.C_grid[g], 100.0 * row.mean_error,
                100.0 * row.spread, row.mean_Q_P, static_cast<unsigned long long>(row.iterations), row.time,
                row.converged ? "" : " *");
    any_unconverged = any_unconverged || !row.converged;
    if (g == 0 || row.mean_error < best_error) {
      best = g;
      best_error = row.mean_error;
    }
  }
  if (any_unconverged) std::printf("* a fold filled its cutting-plane buffer at this C (Has not converged!)\n");
  std::printf(msg_best, s.C_grid[best], 100.0 * best_error);
  return best;
}

// The hint on scaling, once for all the trainings of the folds: from the first whose statistics call for it.
void print_scaling_hint(const cv_results& results) {
  for (const auto& fold : results) {
    for (const run_result& r : fold) {
      if (trainer_cli::scaling_hint_reason(r.stats) == nullptr) continue;
      trainer_cli::print_scaling_hint(r.stats);
      return;
    }
  }
}

// ---- The steps of main ----------------------------------------------------------------------------------

// The statistics of the file loaded into `state`.
void print_input_statistics(const training_state& state, std::uint32_t classes) {
  std::printf("Input file statistics:\n   # of examples  : %u\n", mxGetN(state.data_X));
  if (classes != 0) std::printf("   # of classes   : %u\n", classes);
  std::printf("   dimensionality : %u\n", state.nDim);
  trainer_cli::print_density_line(state);
}

// Loads the file and decides the problem from its labels; false after a message.
bool load_data(const trainer_cli::settings& s, trainer_cli::run_files& files, cv_data& data) {
  training_state state;
  if (!trainer_cli::load_training_file(state, s.verbosity == 1, files, s.threads) ||
      !trainer_cli::take_data_size(state, s))
    return false;
  const bool binary = first_non_binary_label(state) == state.nData;
  const auto hint = [](double label) { return label == 0.0 ? hint_label_0 : nullptr; };
  if (!binary && !trainer_cli::labels_valid(state, first_invalid_class_label(state), msg_bad_label, hint, files))
    return false;
  if (!binary && s.X0 != 0.0) return trainer_cli::reject(msg_bias_multiclass);
  data.nDim = state.nDim;
  data.nY = binary ? 0 : largest_class_label(state);
  if (s.verbosity == 1) print_input_statistics(state, data.nY);
  data.labels.assign(state.data_y, state.data_y + state.nData);
  // The binary labels go into the columns once, for every fold and the final model alike.
  if (binary) fold_labels_into_data(state);
  data.X.reset(state.data_X);
  state.data_X = nullptr;
  return true;
}

// Every label must reach every fold.
bool labels_fill_folds(const cv_data& data, const trainer_cli::settings& s) {
  for (const label_count& c : count_labels(data.labels)) {
    if (c.count < static_cast<std::uint32_t>(s.folds)) {
      std::fprintf(stderr, msg_few_examples, c.label, c.count, s.folds);
      return false;
    }
  }
  return true;
}

// The trainer's checks of the problem of all the data, once for the trainings of every fold (the
// sizes of a fold's buffers are those of the whole problem); false after the message.
bool problem_trains(cv_data& data, const trainer_cli::settings& s) {
  std::vector<std::uint32_t> all(data.labels.size());
  std::iota(all.begin(), all.end(), 0u);
  std::vector<double> labels;
  std::array<char, vesk::message_size> message{};
  if (vesk::check_training(problem_of(data, data.X.get(), all, s, labels), trainer_cli::training_parameters(s), message))
    return true;
  std::fprintf(stderr, "%s\n", message.data());
  return false;
}

void print_schedule(const fold_schedule& schedule, const trainer_cli::settings& s) {
  constexpr double MB = 1024.0 * 1024.0;
  if (schedule.at_once)
    std::printf("   schedule       : folds at once (%u), one thread each (about %.0f MB of %.0f MB available)\n",
                schedule.folds_at_once, schedule.needed / MB, schedule.available / MB);
  else
    std::printf("   schedule       : one fold at a time on %d threads (%u at once would need about %.0f MB of %.0f"
                " MB available)\n",
                s.threads, schedule.folds_at_once, schedule.needed / MB, schedule.available / MB);
}

void print_settings(const cv_data& data, const trainer_cli::settings& s, const fold_schedule& schedule,
                    const std::vector<std::uint32_t>& fold_of) {
  std::printf("Setting:\n   problem        : %s\n   C              :", data.multiclass() ? "multi-class" : "binary");
  for (double C : s.C_grid) std::printf(" %g", C);
  std::printf("\n   folds          : %d (seed %u)\n", s.folds, s.seed);
  if (!data.multiclass()) std::printf("   bias           : %.0f\n", s.X0);
  std::printf("   solver         : %d\n   cache size     : %u\n   # of threads   : %d\n", s.Method, s.BufSize,
              s.threads);
  print_schedule(schedule, s);
  trainer_cli::print_stopping_parameters(s);
  const std::vector<label_count> labels = count_labels(data.labels);
  std::printf("Validation examples of each fold (per label:");
  for (const label_count& c : labels) std::printf(" %g", c.label);
  std::printf("):\n");
  for (std::uint32_t f = 0; f < static_cast<std::uint32_t>(s.folds); ++f) {
    std::printf("   fold %u:", f + 1);
    for (const label_count& c : labels) {
      std::uint32_t n = 0;
      for (std::uint32_t i = 0; i < fold_of.size(); ++i) n += fold_of[i] == f && data.labels[i] == c.label ? 1 : 0;
      std::printf(" %u", n);
    }
    std::printf("\n");
  }
}

// Trains on all the data (the loaded matrix itself, on the worker pool) along the grid up to the
// best C and writes the model file.
bool train_final_model(cv_data& data, const trainer_cli::settings& s, std::size_t best, const std::string& model_file) {
  std::vector<std::uint32_t> all(data.labels.size());
  std::iota(all.begin(), all.end(), 0u);
  std::vector<double> labels;
  const vesk::training_problem problem = problem_of(data, data.X.get(), all, s, labels);
  const std::span<const double> path(s.C_grid.data(), best + 1);
  vesk::training_result last;
  const bool ok = walk_grid(problem, data, path, {}, s, true, "all data",
                            [&](std::size_t g, const run_result& r, vesk::training_result& rule) {
                              if (s.verbosity == 1)
                                std::printf(msg_final_progress, path[g], r.stats.nIter, r.added_cuts, r.stats.Q_P,
                                            r.stats.Q_D, r.stats.vesk_time);
                              last = std::move(rule);
                            });
  if (!ok) return false;
  if (!trainer_cli::save_model(model_file.c_str(), [&](std::FILE* file) {
        return data.multiclass()
                   ? vesk::write_multiclass_model(last.W.get(), data.nDim, data.nY, file)
                   : vesk::write_binary_model(std::span<const double>(last.W.get(), data.nDim), last.bias, file);
      }))
    return false;
  if (s.verbosity == 1) std::printf(trainer_cli::msg_model_saved, model_file.c_str());
  return true;
}

int run(int argc, char** argv) {
  trainer_cli::settings s;
  trainer_cli::run_files files;
  if (const int status = read_command_line(argc, argv, s, files); status >= 0) return status;
  cv_data data;
  if (!load_data(s, files, data)) return 1;
  if (!labels_fill_folds(data, s) || !problem_trains(data, s)) return 1;
  const std::vector<std::uint32_t> fold_of =
      assign_folds(data.labels, static_cast<std::uint32_t>(s.folds), s.seed);
  const fold_schedule schedule = choose_schedule(data, s);
  if (s.verbosity == 1) {
    print_settings(data, s, schedule, fold_of);
    std::printf("%s", trainer_cli::msg_starting);
  }
  cv_results results;
  if (!cross_validate(data, s, schedule, fold_of, results)) return 1;
  const std::size_t best = print_table(results, s);
  print_scaling_hint(results);
  if (files.model_file.empty()) return 0;
  return train_final_model(data, s, best, files.model_file) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  trainer_cli::map_large_blocks_afresh();
  return run(argc, argv);
}
