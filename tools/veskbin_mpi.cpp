// veskbin-mpi: veskbin over several processes (ranks) started by mpirun. Every rank reads its own
// part of the one training file (a range of its text, in whole lines), keeps only its examples and
// hands them to the library's trainer with the ranks' exchange over MPI (lib/trainer.h): every rank
// runs the same solver on the same QP, the solver's sums over the examples and the new cut added
// over the ranks in rank order, each rank keeping one block of the components of every sparse cut
// (lib/rank_callbacks.h). This program holds the MPI exchange, the loading of the parts, the checks
// with the file's line numbers and the held standard error. Rank 0 prints and writes the model file.
//
//   mpirun -np R veskbin-mpi [options] example_file model_file
//
// A failure on any rank ends every rank with exit status 1 and that rank's message: each rank
// keeps what it writes to standard error until the ranks agree that every step so far succeeded
// (then the ranks pass it on in rank order), or else only the first rank that failed passes its
// own on. Standard output is rank 0's alone.
#include <mpi.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <optional>
#include <string>
#include <utility>

#include "binary_trainer.h"
#include "data_callbacks.h"
#include "libvesk.h"
#include "model_writer.h"
#include "rank_callbacks.h"
#include "svmlight_loader.h"
#include "trainer.h"
#include "trainer_frame.h"
#include "training_report.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_version.h"

namespace {

using namespace binary_trainer;

// ---- Messages (veskbin's, and these) -------------------------------------------------------------------
constexpr const char* msg_usage = "   usage: mpirun -np R veskbin-mpi [options] example_file model_file\n";
constexpr const char* msg_not_shareable =
    "Input file %s: the processes cannot share standard input or a pipe; save the data to a file first.\n";
constexpr const char* msg_no_exchange = "Not enough memory for the buffers of the exchange between the processes.\n";
constexpr const char* msg_too_many_examples = "Too many examples: %llu (at most 4294967295).\n";
constexpr const char* msg_traffic =
    "Traffic: %u ranks, %u iterations, %.0f bytes sent per iteration by all ranks (%.0f by rank 0)\n";

void print_usage() {
  std::printf(
      "VESKBIN-MPI: Learning binary linear SVM classifier by the VESK method on several processes.\n"
      "\n"
      " Trains binary linear SVM classifier from examples; every process reads its share of the file.\n"
      " Version " VESK_VERSION "\n"
      "\n"
      "%s"
      "\n"
      "Arguments:\n"
      "         example_file    file with training examples stored in SVM^light format (a regular\n"
      "                         file that every process can read)\n"
      "         model_file      file to store the learned linear rule f(x)=w'*x+w0; it holds d+1\n"
      "                         lines: the coordinates of w and then w0 (- writes standard output,\n"
      "                         and the messages go to standard error)\n",
      msg_usage);
  trainer_cli::print_usage_general_options();
  print_usage_options("         -p int          number of threads in each process (default 1)\n");
  trainer_cli::print_usage_stopping_conditions();
}

constexpr trainer_cli::program veskbin_mpi = {"veskbin-mpi", option_letters, print_usage};

// ---- The exchange between the ranks ------------------------------------------------------------------

// The collective steps of the ranks over MPI_COMM_WORLD, with the bytes this rank has sent. Sums are
// added in rank order on every rank, so that every rank holds the same bits whatever order MPI's
// own reductions would take.
class rank_exchange {
 public:
  rank_exchange() {
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    rank_ = static_cast<std::uint32_t>(rank);
    ranks_ = static_cast<std::uint32_t>(size);
    counts_ = vesk_platform::zeroed_array<int>(ranks_);
    offsets_ = vesk_platform::zeroed_array<int>(ranks_);
  }
  std::uint32_t rank() const { return rank_; }
  std::uint32_t ranks() const { return ranks_; }
  double bytes_sent() const { return bytes_sent_; }
  vesk_rank_level level() {
    return {rank_, ranks_, &sum_callback, &gather_callback, this, &sum_block_callback, &share_blocks_callback};
  }

  // values <- their sum over the ranks in rank order. When all ranks' vectors together are short
  // they are gathered whole on every rank; otherwise (a cut, the line search's intervals on many
  // ranks) the vector is summed block by block, block b on rank b, and the sums shared, so that every
  // rank sends and receives about twice its length whatever the number of ranks. Either way every
  // entry is the same sum in rank order.
  void sum(double* values, std::uint32_t n) {
    if (ranks_ == 1 || n == 0 || sum_whole(values, n)) return;
    sum_own_block(values, n);
    share_blocks(values, n);
  }
  // values[own block] <- their sum over the ranks in rank order, as sum() forms it; the other
  // entries <- 0 (for vectors of which every rank keeps only its block, rank_block of the library).
  void sum_block(double* values, std::uint32_t n) {
    if (ranks_ == 1 || n == 0) return;
    if (!sum_whole(values, n)) sum_own_block(values, n);
    const index_range own = rank_block(n, rank_, ranks_);
    std::fill(values, values + own.first, 0.0);
    std::fill(values + own.last, values + n, 0.0);
  }

  // values <- every rank's own block of them.
  void share_blocks(double* values, std::uint32_t n) {
    if (ranks_ == 1) return;
    for (std::uint32_t b = 0; b < ranks_; ++b) {
      offsets_[b] = static_cast<int>(block_start(n, b));
      counts_[b] = static_cast<int>(block_start(n, b + 1) - block_start(n, b));
    }
    MPI_Allgatherv(MPI_IN_PLACE, 0, MPI_DOUBLE, values, counts_.get(), offsets_.get(), MPI_DOUBLE, MPI_COMM_WORLD);
    bytes_sent_ += 8.0 * counts_[rank_] * (ranks_ - 1);
  }

  // all <- the values of every rank, rank after rank; returns their count.
  std::uint32_t gather(const double* values, std::uint32_t n, double* all) {
    int count = static_cast<int>(n);
    MPI_Allgather(&count, 1, MPI_INT, counts_.get(), 1, MPI_INT, MPI_COMM_WORLD);
    std::uint32_t total = 0;
    for (std::uint32_t q = 0; q < ranks_; ++q) {
      offsets_[q] = static_cast<int>(total);
      total += static_cast<std::uint32_t>(counts_[q]);
    }
    MPI_Allgatherv(values, count, MPI_DOUBLE, all, counts_.get(), offsets_.get(), MPI_DOUBLE, MPI_COMM_WORLD);
    bytes_sent_ += (4.0 + 8.0 * n) * (ranks_ - 1);
    return total;
  }

  // Whether every rank succeeded.
  bool all(bool ok) {
    double failed = ok ? 0.0 : 1.0;
    sum(&failed, 1);
    return failed == 0.0;
  }

 private:
  // Up to this many values of all ranks together a sum gathers whole vectors.
  static constexpr std::uint64_t short_sum = 4096;

  // A short sum: every rank's whole vector gathered and added up in rank order; false (nothing done)
  // for a long one.
  bool sum_whole(double* values, std::uint32_t n) {
    if (std::uint64_t{n} * ranks_ > short_sum) return false;
    double* all = scratch(std::size_t{n} * ranks_);
    MPI_Allgather(values, static_cast<int>(n), MPI_DOUBLE, all, static_cast<int>(n), MPI_DOUBLE, MPI_COMM_WORLD);
    bytes_sent_ += 8.0 * n * (ranks_ - 1);
    add_in_rank_order(values, all, n, n);
    return true;
  }
  // A long sum, block by block: block b of every rank's vector goes to rank b, which adds them up in
  // rank order into values[own_block(n)]; every rank sends and receives about its length.
  void sum_own_block(double* values, std::uint32_t n) {
    for (std::uint32_t b = 0; b < ranks_; ++b) {
      offsets_[b] = static_cast<int>(block_start(n, b));
      counts_[b] = static_cast<int>(block_start(n, b + 1) - block_start(n, b));
    }
    const block own{block_start(n, rank_), block_start(n, rank_ + 1) - block_start(n, rank_)};
    double* parts = scratch(std::size_t{own.size()} * ranks_ + 1);
    // Rank q's part of block rank_ arrives at parts[q * own.size()].
    vesk_platform::zeroed_array<int> recv_counts(ranks_);
    vesk_platform::zeroed_array<int> recv_offsets(ranks_);
    if (!recv_counts || !recv_offsets) fail_exchange();
    for (std::uint32_t q = 0; q < ranks_; ++q) {
      recv_counts[q] = static_cast<int>(own.size());
      recv_offsets[q] = static_cast<int>(q * own.size());
    }
    MPI_Alltoallv(values, counts_.get(), offsets_.get(), MPI_DOUBLE, parts, recv_counts.get(), recv_offsets.get(),
                  MPI_DOUBLE, MPI_COMM_WORLD);
    add_in_rank_order(values + own.first, parts, own.size(), own.size());
    bytes_sent_ += 8.0 * (n - own.size());
  }

  // Block b of a long sum: entries b*n/R .. (b+1)*n/R - 1.
  struct block {
    std::uint32_t first;
    std::uint32_t count;
    std::uint32_t size() const { return count; }
  };
  std::uint32_t block_start(std::uint32_t n, std::uint32_t b) const { return rank_block(n, b, ranks_).first; }

  static void sum_callback(double* values, std::uint32_t n, void* context) {
    static_cast<rank_exchange*>(context)->sum(values, n);
  }
  static void sum_block_callback(double* values, std::uint32_t n, void* context) {
    static_cast<rank_exchange*>(context)->sum_block(values, n);
  }
  static void share_blocks_callback(double* values, std::uint32_t n, void* context) {
    static_cast<rank_exchange*>(context)->share_blocks(values, n);
  }
  static std::uint32_t gather_callback(const double* values, std::uint32_t n, double* all, void* context) {
    return static_cast<rank_exchange*>(context)->gather(values, n, all);
  }
  // target[k] <- parts[k] + parts[stride + k] + ... over the ranks' parts in rank order.
  void add_in_rank_order(double* target, const double* parts, std::uint32_t n, std::uint32_t stride) const {
    for (std::uint32_t k = 0; k < n; ++k) {
      double total = parts[k];
      for (std::uint32_t q = 1; q < ranks_; ++q) total += parts[std::size_t{q} * stride + k];
      target[k] = total;
    }
  }
  // The exchange cannot go on without its buffers, and the other ranks wait in it: end them all.
  [[noreturn]] static void fail_exchange() {
    std::fputs(msg_no_exchange, stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
    std::abort();
  }
  double* scratch(std::size_t count) {
    if (count > scratch_size_) {
      scratch_ = vesk_platform::zeroed_array<double>(count);
      scratch_size_ = count;
      if (!scratch_) fail_exchange();
    }
    return scratch_.get();
  }

  std::uint32_t rank_ = 0;
  std::uint32_t ranks_ = 1;
  double bytes_sent_ = 0.0;
  vesk_platform::zeroed_array<int> counts_{1};
  vesk_platform::zeroed_array<int> offsets_{1};
  vesk_platform::zeroed_array<double> scratch_{1};
  std::size_t scratch_size_ = 0;
};

// ---- Standard error held back until the ranks agree ----------------------------------------------

// Each rank writes standard error to a temporary file; agree() decides what reaches the real one.
class held_errors {
 public:
  explicit held_errors(rank_exchange& exchange) : exchange_(exchange) {
    held_ = std::tmpfile();
    real_ = dup(STDERR_FILENO);
    if (held_ != nullptr && real_ >= 0) dup2(fileno(held_), STDERR_FILENO);
  }
  ~held_errors() {
    pass_on();
    if (real_ >= 0) {
      dup2(real_, STDERR_FILENO);
      close(real_);
    }
    if (held_ != nullptr) std::fclose(held_);
  }
  held_errors(const held_errors&) = delete;
  held_errors& operator=(const held_errors&) = delete;

  // Whether every rank's step succeeded. When all did, the ranks pass on what they held in rank
  // order; otherwise the first rank whose own step failed passes on its text, and the others drop
  // theirs. A rank that failed only because another did (agree_failed_elsewhere) is not blamed.
  bool agree(bool ok) {
    const std::uint32_t R = exchange_.ranks();
    // Each rank's state at its own place; the sum over the ranks puts them all everywhere.
    vesk_platform::zeroed_array<double> spread(R);
    if (!spread) return fail_now();
    spread[exchange_.rank()] = ok ? 0.0 : (failed_elsewhere_ ? 2.0 : 1.0);
    exchange_.sum(spread.get(), R);
    std::uint32_t blamed = R;
    bool any_failed = false;
    for (std::uint32_t q = 0; q < R; ++q) {
      any_failed = any_failed || spread[q] != 0.0;
      if (blamed == R && spread[q] == 1.0) blamed = q;
    }
    if (!any_failed) {
      for (std::uint32_t q = 0; q < R; ++q) {
        if (q == exchange_.rank()) pass_on();
        MPI_Barrier(MPI_COMM_WORLD);
      }
      return true;
    }
    if (blamed == exchange_.rank()) pass_on();
    drop();
    return false;
  }
  // For a collective inside a step (the loader's agreement): this rank is fine, another is not.
  void note_failure_elsewhere() { failed_elsewhere_ = true; }

 private:
  bool fail_now() {
    MPI_Abort(MPI_COMM_WORLD, 1);
    return false;
  }
  void pass_on() {
    if (held_ == nullptr || real_ < 0) return;
    std::fflush(stderr);
    const off_t end = lseek(fileno(held_), 0, SEEK_CUR);
    char block[4096];
    for (off_t at = 0; at < end;) {
      const ssize_t got = pread(fileno(held_), block, sizeof block, at);
      if (got <= 0) break;
      for (ssize_t put = 0; put < got;) {
        const ssize_t w = write(real_, block + put, static_cast<std::size_t>(got - put));
        if (w <= 0) break;
        put += w;
      }
      at += got;
    }
    drop();
  }
  void drop() {
    if (held_ == nullptr) return;
    std::fflush(stderr);
    if (ftruncate(fileno(held_), 0) == 0) lseek(fileno(held_), 0, SEEK_SET);
  }

  rank_exchange& exchange_;
  std::FILE* held_ = nullptr;
  int real_ = -1;
  bool failed_elsewhere_ = false;
};

// ---- This rank's part of the file ----------------------------------------------------------------------

// What the ranks learn about the parts of the file while loading.
struct file_parts {
  rank_exchange& exchange;
  held_errors& errors;
  std::uint64_t first_line = 1;  // this rank's first line in the whole file
  std::uint64_t N = 0;           // lines of the whole file
};

// Whether the ranks can share the training file: standard input and a pipe reach one process only.
// False after the message.
bool input_shareable(const char* fname) {
  struct stat st{};
  const bool one_reader =
      std::strcmp(fname, "-") == 0 || (stat(fname, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)));
  if (!one_reader) return true;
  std::fprintf(stderr, msg_not_shareable, fname);
  return false;
}

// The bytes of rank r of R: the lines that start from r/R of the file's text on, up to the next
// rank's. A compressed file is cut by its decompressed text, so that every rank holds about as many
// examples as from the plain file (its compressed size would leave most of them to the last rank).
// A plain file that cannot be read keeps the whole file as the part, so that the loader reports it
// with veskbin's messages (the measure of a compressed file's text reports its own failure).
bool rank_bytes(const char* fname, std::uint32_t r, std::uint32_t R, file_part& part) {
  if (line_part(fname, file_part{}, r, R, part)) return true;
  part = file_part{};
  return input_format_of(fname) == input_format::plain;
}

// The loader's agreement between its passes: sizes of all parts, every rank's line offset.
bool agree_on_sizes(bool ok, const svmlight_sizes& own, svmlight_sizes& whole, svmlight_sizes& layout, void* context) {
  auto& parts = *static_cast<file_parts*>(context);
  rank_exchange& ex = parts.exchange;
  const std::uint32_t R = ex.ranks();
  vesk_platform::zeroed_array<double> table(std::size_t{4} * R);
  if (!table) ok = false;
  double* mine = table ? table.get() + std::size_t{4} * ex.rank() : nullptr;
  if (mine != nullptr) {
    mine[0] = ok ? 0.0 : 1.0;
    mine[1] = static_cast<double>(own.N);
    mine[2] = static_cast<double>(own.nDim);
    mine[3] = static_cast<double>(own.nnz);
  }
  // A missing table leaves this rank unable to take part: end every rank.
  if (!table) MPI_Abort(MPI_COMM_WORLD, 1);
  ex.sum(table.get(), 4 * R);
  bool all_ok = true;
  whole = {};
  layout = {};
  for (std::uint32_t q = 0; q < R; ++q) {
    const double* row = table.get() + std::size_t{4} * q;
    all_ok = all_ok && row[0] == 0.0;
    if (q < ex.rank()) parts.first_line += static_cast<std::uint64_t>(row[1]);
    whole.N += static_cast<std::uint64_t>(row[1]);
    whole.nDim = std::max(whole.nDim, static_cast<std::uint32_t>(row[2]));
    whole.nnz += static_cast<std::uint64_t>(row[3]);
    layout.N = std::max(layout.N, static_cast<std::uint64_t>(row[1]));
    layout.nnz = std::max(layout.nnz, static_cast<std::uint64_t>(row[3]));
  }
  layout.nDim = whole.nDim;
  parts.N = whole.N;
  if (ok && !all_ok) parts.errors.note_failure_elsewhere();
  return all_ok;
}

// ---- Steps -------------------------------------------------------------------------------------------

// The examples this rank uses of -n (counted from the start of the file) and of the whole file's N;
// false after veskbin's messages, the same on every rank.
bool take_rank_data_size(training_state& state, const trainer_cli::settings& s, const file_parts& parts) {
  state.nDim = mxGetM(state.data_X);
  const std::uint64_t local = mxGetN(state.data_X);
  const std::uint64_t before = parts.first_line - 1;
  if (parts.N > largest_32bit_count) {
    std::fprintf(stderr, msg_too_many_examples, static_cast<unsigned long long>(parts.N));
    return false;
  }
  if (s.n_examples == -1) {
    state.nData = static_cast<std::uint32_t>(local);
    return parts.N > 0 ? true : trainer_cli::reject(trainer_cli::msg_no_examples);
  }
  const auto n = static_cast<std::uint64_t>(static_cast<std::uint32_t>(s.n_examples));
  if (n == 0 || n > parts.N) {
    std::fprintf(stderr, trainer_cli::msg_n_examples_in_file, static_cast<std::uint32_t>(parts.N));
    std::fputs(trainer_cli::msg_n_too_large, stderr);
    return false;
  }
  state.nData = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(n, before, before + local) - before);
  return true;
}

// The run after the command line, every step agreed between the ranks.
int train(const trainer_cli::settings& s, trainer_cli::run_files& files, double start_time, training_state& state,
          rank_exchange& exchange, held_errors& errors) {
  const bool verbose = s.verbosity == 1 && exchange.rank() == 0;
  regconsts constants;
  if (!errors.agree(load_constants(s, verbose ? s.verbosity : 0, constants))) return 1;

  if (verbose) std::printf(trainer_cli::msg_input_file, files.example_file.c_str());
  if (!errors.agree(input_shareable(files.example_file.c_str()))) return 1;
  file_parts parts{exchange, errors};
  svmlight_part part{{}, agree_on_sizes, &parts};
  const double load_start = get_time();
  if (!errors.agree(rank_bytes(files.example_file.c_str(), exchange.rank(), exchange.ranks(), part.bytes))) return 1;
  const bool loaded = load_svmlight_part(state, files.example_file.c_str(), part, verbose ? 1 : 0,
                                         static_cast<std::uint32_t>(s.threads)) == 0;
  files.load_time = get_time() - load_start;
  if (!errors.agree(loaded)) return 1;

  if (!errors.agree(take_rank_data_size(state, s, parts))) return 1;
  if (!errors.agree(labels_valid(state, files, parts.first_line))) return 1;
  std::array<double, 1> used{static_cast<double>(state.nData)};
  exchange.sum(used.data(), 1);
  const auto nData = static_cast<std::uint32_t>(used[0]);
  std::array<double, 1> nnz{mxIsSparse(state.data_X) ? static_cast<double>(mxGetNZMAX(state.data_X)) : 0.0};
  exchange.sum(nnz.data(), 1);
  if (verbose) print_settings(state, s, constants, {parts.N, static_cast<std::uint64_t>(nnz[0]), nData});
  const bool enough_constants = !constants.loaded || constants.count >= nData;
  if (!enough_constants) std::fprintf(stderr, msg_few_regconsts, constants.count, nData);
  if (!errors.agree(enough_constants)) return 1;

  // The library's trainer over the ranks: this rank's examples with their constants, the threads
  // inside the rank (as in veskbin, data too small for more than one slice trains on one thread),
  // every refusal agreed on. Rank 0 alone prints.
  const vesk::training_problem problem{state.data_X, state.data_y, state.nData, 0,
                                       constants.loaded ? constants.values + (parts.first_line - 1) : nullptr, s.X0};
  const vesk_rank_level level = exchange.level();
  vesk::training_parameters parameters = trainer_cli::training_parameters(s);
  if (!verbose) parameters.verbosity = 0;
  parameters.ranks = &level;
  // Test seam: a rank started with VESKBIN_MPI_SLOT_FAILURE=n fails its store of a cut after n
  // successful slot allocations, so that a test can make one rank's block of a cut fail.
  if (const char* armed = std::getenv("VESKBIN_MPI_SLOT_FAILURE"); armed != nullptr)
    inject_slot_allocation_failure(std::atoi(armed));
  const vesk::training_result result = vesk::train_classifier(problem, parameters);
  if (result.failed_elsewhere) errors.note_failure_elsewhere();
  else if (result.refused()) trainer_cli::print_refusal(result);
  if (!errors.agree(!result.refused())) return 1;
  const vesk_stats& stats = result.stats;
  if (std::getenv("VESKBIN_MPI_TRAFFIC") != nullptr) {
    std::array<double, 1> bytes{exchange.bytes_sent()};
    const double own = bytes[0];
    exchange.sum(bytes.data(), 1);
    if (exchange.rank() == 0)
      std::fprintf(stderr, msg_traffic, exchange.ranks(), stats.nIter,
                   stats.nIter > 0 ? bytes[0] / stats.nIter : 0.0, stats.nIter > 0 ? own / stats.nIter : 0.0);
  }

  // Rank 0 reports on all examples and writes the model; every rank ends with its status.
  int status = 0;
  if (exchange.rank() == 0) {
    state.nData = nData;
    status = trainer_cli::report_and_save(state, stats, s, files, start_time, [&](std::FILE* file) {
      return vesk::write_binary_model(std::span<const double>(result.W.get(), state.nDim), result.bias, file);
    });
  }
  std::array<double, 1> shared_status{static_cast<double>(status)};
  exchange.sum(shared_status.data(), 1);
  errors.agree(true);
  return shared_status[0] == 0.0 ? 0 : 1;
}

}  // namespace

// The model file "-" is rank 0's standard output: its messages move to the real standard error
// before the ranks hold theirs back, so that its progress lines still show as they come.
bool model_to_standard_output(int argc, char** argv, const rank_exchange& exchange) {
  return exchange.rank() != 0 || argc < 3 || !trainer_cli::is_standard_output(argv[argc - 1]) ||
         trainer_cli::keep_standard_output();
}

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  int status = 1;
  {
    rank_exchange exchange;
    if (exchange.rank() != 0 && std::freopen("/dev/null", "w", stdout) == nullptr) MPI_Abort(MPI_COMM_WORLD, 1);
    const bool kept = model_to_standard_output(argc, argv, exchange);
    held_errors errors(exchange);
    const double start_time = get_time();
    vesk_set_print_function(trainer_cli::print_to_standard_streams);
    training_state state;
    trainer_cli::settings s;
    trainer_cli::run_files files;
    // Rank 0 writes the model, so it alone checks the model file; all ranks agree on the outcome.
    const int cli = kept ? trainer_cli::start_run(argc, argv, veskbin_mpi, s, files, exchange.rank() == 0) : 1;
    if (!errors.agree(cli != 1))
      status = 1;
    else if (cli == 0)
      status = 0;
    else
      status = train(s, files, start_time, state, exchange, errors);
  }
  MPI_Finalize();
  return status;
}
