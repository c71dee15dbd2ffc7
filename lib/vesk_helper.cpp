#include "vesk_helper.h"

#include <sys/time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "features_double.h"
#include "lib_svmlight_format.h"

// ---- Training state -----------------------------------------------------------------------------

mxArray* data_X = nullptr;
double* data_y = nullptr;
std::uint32_t nData = 0;
std::uint32_t nDim = 0;
std::uint32_t nY = 0;
double* W = nullptr;
double* oldW = nullptr;
double W0 = 0.0;
double oldW0 = 0.0;
double X0 = 0.0;
double* A0 = nullptr;
sparse_cut_buffer sparse_A = {nullptr, nullptr, nullptr};
double* full_A = nullptr;
double* new_a = nullptr;

void reset_training_state() {
  data_X = nullptr;
  data_y = nullptr;
  nData = nDim = nY = 0;
  W = oldW = nullptr;
  W0 = oldW0 = X0 = 0.0;
  A0 = nullptr;
  sparse_A = {nullptr, nullptr, nullptr};
  full_A = nullptr;
  new_a = nullptr;
}

namespace {
template <typename T>
void free_slots(T** slots, std::uint32_t BufSize) {
  if (slots == nullptr) return;
  for (std::uint32_t k = 0; k < BufSize; ++k) vesk_platform::free(slots[k]);
  vesk_platform::free(slots);
}
}  // namespace

void release_training_state(std::uint32_t BufSize) {
  mxDestroyArray(data_X);
  for (double* buffer : {data_y, W, oldW, A0, new_a, full_A}) vesk_platform::free(buffer);
  vesk_platform::free(sparse_A.cut_nnz);
  free_slots(sparse_A.cut_indices, BufSize);
  free_slots(sparse_A.cut_values, BufSize);
  reset_training_state();
}

// ---- Sparse column kernels --------------------------------------------------------------------------

namespace {
// Stored entries of column j: positions jc[j] .. jc[j+1]-1 of ir and pr.
struct sparse_column {
  const mwIndex* rows;
  double* values;
  std::size_t count;
};

inline sparse_column column_of(const mxArray* A, std::uint32_t j) {
  const mwIndex* jc = mxGetJc(A);
  const std::size_t begin = static_cast<std::size_t>(jc[j]);
  const std::size_t end = static_cast<std::size_t>(jc[j + 1]);
  return {mxGetIr(A) + begin, mxGetPr(A) + begin, end - begin};
}

inline std::uint32_t row_of(const sparse_column& col, std::size_t p) { return static_cast<std::uint32_t>(col.rows[p]); }
}  // namespace

void mul_sparse_col(mxArray* A, std::uint32_t j, double x) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) col.values[p] *= x;
}

void add_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] += col.values[p];
}

void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  for (std::size_t p = 0; p < col.count; ++p) v[row_of(col, p)] -= col.values[p];
}

double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j) {
  const sparse_column col = column_of(A, j);
  double sum = 0.0;
  for (std::size_t p = 0; p < col.count; ++p) sum += v[row_of(col, p)] * col.values[p];
  return sum;
}

// The columns first .. last-1 are stored back to back, so the entry prefetch_distance positions
// ahead is read wherever it lies, across column ends.
void dp_sparse_cols(double* out, const double* v, const mxArray* A, std::uint32_t first, std::uint32_t last) {
  const mwIndex* jc = mxGetJc(A);
  const mwIndex* ir = mxGetIr(A);
  const double* pr = mxGetPr(A);
  const auto end = static_cast<std::size_t>(jc[last]);
  for (std::uint32_t j = first; j < last; ++j) {
    double sum = 0.0;
    for (auto p = static_cast<std::size_t>(jc[j]); p < static_cast<std::size_t>(jc[j + 1]); ++p) {
      if (p + prefetch_distance < end) __builtin_prefetch(v + static_cast<std::uint32_t>(ir[p + prefetch_distance]));
      sum += v[static_cast<std::uint32_t>(ir[p])] * pr[p];
    }
    out[j] = sum;
  }
}

// The listed columns lie anywhere, so the targets of a column are prefetched two columns before it
// is added (its first prefetch_distance entries, enough for typical examples).
void add_sparse_cols(double* v, const mxArray* A, const std::uint32_t* cols, std::uint32_t count) {
  constexpr std::uint32_t columns_ahead = 2;
  for (std::uint32_t q = 0; q < count; ++q) {
    if (q + columns_ahead < count) {
      const sparse_column next = column_of(A, cols[q + columns_ahead]);
      const std::size_t n = std::min(next.count, prefetch_distance);
      for (std::size_t p = 0; p < n; ++p) __builtin_prefetch(v + row_of(next, p), 1);
    }
    add_sparse_col(v, A, cols[q]);
  }
}

// ---- Clock and progress -------------------------------------------------------------------------------

double get_time() {
  timeval tv{};
  if (gettimeofday(&tv, nullptr) != 0) return 0.0;
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1'000'000.0;
}

void vesk_print(vesk_stats stats) {
  vesk_printf("%4d: tim=%f, Q_P=%f, Q_D=%f, Q_P-Q_D=%f, 1-Q_D/Q_P=%f, nza=%4d, err=%.2f%%, qpf=%d\n",
              static_cast<int>(stats.nIter), stats.vesk_time, stats.Q_P, stats.Q_D, stats.Q_P - stats.Q_D,
              (stats.Q_P - stats.Q_D) / std::fabs(stats.Q_P), static_cast<int>(stats.nNonzeroAlpha),
              static_cast<double>(stats.nTrnErrors) * 100.0 / static_cast<double>(nData),
              static_cast<int>(stats.qp_flag));
}

void vesk_print_null(vesk_stats /*stats*/) {}

// ---- Binary weight callbacks and the sort -------------------------------------------------------------

namespace {
// L below is the length of W: nDim (binary) or nDim*nY (multi-class).
void save_and_clear_W(std::size_t L) {
  std::copy_n(W, L, oldW);
  std::fill_n(W, L, 0.0);
}

// W += alpha * cut k, entries in stored order.
void add_sparse_cut_to_W(std::uint32_t k, double alpha) {
  const std::uint32_t* indices = sparse_A.cut_indices[k];
  const double* values = sparse_A.cut_values[k];
  const std::uint32_t count = sparse_A.cut_nnz[k];
  for (std::uint32_t j = 0; j < count; ++j) {
    if (j + prefetch_distance < count) __builtin_prefetch(W + indices[j + prefetch_distance], 1);
    W[indices[j]] += alpha * values[j];
  }
}

void add_dense_cut_to_W(std::uint32_t k, double alpha, std::size_t L) {
  const double* cut = full_A + static_cast<std::size_t>(k) * L;
  for (std::size_t i = 0; i < L; ++i) W[i] += alpha * cut[i];
}

// Cuts whose multiplier is not positive contribute nothing, so assembly costs only the active cuts.
template <typename AddCut>
void add_active_cuts(const double* alpha, std::uint32_t nCuts, AddCut add_cut) {
  for (std::uint32_t k = 0; k < nCuts; ++k) {
    if (alpha[k] > 0.0) add_cut(k, alpha[k]);
  }
}

// ||W||^2 and <W, oldW> over the L entries in index order, on top of the bias terms.
void report_W_sums(double* W_sqnorm, double* W_dot_oldW, std::size_t L, double bias_sqnorm, double bias_dot) {
  double sqnorm = bias_sqnorm;
  double dot = bias_dot;
  for (std::size_t i = 0; i < L; ++i) {
    sqnorm += W[i] * W[i];
    dot += W[i] * oldW[i];
  }
  *W_sqnorm = sqnorm;
  *W_dot_oldW = dot;
}

// W = (1 - t)*oldW + t*W; returns bias_sqnorm plus the new squares in index order.
double interpolate_W(double t, std::size_t L, double bias_sqnorm) {
  double sqnorm = bias_sqnorm;
  for (std::size_t i = 0; i < L; ++i) {
    W[i] = oldW[i] * (1.0 - t) + W[i] * t;
    sqnorm += W[i] * W[i];
  }
  return sqnorm;
}

template <typename AddCut>
void assemble_binary_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                       AddCut add_cut) {
  save_and_clear_W(nDim);
  oldW0 = W0;
  W0 = 0.0;
  add_active_cuts(alpha, nCuts, [&](std::uint32_t k, double a) {
    add_cut(k, a);
    W0 += a * A0[k];
  });
  report_W_sums(W_sqnorm, W_dot_oldW, nDim, W0 * W0, W0 * oldW0);
}

std::size_t multiclass_length() { return static_cast<std::size_t>(nDim) * nY; }
}  // namespace

void sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                      void* /*user_data*/) {
  assemble_binary_W(W_sqnorm, W_dot_oldW, alpha, nCuts, add_sparse_cut_to_W);
}

void full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                    void* /*user_data*/) {
  assemble_binary_W(W_sqnorm, W_dot_oldW, alpha, nCuts,
                    [](std::uint32_t k, double a) { add_dense_cut_to_W(k, a, nDim); });
}

double update_W(double t, void* /*user_data*/) {
  W0 = oldW0 * (1.0 - t) + W0 * t;
  return interpolate_W(t, nDim, W0 * W0);
}

namespace {
constexpr std::uint32_t partition_block = 64;

struct partition_state {
  std::uint32_t i;
  std::uint32_t j;
  bool done;
};

// The exchanges of the scans below, found a block at a time without a branch per element: the k-th
// exchange always pairs the k-th element from the left that stops the left scan (not below the pivot)
// with the k-th from the right that stops the right scan (not above it), as long as the two have
// not met. The blocks never overlap, so every exchange made here is one the scans make, in the same
// order; the scans then go on from the state after the last of them (or from the start). Costly
// mispredicted branches per element are what this saves on large parts.
partition_state exchange_by_blocks(double* keys, double* payload, std::uint32_t n, double pivot) {
  constexpr std::uint32_t B = partition_block;
  std::uint8_t left[B];
  std::uint8_t right[B];
  std::uint32_t left_count = 0;
  std::uint32_t left_next = 0;
  std::uint32_t right_count = 0;
  std::uint32_t right_next = 0;
  std::uint32_t lb = 0;      // first position of the left block
  std::uint32_t rb = n - 1;  // last position of the right block
  partition_state state{0, n - 1, false};
  bool exchanged = false;
  std::uint32_t last_left = 0;
  std::uint32_t last_right = 0;
  while (rb + 1 - lb >= 2 * B) {
    if (left_count == 0) {
      left_next = 0;
      for (std::uint32_t t = 0; t < B; ++t) {
        left[left_count] = static_cast<std::uint8_t>(t);
        left_count += static_cast<std::uint32_t>(!(keys[lb + t] < pivot));
      }
    }
    if (right_count == 0) {
      right_next = 0;
      for (std::uint32_t t = 0; t < B; ++t) {
        right[right_count] = static_cast<std::uint8_t>(t);
        right_count += static_cast<std::uint32_t>(!(keys[rb - t] > pivot));
      }
    }
    const std::uint32_t pairs = std::min(left_count, right_count);
    for (std::uint32_t t = 0; t < pairs; ++t) {
      const std::uint32_t a = lb + left[left_next + t];
      const std::uint32_t b = rb - right[right_next + t];
      std::swap(keys[a], keys[b]);
      std::swap(payload[a], payload[b]);
    }
    if (pairs > 0) {
      exchanged = true;
      last_left = lb + left[left_next + pairs - 1];
      last_right = rb - right[right_next + pairs - 1];
    }
    left_count -= pairs;
    left_next += pairs;
    right_count -= pairs;
    right_next += pairs;
    if (left_count == 0) lb += B;
    if (right_count == 0) rb -= B;
  }
  if (exchanged) state = {last_left + 1, last_right - 1, last_right - 1 < last_left + 1};
  return state;
}
}  // namespace

void qsort_partition(double* keys, double* payload, std::uint32_t n, std::uint32_t* i_out, std::uint32_t* j_out) {
  // Both scans stop at the pivot element, and after an exchange at the exchanged elements, so they
  // never leave the range; an exchange always happens with j >= 1, so j cannot wrap.
  const double pivot = keys[n / 2];
  partition_state state{0, n - 1, false};
  if (n >= 4 * partition_block) state = exchange_by_blocks(keys, payload, n, pivot);
  std::uint32_t i = state.i;
  std::uint32_t j = state.j;
  for (bool done = state.done; !done;) {
    while (keys[i] < pivot) ++i;
    while (keys[j] > pivot) --j;
    if (j < i) break;
    std::swap(keys[i], keys[j]);
    std::swap(payload[i], payload[j]);
    ++i;
    --j;
    done = j < i;
  }
  *i_out = i;
  *j_out = j;
}

namespace {
constexpr std::uint32_t short_sort_size = 32;

// When the keys are all distinct (no two equal, no NaN), every correct sort gives the one ascending
// order with each payload beside its key, which is also what the partitioning gives; on a short
// array an insertion sort gets there much faster. It works on a copy, which stays strictly
// ascending: the first key that is not above the one it comes to rest behind (an equal key, whose
// order the partitioning decides, or a NaN) ends it at once with false and the arrays untouched.
bool sort_distinct_keys(double* keys, double* payload, std::uint32_t n) {
  double k[short_sort_size];
  double p[short_sort_size];
  for (std::uint32_t t = 0; t < n; ++t) {
    const double key = keys[t];
    std::uint32_t s = t;
    for (; s > 0 && key < k[s - 1]; --s) {
      k[s] = k[s - 1];
      p[s] = p[s - 1];
    }
    if (s > 0 && !(k[s - 1] < key)) return false;
    k[s] = key;
    p[s] = payload[t];
  }
  std::copy_n(k, n, keys);
  std::copy_n(p, n, payload);
  return true;
}
}  // namespace

int qsort_data(double* keys, double* payload, std::uint32_t n) {
  // The two parts are disjoint, so sorting them in either order gives the same array. Recursing
  // into the smaller one and looping on the larger keeps the depth below log2(n) on any input.
  while (n > 2) {
    if (n <= short_sort_size && sort_distinct_keys(keys, payload, n)) return 0;
    std::uint32_t i = 0;
    std::uint32_t j = 0;
    qsort_partition(keys, payload, n, &i, &j);
    const std::uint32_t left_size = j + 1;
    const std::uint32_t right_size = n - i;
    if (left_size < right_size) {
      qsort_data(keys, payload, left_size);
      keys += i;
      payload += i;
      n = right_size;
    } else {
      qsort_data(keys + i, payload + i, right_size);
      n = left_size;
    }
  }
  if (n == 2 && keys[0] > keys[1]) {
    std::swap(keys[0], keys[1]);
    std::swap(payload[0], payload[1]);
  }
  return 0;
}

// ---- Multi-class weight callbacks ---------------------------------------------------------------------

void msvm_sparse_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                           void* /*user_data*/) {
  save_and_clear_W(multiclass_length());
  add_active_cuts(alpha, nCuts, add_sparse_cut_to_W);
  report_W_sums(W_sqnorm, W_dot_oldW, multiclass_length(), 0.0, 0.0);
}

void msvm_full_compute_W(double* W_sqnorm, double* W_dot_oldW, const double* alpha, std::uint32_t nCuts,
                         void* /*user_data*/) {
  const std::size_t L = multiclass_length();
  save_and_clear_W(L);
  add_active_cuts(alpha, nCuts, [L](std::uint32_t k, double a) { add_dense_cut_to_W(k, a, L); });
  report_W_sums(W_sqnorm, W_dot_oldW, L, 0.0, 0.0);
}

double msvm_update_W(double t, void* /*user_data*/) { return interpolate_W(t, multiclass_length(), 0.0); }

// ---- Training-file loader ------------------------------------------------------------------------------

namespace {

// The loaders' own texts.
constexpr const char* msg_cannot_open = "Cannot open input file.\n";
constexpr const char* msg_no_line_buffer = "Not enough memmory to allocate line buffer.\n";
constexpr const char* msg_no_feat_idx = "Not enough memmory to allocate feat_idx.\n";
constexpr const char* msg_no_feat_val = "Not enough memmory to allocate feat_val.\n";
constexpr const char* msg_read_error = "Error while reading input file.\n";
constexpr const char* msg_parse_error = "Parsing error on line %ld .\n";
constexpr const char* msg_probably_defective = "Probably defective input file.\n";
constexpr const char* msg_defective = "Defective input file.\n";
constexpr const char* msg_changed_line = "Input file changed between the two passes (line %ld).\n";
constexpr const char* msg_changed_lines = "Input file changed between the two passes (%ld lines instead of %ld).\n";
constexpr const char* msg_changed_nnz = "Input file changed between the two passes (%ld non-zeros instead of %ld).\n";
constexpr const char* msg_too_many_examples = "Too many examples: %ld (at most 4294967295).\n";
constexpr const char* msg_too_large =
    "Data set too large: the sparse matrix would hold %ld non-zeros and the full matrix %ld elements; "
    "each must stay below 2^32.\n";
constexpr const char* msg_full_over_limit = "The full matrix would hold 2^32 or more elements.\n";
constexpr const char* msg_sparse_over_limit = "The sparse matrix would hold 2^32 or more non-zeros.\n";
constexpr const char* msg_full_used = "Full matrix represenation used.\n";
constexpr const char* msg_sparse_used = "Sparse matrix represenation used.\n";
constexpr const char* msg_no_data_X = "Not enough memory to allocate data_X .\n";
constexpr const char* msg_no_data_y = "Not enough memory to allocate data_y.\n";

constexpr long progress_step = 1000;
// Counts that the design holds in 32 bits (examples, constants) stay at or below this.
constexpr std::uint64_t largest_32bit_count = 0xFFFF'FFFFu;
constexpr int fgets_size = static_cast<int>(line_buffer_size);
constexpr double bytes_per_mb = 1048576.0;

// An input file, closed when it goes out of scope.
class input_file {
 public:
  // Opens `fname` for reading; on failure prints the reason and get() is null.
  explicit input_file(const char* fname) : f_(std::fopen(fname, "r")) {
    if (f_ == nullptr) {
      std::perror("fopen error ");
      vesk_printf("%s", msg_cannot_open);
    }
  }
  ~input_file() { close(); }
  input_file(const input_file&) = delete;
  input_file& operator=(const input_file&) = delete;
  FILE* get() const { return f_; }
  void close() {
    if (f_ != nullptr) std::fclose(f_);
    f_ = nullptr;
  }
  // The next line (or piece of a line longer than the buffer), or false at the end of the file.
  bool next_line(char* line) const { return std::fgets(line, fgets_size, f_) != nullptr; }
  // After next_line returned false: true when that was the end of the file rather than a read error.
  bool reached_end() const {
    if (std::ferror(f_) == 0) return true;
    vesk_printf("%s", msg_read_error);
    return false;
  }

 private:
  FILE* f_;
};

// Progress of a pass: " 1000 2000 ...", then the final count unless it was just printed, then " EOF.".
void report_progress(int verb, long count) {
  if (verb && count % progress_step == 0) {
    vesk_printf(" %ld", count);
    std::fflush(nullptr);
  }
}

void report_end_of_pass(int verb, long count) {
  if (!verb) return;
  if (count % progress_step != 0) vesk_printf(" %ld", count);
  vesk_printf(" EOF.\n");
}

void report_parse_error(long line_no, const char* reason, const char* verdict) {
  vesk_printf(msg_parse_error, line_no);
  if (reason != nullptr) vesk_printf("%s", reason);
  vesk_printf("%s", verdict);
}

// What the first pass learns about a training file.
struct svmlight_file_stats {
  long N = 0;                // lines (examples)
  std::uint32_t nDim = 0;    // largest last index of a line
  std::uint64_t nnz = 0;     // features of all lines
};

// The work buffers of the training-file loader; `ok` is false (after the message) when one is missing.
struct parse_buffers {
  vesk_platform::zeroed_array<char> line{line_buffer_size};
  vesk_platform::zeroed_array<std::int32_t> feat_idx{line_buffer_size};
  vesk_platform::zeroed_array<double> feat_val{line_buffer_size};

  bool ok() const {
    const char* missing = line.get() == nullptr       ? msg_no_line_buffer
                          : feat_idx.get() == nullptr ? msg_no_feat_idx
                          : feat_val.get() == nullptr ? msg_no_feat_val
                                                      : nullptr;
    if (missing != nullptr) vesk_printf("%s", missing);
    return missing == nullptr;
  }
};

// First pass: counts the lines and their features and finds the dimensionality, without converting
// values. The scan sees only the last index of a line, so only that one is checked here; the second
// pass checks every index before anything is stored.
bool measure_svmlight_file(const input_file& file, char* line, int verb, svmlight_file_stats& stats) {
  while (file.next_line(line)) {
    ++stats.N;
    std::int32_t last_idx = 0;
    const int k = svmlight_format_scan_line(line, &last_idx);
    if (k < 0 || (k > 0 && last_idx < 1)) {
      report_parse_error(stats.N, k < 0 ? nullptr : svmlight_format_msg_index_below_1, msg_probably_defective);
      return false;
    }
    if (k > 0) stats.nDim = std::max(stats.nDim, static_cast<std::uint32_t>(last_idx));
    stats.nnz += static_cast<std::uint64_t>(k);
    report_progress(verb, stats.N);
  }
  return file.reached_end();
}

void print_statistics(const svmlight_file_stats& s) {
  const double elements = static_cast<double>(s.nDim) * static_cast<double>(s.N);
  vesk_printf("Data statistics:\n");
  vesk_printf("# of examples: %ld\n", s.N);
  vesk_printf("dimensionality: %d\n", static_cast<int>(s.nDim));
  vesk_printf("nnz: %ld, density: %f%%\n", static_cast<long>(s.nnz), 100.0 * static_cast<double>(s.nnz) / elements);
  vesk_printf("Memory requirements for sparse matrix: %.3f MB\n",
              static_cast<double>(s.nnz) * vesk_platform::sparse_bytes_per_nnz / bytes_per_mb);
  vesk_printf("Memory requirements for full matrix: %.3f MB\n", elements * 8.0 / bytes_per_mb);
}

// Reports the representation (and a refusal) the way load_svmlight_file prints it; false when refused.
bool announce_layout(const svmlight_layout_choice& choice, const svmlight_file_stats& s, int verb) {
  switch (choice.layout) {
    case svmlight_layout::too_many_examples:
      vesk_printf(msg_too_many_examples, s.N);
      return false;
    case svmlight_layout::too_large:
      vesk_printf(msg_too_large, static_cast<long>(s.nnz), static_cast<long>(s.nDim) * s.N);
      return false;
    case svmlight_layout::sparse:
      if (verb) vesk_printf("%s%s", choice.fallback ? msg_full_over_limit : "", msg_sparse_used);
      return true;
    case svmlight_layout::full:
      if (verb) vesk_printf("%s%s", choice.fallback ? msg_sparse_over_limit : "", msg_full_used);
      return true;
  }
  return false;
}

// Where the second pass may store entries: the sizes found by the first pass bound every write.
struct fill_target {
  const svmlight_file_stats& stats;
  bool sparse;
  double* pr;
  mwIndex* ir;  // null for the full matrix
  mwIndex* jc;  // null for the full matrix
};

// Second pass: stores line i as column i. Fails (after the message) on a line that does not parse,
// has faulty indices, or does not fit the first pass's sizes because the file has changed since.
bool fill_from_file(const input_file& file, const parse_buffers& buf, const fill_target& to, int verb) {
  const svmlight_file_stats& s = to.stats;
  const std::int32_t* feat_idx = buf.feat_idx.get();
  const double* feat_val = buf.feat_val.get();
  long i = 0;
  std::uint64_t c = 0;  // entries stored so far
  for (; file.next_line(buf.line.get()); ++i) {
    const long line_no = i + 1;
    if (i == s.N) {
      vesk_printf(msg_changed_line, line_no);
      return false;
    }
    std::int32_t label = 0;
    const int k = svmlight_format_parse_line(buf.line.get(), &label, buf.feat_idx.get(), buf.feat_val.get());
    const char* fault = k < 0 ? nullptr : svmlight_format_index_fault(feat_idx, k);
    if (fault == nullptr && k > 0) fault = svmlight_format_value_fault(feat_val, k);
    if (k < 0 || fault != nullptr) {
      report_parse_error(line_no, fault, msg_defective);
      return false;
    }
    if ((k > 0 && static_cast<std::uint32_t>(feat_idx[k - 1]) > s.nDim) || c + static_cast<std::uint64_t>(k) > s.nnz) {
      vesk_printf(msg_changed_line, line_no);
      return false;
    }
    data_y[i] = static_cast<double>(label);
    if (to.sparse) {
      to.jc[i] = static_cast<mwIndex>(c);
      for (int j = 0; j < k; ++j) {
        to.pr[c + j] = feat_val[j];
        to.ir[c + j] = static_cast<mwIndex>(feat_idx[j] - 1);
      }
    } else {
      double* column = to.pr + static_cast<std::uint64_t>(s.nDim) * static_cast<std::uint64_t>(i);
      for (int j = 0; j < k; ++j) column[feat_idx[j] - 1] = feat_val[j];
    }
    c += static_cast<std::uint64_t>(k);
    report_progress(verb, line_no);
  }
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, i);
  if (i != s.N) {
    vesk_printf(msg_changed_lines, i, s.N);
    return false;
  }
  if (c != s.nnz) {
    vesk_printf(msg_changed_nnz, static_cast<long>(c), static_cast<long>(s.nnz));
    return false;
  }
  if (to.sparse) to.jc[s.N] = static_cast<mwIndex>(c);
  return true;
}

}  // namespace

svmlight_layout_choice choose_svmlight_layout(std::uint64_t N, std::uint32_t nDim, std::uint64_t nnz,
                                              unsigned bytes_per_nnz) {
  if (N > largest_32bit_count) return {svmlight_layout::too_many_examples, false};
  const double sparse_bytes = static_cast<double>(nnz) * bytes_per_nnz;
  const double full_bytes = static_cast<double>(nDim) * 8.0 * static_cast<double>(N);
  const bool sparse_fits = product_below_2_32(nnz, 1);
  const bool full_fits = product_below_2_32(nDim, N);
  const bool prefer_full = sparse_bytes > full_bytes;  // equal estimates keep the sparse matrix
  if (prefer_full ? full_fits : sparse_fits)
    return {prefer_full ? svmlight_layout::full : svmlight_layout::sparse, false};
  if (prefer_full ? sparse_fits : full_fits)
    return {prefer_full ? svmlight_layout::sparse : svmlight_layout::full, true};
  return {svmlight_layout::too_large, false};
}

int load_svmlight_file(const char* fname, int verb) {
  input_file first(fname);
  if (first.get() == nullptr) return -1;
  const parse_buffers buf;
  if (!buf.ok()) return -1;
  if (verb) vesk_printf("Analysing input data...");
  svmlight_file_stats stats;
  if (!measure_svmlight_file(first, buf.line.get(), verb, stats)) return -1;
  report_end_of_pass(verb, stats.N);
  first.close();
  if (verb) print_statistics(stats);

  const svmlight_layout_choice choice =
      choose_svmlight_layout(static_cast<std::uint64_t>(stats.N), stats.nDim, stats.nnz, vesk_platform::sparse_bytes_per_nnz);
  if (!announce_layout(choice, stats, verb)) return -1;
  const auto N = static_cast<std::uint32_t>(stats.N);
  const bool sparse = choice.layout == svmlight_layout::sparse;
  data_X = sparse ? mxCreateSparse(stats.nDim, N, stats.nnz, mxREAL) : mxCreateDoubleMatrix(stats.nDim, N, mxREAL);
  if (data_X == nullptr) {
    vesk_printf("%s", msg_no_data_X);
    return -1;
  }
  // At least one entry, so that an empty file is not mistaken for a failed allocation.
  data_y = vesk_platform::calloc_array<double>(std::max<std::size_t>(N, 1));
  if (data_y == nullptr) {
    vesk_printf("%s", msg_no_data_y);
    return -1;
  }

  const input_file second(fname);
  if (second.get() == nullptr) return -1;
  if (verb) vesk_printf("Reading examples...");
  const fill_target target{stats, sparse, mxGetPr(data_X), sparse ? mxGetIr(data_X) : nullptr,
                           sparse ? mxGetJc(data_X) : nullptr};
  if (!fill_from_file(second, buf, target, verb)) return -1;
  if (verb) vesk_printf("Leaving svmlight reading function.\n");
  return 0;
}

// ---- Regularization-constant loader --------------------------------------------------------------------

namespace {

constexpr const char* msg_cannot_rewind = "Cannot rewind input file.\n";
constexpr const char* msg_no_vec_C = "Not enough memmory to allocate vec_C.\n";
constexpr const char* msg_too_many_consts = "Too many regularization constants: %ld (at most 4294967295).\n";
constexpr const char* msg_bad_const =
    "Invalid regularization constant on line %ld (negative, infinite or not a number).\n";

// Counting pass: the number of lines (pieces of over-long lines included).
bool count_lines(const input_file& file, char* line, int verb, long& count) {
  if (verb) vesk_printf("Counting regularization constants...");
  while (file.next_line(line)) report_progress(verb, ++count);
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, count);
  return true;
}

// Reading pass: one constant per line into vec_C[0 .. count-1]. A negative, infinite or NaN
// constant would leave the objective unbounded or meaningless, so it fails naming its line; so does a
// file whose number of lines has changed since the counting pass.
bool read_constants(const input_file& file, char* line, int verb, double* vec_C, long count) {
  if (verb) vesk_printf("Reading regularization constants...");
  long read = 0;
  while (file.next_line(line)) {
    if (read == count) {
      vesk_printf(msg_changed_line, read + 1);
      return false;
    }
    const double C = std::strtod(line, nullptr);
    if (!(C >= 0.0 && C < vesk_platform::inf())) {  // false for NaN too
      vesk_printf(msg_bad_const, read + 1);
      return false;
    }
    vec_C[read] = C;
    report_progress(verb, ++read);
  }
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, read);
  if (read != count) {
    vesk_printf(msg_changed_lines, read, count);
    return false;
  }
  return true;
}

}  // namespace

int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb) {
  if (verb) vesk_printf("Input file: %s\n", fname);
  const input_file file(fname);
  if (file.get() == nullptr) return -1;
  const vesk_platform::zeroed_array<char> line(line_buffer_size);
  if (line.get() == nullptr) {
    vesk_printf("%s", msg_no_line_buffer);
    return -1;
  }
  long lines = 0;
  if (!count_lines(file, line.get(), verb, lines)) return -1;
  if (static_cast<std::uint64_t>(lines) > largest_32bit_count) {
    vesk_printf(msg_too_many_consts, lines);
    return -1;
  }
  vesk_platform::zeroed_array<double> constants(static_cast<std::size_t>(lines));
  if (constants.get() == nullptr) {
    vesk_printf("%s", msg_no_vec_C);
    return -1;
  }
  // A pipe cannot be read a second time; say so rather than report a changed file.
  if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
    std::perror("fseek error ");
    vesk_printf("%s", msg_cannot_rewind);
    return -1;
  }
  if (!read_constants(file, line.get(), verb, constants.get(), lines)) return -1;
  *vec_C = constants.release();
  *count = static_cast<std::uint32_t>(lines);
  return 0;
}

// ---- Steps shared by the training drivers -------------------------------------------------------------

void print_stopping_condition(const vesk_stats& stats, double TolRel, double TolAbs, double QPBound, double MaxTime) {
  vesk_printf("Stopping condition: ");
  switch (stats.exitflag) {
    case vesk_exit_tol_rel: vesk_printf("1-Q_D/Q_P <= TolRel(=%f) satisfied.\n", TolRel); break;
    case vesk_exit_tol_abs: vesk_printf("Q_P-Q_D <= TolAbs(=%f) satisfied.\n", TolAbs); break;
    case vesk_exit_qp_bound: vesk_printf("Q_P <= QPBound(=%f) satisfied.\n", QPBound); break;
    case vesk_exit_max_time: vesk_printf("Optimization time (=%f) >= MaxTime(=%f).\n", stats.vesk_time, MaxTime); break;
    case vesk_exit_buffer_full: vesk_printf("Has not converged!\n"); break;
    case vesk_exit_failure: vesk_printf("Not enough memory for the solver.\n"); break;
    default: break;
  }
}

namespace {
// Position of the first of the first nData labels that fails `valid`, or nData.
template <typename Predicate>
std::uint32_t first_label_failing(Predicate valid) {
  for (std::uint32_t i = 0; i < nData; ++i)
    if (!valid(data_y[i])) return i;
  return nData;
}

// Class numbers are 32-bit, so a label of 2^32 or more cannot name a class.
constexpr double class_label_limit = 4294967296.0;
}  // namespace

std::uint32_t first_non_binary_label() {
  return first_label_failing([](double y) { return y == 1.0 || y == -1.0; });
}

std::uint32_t first_invalid_class_label() {
  // The comparisons are false for NaN, so a NaN label is invalid too.
  return first_label_failing([](double y) { return y >= 1.0 && y < class_label_limit && std::floor(y) == y; });
}

std::uint32_t largest_class_label() {
  std::uint32_t largest = 0;
  for (std::uint32_t i = 0; i < nData; ++i) {
    const double y = data_y[i];
    if (!(y >= 0.0 && y < class_label_limit)) continue;  // never a class; first_invalid_class_label reports it
    const auto label = static_cast<std::uint32_t>(y);
    if (label > largest) largest = label;
  }
  return largest;
}

void fold_labels_into_data() {
  if (mxIsSparse(data_X)) {
    for (std::uint32_t i = 0; i < nData; ++i) mul_sparse_col(data_X, i, data_y[i]);
    return;
  }
  double* column = mxGetPr(data_X);
  for (std::uint32_t i = 0; i < nData; ++i, column += nDim)
    for (std::uint32_t r = 0; r < nDim; ++r) column[r] *= data_y[i];
}

bool product_below_2_32(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  constexpr std::uint64_t limit = std::uint64_t{1} << 32;
  if (a == 0 || b == 0 || c == 0) return true;
  if (a >= limit || b >= limit || c >= limit) return false;
  const std::uint64_t ab = a * b;  // below 2^64: both factors are below 2^32
  return ab < limit && ab * c < limit;
}

// ---- ROC area ------------------------------------------------------------------------------------------

namespace {
// The fraction of (positive, negative) pairs that the ascending order places positive last; 0/0
// (NaN) when a class is absent. sorted_lab holds 1.0 for a positive.
double ordered_pair_fraction(const double* sorted_lab, std::uint32_t n) {
  double npos = 0.0;
  double nneg = 0.0;
  double misordered = 0.0;  // every negative adds the positives ranked below it
  for (std::uint32_t i = 0; i < n; ++i) {
    if (sorted_lab[i] == 1.0) {
      npos += 1.0;
    } else {
      nneg += 1.0;
      misordered += npos;
    }
  }
  return 1.0 - misordered / (nneg * npos);
}
}  // namespace

double roc_area(const double* score, const std::int32_t* label, std::uint32_t n) {
  // One element at least, so that an empty input reaches the 0/0 of an absent class rather than a
  // failed allocation of nothing.
  const std::size_t size = std::max<std::size_t>(n, 1);
  double* sorted_score = vesk_platform::calloc_array<double>(size);
  if (sorted_score == nullptr) {
    vesk_printf("Not enough memmory to allocate sorted_score when computing AUC.");
    return -1.0;
  }
  double* sorted_lab = vesk_platform::calloc_array<double>(size);
  if (sorted_lab == nullptr) {
    vesk_printf("Not enough memmory to allocate sorted_lab when computing AUC.");
    vesk_platform::free(sorted_score);
    return -1.0;
  }
  for (std::uint32_t i = 0; i < n; ++i) {
    sorted_lab[i] = label[i] == 1 ? 1.0 : 0.0;
    sorted_score[i] = score[i];
  }
  qsort_data(sorted_score, sorted_lab, n);
  const double auc = ordered_pair_fraction(sorted_lab, n);
  vesk_platform::free(sorted_lab);
  vesk_platform::free(sorted_score);
  return auc;
}
