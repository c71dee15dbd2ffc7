#include "svmlight_loader.h"

#include <algorithm>

#include "lib_svmlight_format.h"
#include "line_input.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"

namespace {

// The loaders' own texts.
constexpr const char* msg_no_features = "Not enough memory to allocate feat_idx and feat_val.\n";
constexpr const char* msg_parse_error = "Parsing error on line %ld .\n";
constexpr const char* msg_probably_defective = "Probably defective input file.\n";
constexpr const char* msg_defective = "Defective input file.\n";
constexpr const char* msg_changed_nnz = "Input file changed between the two passes (%ld non-zeros instead of %ld).\n";
constexpr const char* msg_too_many_examples = "Too many examples: %ld (at most 4294967295).\n";
constexpr const char* msg_too_large =
    "Data set too large: the sparse matrix would hold %ld non-zeros and the full matrix %ld elements; "
    "each must stay below 2^32.\n";
constexpr const char* msg_full_over_limit = "The full matrix would hold 2^32 or more elements.\n";
constexpr const char* msg_sparse_over_limit = "The sparse matrix would hold 2^32 or more non-zeros.\n";
constexpr const char* msg_full_used = "Full matrix representation used.\n";
constexpr const char* msg_sparse_used = "Sparse matrix representation used.\n";
constexpr const char* msg_no_data_X = "Not enough memory to allocate data_X .\n";
constexpr const char* msg_no_data_y = "Not enough memory to allocate data_y.\n";
constexpr double bytes_per_mb = 1048576.0;

void report_parse_error(input_file& file, const char* reason, const char* verdict) {
  if (!file.rest_is_intact()) return;  // the damage is the fault, not the line
  vesk_error(msg_parse_error, file.line_no());
  if (reason != nullptr) vesk_error("%s", reason);
  vesk_error("%s", verdict);
  file.fail_on_line(reason);
}

// What the first pass learns about a training file.
struct svmlight_file_stats {
  long N = 0;                // lines (examples)
  std::uint32_t nDim = 0;    // largest last index of a line
  std::uint64_t nnz = 0;     // features of all lines
};

// First pass: counts the lines and their features and finds the dimensionality, without converting
// values. The scan sees only the last index of a line, so only that one is checked here; the second
// pass checks every index before anything is stored.
bool measure_svmlight_file(input_file& file, int verb, svmlight_file_stats& stats) {
  while (file.next_line()) {
    ++stats.N;
    std::int32_t last_idx = 0;
    const int k = svmlight_format_scan_line(file.line(), file.length(), &last_idx);
    if (k < 0 || (k > 0 && last_idx < 1)) {
      report_parse_error(file, k < 0 ? nullptr : svmlight_format_msg_index_below_1, msg_probably_defective);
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
  vesk_info("Data statistics:\n");
  vesk_info("# of examples: %ld\n", s.N);
  vesk_info("dimensionality: %d\n", static_cast<int>(s.nDim));
  vesk_info("nnz: %ld, density: %f%%\n", static_cast<long>(s.nnz), 100.0 * static_cast<double>(s.nnz) / elements);
  vesk_info("Memory requirements for sparse matrix: %.3f MB\n",
              static_cast<double>(s.nnz) * vesk_platform::sparse_bytes_per_nnz / bytes_per_mb);
  vesk_info("Memory requirements for full matrix: %.3f MB\n", elements * 8.0 / bytes_per_mb);
}

// Reports the representation (and a refusal) the way load_svmlight_file prints it; false when refused.
bool announce_layout(const svmlight_layout_choice& choice, const svmlight_file_stats& s, int verb) {
  switch (choice.layout) {
    case svmlight_layout::too_many_examples:
      vesk_error(msg_too_many_examples, s.N);
      return false;
    case svmlight_layout::too_large:
      vesk_error(msg_too_large, static_cast<long>(s.nnz), static_cast<long>(s.nDim) * s.N);
      return false;
    case svmlight_layout::sparse:
      if (verb) vesk_info("%s%s", choice.fallback ? msg_full_over_limit : "", msg_sparse_used);
      return true;
    case svmlight_layout::full:
      if (verb) vesk_info("%s%s", choice.fallback ? msg_sparse_over_limit : "", msg_full_used);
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
bool fill_from_file(training_state& state, input_file& file, const fill_target& to, int verb) {
  const svmlight_file_stats& s = to.stats;
  feature_buffers features;
  long i = 0;
  std::uint64_t c = 0;  // entries stored so far
  for (; file.next_line(); ++i) {
    if (i == s.N) return file.report_changed_line();
    if (!features.fit(file.length())) {
      vesk_error("%s", msg_no_features);
      return false;
    }
    const std::int32_t* feat_idx = features.feat_idx();
    const double* feat_val = features.feat_val();
    std::int32_t label = 0;
    const int k = svmlight_format_parse_line(file.line(), file.length(), &label, features.feat_idx(),
                                             features.feat_val());
    const char* fault = k < 0 ? nullptr : svmlight_format_index_fault(feat_idx, k);
    if (fault == nullptr && k > 0) fault = svmlight_format_value_fault(feat_val, k);
    if (k < 0 || fault != nullptr) {
      report_parse_error(file, fault, msg_defective);
      return false;
    }
    if ((k > 0 && static_cast<std::uint32_t>(feat_idx[k - 1]) > s.nDim) || c + static_cast<std::uint64_t>(k) > s.nnz)
      return file.report_changed_line();
    state.data_y[i] = static_cast<double>(label);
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
    report_progress(verb, file.line_no());
  }
  if (!file.reached_end()) return false;
  report_end_of_pass(verb, i);
  if (i != s.N) {
    vesk_error(msg_changed_lines, i, s.N);
    return false;
  }
  if (c != s.nnz) {
    vesk_error(msg_changed_nnz, static_cast<long>(c), static_cast<long>(s.nnz));
    return false;
  }
  if (to.sparse) to.jc[s.N] = static_cast<mwIndex>(c);
  return true;
}

// With a part, the parts agree between the passes (svmlight_part).
bool load_examples(training_state& state, input_file& file, int verb, const svmlight_part* part) {
  if (verb) vesk_info("Analysing input data...");
  svmlight_file_stats stats;
  const bool measured = measure_svmlight_file(file, verb, stats);
  svmlight_file_stats shown = stats;
  svmlight_file_stats layout = stats;
  if (part != nullptr) {
    const svmlight_sizes own{static_cast<std::uint64_t>(stats.N), stats.nDim, stats.nnz};
    svmlight_sizes whole;
    svmlight_sizes choice;
    if (!part->agree(measured, own, whole, choice, part->context)) return false;
    shown.N = static_cast<long>(whole.N);
    shown.nDim = whole.nDim;
    shown.nnz = whole.nnz;
    layout.N = static_cast<long>(choice.N);
    layout.nDim = choice.nDim;
    layout.nnz = choice.nnz;
    stats.nDim = whole.nDim;
  } else if (!measured) {
    return false;
  }
  report_end_of_pass(verb, stats.N);
  if (verb) print_statistics(shown);

  const svmlight_layout_choice choice = choose_svmlight_layout(static_cast<std::uint64_t>(layout.N), layout.nDim,
                                                               layout.nnz, vesk_platform::sparse_bytes_per_nnz);
  if (!announce_layout(choice, layout, verb)) return false;
  const auto N = static_cast<std::uint32_t>(stats.N);
  const bool sparse = choice.layout == svmlight_layout::sparse;
  state.data_X = sparse ? mxCreateSparse(stats.nDim, N, stats.nnz, mxREAL) : mxCreateDoubleMatrix(stats.nDim, N, mxREAL);
  if (state.data_X == nullptr) {
    vesk_error("%s", msg_no_data_X);
    return false;
  }
  // At least one entry, so that an empty file is not mistaken for a failed allocation.
  state.data_y = vesk_platform::calloc_array<double>(std::max<std::size_t>(N, 1));
  if (state.data_y == nullptr) {
    vesk_error("%s", msg_no_data_y);
    return false;
  }

  if (!file.restart()) return false;
  if (verb) vesk_info("Reading examples...");
  const fill_target target{stats, sparse, mxGetPr(state.data_X), sparse ? mxGetIr(state.data_X) : nullptr,
                           sparse ? mxGetJc(state.data_X) : nullptr};
  if (!fill_from_file(state, file, target, verb)) return false;
  if (verb) vesk_info("Leaving svmlight reading function.\n");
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

int load_svmlight_file(training_state& state, const char* fname, int verb) {
  input_file file(fname);
  const bool loaded = file.ok() && load_examples(state, file, verb, nullptr);
  if (!loaded) file.report_failure();
  return loaded ? 0 : -1;
}

int load_svmlight_part(training_state& state, const char* fname, const svmlight_part& part, int verb) {
  input_file file(fname, part.bytes);
  if (!file.ok()) {
    // The other parts wait in the agreement: take part in it as a failed part, so that none hangs.
    svmlight_sizes whole;
    svmlight_sizes layout;
    part.agree(false, svmlight_sizes{}, whole, layout, part.context);
  }
  const bool loaded = file.ok() && load_examples(state, file, verb, &part);
  if (!loaded) file.report_failure();
  return loaded ? 0 : -1;
}
