#include "svmlight_loader.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <span>
#include <string_view>

#include "input_stream.h"
#include "lib_svmlight_format.h"
#include "line_input.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"
#include "vesk_platform.h"
#include "worker_pool.h"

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

// What the first pass learns about a training file, or about a range of its lines.
struct svmlight_file_stats {
  long N = 0;                // lines (examples)
  std::uint32_t nDim = 0;    // largest last index of a line
  std::uint64_t nnz = 0;     // features of all lines
};

// What stopped a pass over the lines of a range. A fault of the text is kept, to be printed when the
// pass is over with the line numbers of the whole file: of ranges read at once, the first in file
// order is reported, as a reader going through the file would report it. A failure of the system
// (reading, memory) is printed where it happens.
struct line_fault {
  enum class kind : std::uint8_t { none, parse, changed_line, changed_lines, changed_nnz, printed };
  kind what = kind::none;
  long line = 0;                 // parse, changed_line: the line, as the range's input file counts it
  const char* reason = nullptr;  // parse: what is wrong with the line, or null
  const char* hint = nullptr;    // for the last message (input_file::hint)
  std::uint64_t found = 0;       // changed_lines, changed_nnz: what the second pass found in the range
  std::uint64_t expected = 0;    // and what the first pass measured there
  bool at_line() const { return what == kind::parse || what == kind::changed_line; }
};

line_fault printed_fault(const input_file& file) { return {line_fault::kind::printed, 0, nullptr, file.hint()}; }

line_fault fault_at_line(input_file& file, line_fault::kind what, const char* reason) {
  if (what != line_fault::kind::parse) {
    file.fail_at(file.line_no(), nullptr);
  } else {
    if (!file.rest_is_intact()) return printed_fault(file);  // the damage is the fault, not the line
    file.fail_on_line(reason);
  }
  return {what, file.line_no(), reason, file.hint()};
}

// First pass: counts the lines and their features and finds the dimensionality, without converting
// values. The scan sees only the last index of a line, so only that one is checked here; the second
// pass checks every index before anything is stored.
line_fault measure_lines(input_file& file, int verb, svmlight_file_stats& stats) {
  while (file.next_line()) {
    ++stats.N;
    std::int32_t last_idx = 0;
    const int k = svmlight_format_scan_line(file.line(), file.length(), &last_idx);
    if (k < 0 || (k > 0 && last_idx < 1))
      return fault_at_line(file, line_fault::kind::parse, k < 0 ? nullptr : svmlight_format_msg_index_below_1);
    if (k > 0) stats.nDim = std::max(stats.nDim, static_cast<std::uint32_t>(last_idx));
    stats.nnz += static_cast<std::uint64_t>(k);
    report_progress(file.output(), verb, stats.N);
  }
  return file.reached_end() ? line_fault{} : printed_fault(file);
}

// Where the second pass stores entries: the matrix, and for a range its first column and entry and
// the sizes that its first pass measured, which bound every write.
struct fill_target {
  std::uint32_t nDim;
  bool sparse;
  double* pr;
  mwIndex* ir;  // null for the full matrix
  mwIndex* jc;  // null for the full matrix
  double* y;
};

struct fill_place {
  std::uint64_t first_column = 0;
  std::uint64_t first_entry = 0;
  long N = 0;
  std::uint64_t nnz = 0;
};

// Second pass: stores line i of the range as column first_column + i, counting in `lines` the lines
// taken. Stops at a line that does not parse, has faulty indices, or does not fit the first pass's
// sizes because the file has changed since.
line_fault fill_lines(input_file& file, const fill_target& to, const fill_place& at, int verb, long& lines) {
  feature_buffers features;
  long& i = lines;
  std::uint64_t c = 0;  // entries stored so far
  for (i = 0; file.next_line(); ++i) {
    if (i == at.N) return fault_at_line(file, line_fault::kind::changed_line, nullptr);
    if (!features.fit(file.length())) {
      vesk_error(file.output(), "%s", msg_no_features);
      return printed_fault(file);
    }
    const std::int32_t* feat_idx = features.feat_idx();
    const double* feat_val = features.feat_val();
    std::int32_t label = 0;
    const int k = svmlight_format_parse_line(file.line(), file.length(), &label, features.feat_idx(),
                                             features.feat_val());
    const char* fault = k < 0 ? nullptr : svmlight_format_index_fault(feat_idx, k);
    if (fault == nullptr && k > 0) fault = svmlight_format_value_fault(feat_val, k);
    if (k < 0 || fault != nullptr) return fault_at_line(file, line_fault::kind::parse, fault);
    if ((k > 0 && static_cast<std::uint32_t>(feat_idx[k - 1]) > to.nDim) || c + static_cast<std::uint64_t>(k) > at.nnz)
      return fault_at_line(file, line_fault::kind::changed_line, nullptr);
    const std::uint64_t column = at.first_column + static_cast<std::uint64_t>(i);
    to.y[column] = static_cast<double>(label);
    if (to.sparse) {
      const std::uint64_t entry = at.first_entry + c;
      to.jc[column] = static_cast<mwIndex>(entry);
      for (int j = 0; j < k; ++j) {
        to.pr[entry + j] = feat_val[j];
        to.ir[entry + j] = static_cast<mwIndex>(feat_idx[j] - 1);
      }
    } else {
      double* column_values = to.pr + std::uint64_t{to.nDim} * column;
      for (int j = 0; j < k; ++j) column_values[feat_idx[j] - 1] = feat_val[j];
    }
    c += static_cast<std::uint64_t>(k);
    report_progress(file.output(), verb, file.line_no());
  }
  if (!file.reached_end()) return printed_fault(file);
  if (i != at.N)
    return {line_fault::kind::changed_lines, 0, nullptr, nullptr, static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(at.N)};
  if (c != at.nnz) return {line_fault::kind::changed_nnz, 0, nullptr, nullptr, c, at.nnz};
  return {};
}

// A range of the lines of a load and what its passes found.
struct load_range {
  file_part bytes;
  long lines_before;          // lines of the file before the range's first, when its file numbers from there
  svmlight_file_stats stats;  // first pass
  fill_place place;           // second pass
  long lines;                 // taken by the second pass
  line_fault fault;           // of the last pass
};

// Who reads the ranges: the calling thread, over one input file kept for both passes (a pipe is read
// only once), printing the progress as it goes; or the workers of a pool, each taking the next range
// left until none is, opening it anew for each pass by seeking to its first byte, the progress
// printed when a pass is over. What a range holds depends on its bytes alone, never on its worker.
struct range_readers {
  const char* fname;
  output_sink output;
  std::span<load_range> ranges;
  input_file* file;   // the calling thread's, for a single range; null on workers
  worker_pool* pool;  // the workers

  bool on_workers() const { return pool != nullptr; }
  int live_verb(int verb) const { return on_workers() ? 0 : verb; }

  // Sets every range's fault to pass(file, range); returns the first range in file order that
  // failed, or ranges.size().
  template <typename Pass>
  std::size_t run(Pass pass) {
    if (!on_workers()) {
      ranges[0].fault = pass(*file, ranges[0]);
    } else {
      std::atomic<std::size_t> next{0};
      pool->run([&](std::uint32_t /*slice*/) {
        for (std::size_t r = next++; r < ranges.size(); r = next++) {
          load_range& range = ranges[r];
          input_file part(fname, output, range.bytes, input_file::part_start::seek);
          range.fault = part.ok() ? pass(part, range) : printed_fault(part);
        }
      });
    }
    std::size_t first_failed = 0;
    while (first_failed < ranges.size() && ranges[first_failed].fault.what == line_fault::kind::none) ++first_failed;
    return first_failed;
  }

  // Lines of ranges 0 .. r-1 (as the first pass counted them) and of range r up to its fault.
  long lines_through(std::size_t r, bool first_pass) const {
    long lines = 0;
    for (std::size_t q = 0; q < r && q < ranges.size(); ++q) lines += ranges[q].stats.N;
    if (r == ranges.size()) return lines;
    const load_range& range = ranges[r];
    if (range.fault.at_line()) return lines + range.fault.line - 1;
    return lines + (first_pass ? range.stats.N : range.lines);
  }
};

// The line numbers of ranges read by seeking: each starts after the lines of those before it.
void number_ranges(std::span<load_range> ranges, long lines_before_part) {
  long before = lines_before_part;
  for (load_range& range : ranges) {
    range.lines_before = before;
    before += range.stats.N;
  }
}

// The lines of the ranges, on the workers (the lines before a part whose ranges are read by seeking).
bool count_lines(range_readers& readers, long& lines) {
  const std::size_t failed = readers.run([](input_file& file, load_range& range) {
    while (file.next_line()) ++range.stats.N;
    return file.reached_end() ? line_fault{} : printed_fault(file);
  });
  lines = readers.lines_through(readers.ranges.size(), true);
  return failed == readers.ranges.size();
}

// The first pass's figures of the ranges together.
svmlight_file_stats add_up(std::span<const load_range> ranges) {
  svmlight_file_stats total;
  for (const load_range& range : ranges) {
    const svmlight_file_stats& s = range.stats;
    total.N += s.N;
    total.nDim = std::max(total.nDim, s.nDim);
    total.nnz += s.nnz;
  }
  return total;
}

// The messages of a fault at a line or of a changed count, with the figures of the whole file.
void report_fault(const output_sink& output, const load_range& range, const char* verdict,
                  const svmlight_file_stats& whole) {
  const line_fault& f = range.fault;
  const long line = range.lines_before + f.line;
  switch (f.what) {
    case line_fault::kind::parse:
      vesk_error(output, msg_parse_error, line);
      if (f.reason != nullptr) vesk_error(output, "%s", f.reason);
      vesk_error(output, "%s", verdict);
      break;
    case line_fault::kind::changed_line: vesk_error(output, msg_changed_line, line); break;
    case line_fault::kind::changed_lines:
      vesk_error(output, msg_changed_lines, static_cast<long>(f.found + static_cast<std::uint64_t>(whole.N) - f.expected), whole.N);
      break;
    case line_fault::kind::changed_nnz:
      vesk_error(output, msg_changed_nnz, static_cast<long>(f.found + whole.nnz - f.expected), static_cast<long>(whole.nnz));
      break;
    case line_fault::kind::none:
    case line_fault::kind::printed: break;
  }
}

void print_statistics(const output_sink& output, const svmlight_file_stats& s) {
  const double elements = static_cast<double>(s.nDim) * static_cast<double>(s.N);
  vesk_info(output, "Data statistics:\n");
  vesk_info(output, "# of examples: %ld\n", s.N);
  vesk_info(output, "dimensionality: %d\n", static_cast<int>(s.nDim));
  vesk_info(output, "nnz: %ld, density: %f%%\n", static_cast<long>(s.nnz), 100.0 * static_cast<double>(s.nnz) / elements);
  vesk_info(output, "Memory requirements for sparse matrix: %.3f MB\n",
            static_cast<double>(s.nnz) * vesk_platform::sparse_bytes_per_nnz / bytes_per_mb);
  vesk_info(output, "Memory requirements for full matrix: %.3f MB\n", elements * 8.0 / bytes_per_mb);
}

// Reports the representation (and a refusal) the way load_svmlight_file prints it; false when refused.
bool announce_layout(const output_sink& output, const svmlight_layout_choice& choice, const svmlight_file_stats& s,
                     int verb) {
  switch (choice.layout) {
    case svmlight_layout::too_many_examples:
      vesk_error(output, msg_too_many_examples, s.N);
      return false;
    case svmlight_layout::too_large:
      vesk_error(output, msg_too_large, static_cast<long>(s.nnz), static_cast<long>(s.nDim) * s.N);
      return false;
    case svmlight_layout::sparse:
      if (verb) vesk_info(output, "%s%s", choice.fallback ? msg_full_over_limit : "", msg_sparse_used);
      return true;
    case svmlight_layout::full:
      if (verb) vesk_info(output, "%s%s", choice.fallback ? msg_sparse_over_limit : "", msg_full_used);
      return true;
  }
  return false;
}

svmlight_file_stats with_sizes(svmlight_file_stats s, const svmlight_sizes& sizes) {
  s.N = static_cast<long>(sizes.N);
  s.nDim = sizes.nDim;
  s.nnz = sizes.nnz;
  return s;
}

// What the first pass settles: the sizes of the lines to store and their representation.
struct measured_lines {
  svmlight_file_stats stats;
  bool sparse = true;
  long lines_before_part = 0;  // on workers, of a part that does not start the file
};

// First pass over the ranges, the parts' agreement (with a part), the reports between the passes
// and the choice of the representation. `prefix` (may be null) counts the lines before a part whose
// ranges are read by seeking.
bool measure_ranges(range_readers& readers, range_readers* prefix, int verb, const svmlight_part* part,
                    measured_lines& m, const load_range*& failed) {
  const std::span<load_range> ranges = readers.ranges;
  if (verb) vesk_info(readers.output, "Analysing input data...");
  const bool counted = prefix == nullptr || count_lines(*prefix, m.lines_before_part);
  const std::size_t bad = counted ? readers.run([&readers, verb](input_file& file, load_range& range) {
    return measure_lines(file, readers.live_verb(verb), range.stats);
  }) : ranges.size();
  if (readers.on_workers()) number_ranges(ranges, m.lines_before_part);
  if (readers.on_workers() && counted) report_progress_through(readers.output, verb, 0, readers.lines_through(bad, true));
  if (bad < ranges.size()) {
    report_fault(readers.output, ranges[bad], msg_probably_defective, {});
    failed = &ranges[bad];
  }
  const bool measured = counted && bad == ranges.size();
  svmlight_file_stats& stats = m.stats;
  stats = add_up(ranges.first(bad));
  svmlight_file_stats shown = stats;
  svmlight_file_stats layout = stats;
  if (part != nullptr) {
    const svmlight_sizes own{static_cast<std::uint64_t>(stats.N), stats.nDim, stats.nnz};
    svmlight_sizes whole;
    svmlight_sizes choice;
    if (!part->agree(measured, own, whole, choice, part->context)) return false;
    shown = with_sizes(stats, whole);
    layout = with_sizes(stats, choice);
    stats.nDim = whole.nDim;
  } else if (!measured) {
    return false;
  }
  report_end_of_pass(readers.output, verb, stats.N);
  if (verb) print_statistics(readers.output, shown);

  const svmlight_layout_choice choice = choose_svmlight_layout(static_cast<std::uint64_t>(layout.N), layout.nDim,
                                                               layout.nnz, vesk_platform::sparse_bytes_per_nnz);
  m.sparse = choice.layout == svmlight_layout::sparse;
  return announce_layout(readers.output, choice, layout, verb);
}

bool allocate_examples(training_state& state, const measured_lines& m, const output_sink& output) {
  const svmlight_file_stats& s = m.stats;
  const auto N = static_cast<std::uint32_t>(s.N);
  state.data_X = m.sparse ? mxCreateSparse(s.nDim, N, s.nnz, mxREAL) : mxCreateDoubleMatrix(s.nDim, N, mxREAL);
  if (state.data_X == nullptr) {
    vesk_error(output, "%s", msg_no_data_X);
    return false;
  }
  // At least one entry, so that an empty file is not mistaken for a failed allocation.
  state.data_y = vesk_platform::calloc_array<double>(std::max<std::size_t>(N, 1));
  if (state.data_y == nullptr) {
    vesk_error(output, "%s", msg_no_data_y);
    return false;
  }
  return true;
}

// Second pass: every range stores its lines from the column and entry that the lines before it take.
bool fill_ranges(training_state& state, range_readers& readers, const measured_lines& m, int verb,
                 const load_range*& failed) {
  const std::span<load_range> ranges = readers.ranges;
  if (!readers.on_workers() && !readers.file->restart()) return false;
  if (verb) vesk_info(readers.output, "Reading examples...");
  fill_place next;
  for (load_range& range : ranges) {
    range.place = {next.first_column, next.first_entry, range.stats.N, range.stats.nnz};
    next.first_column += static_cast<std::uint64_t>(range.stats.N);
    next.first_entry += range.stats.nnz;
  }
  const bool sparse = m.sparse;
  const fill_target target{m.stats.nDim, sparse, mxGetPr(state.data_X), sparse ? mxGetIr(state.data_X) : nullptr,
                           sparse ? mxGetJc(state.data_X) : nullptr, state.data_y};
  const std::size_t bad = readers.run([&](input_file& file, load_range& range) {
    return fill_lines(file, target, range.place, readers.live_verb(verb), range.lines);
  });
  const long filled = readers.lines_through(bad, false);
  if (readers.on_workers()) report_progress_through(readers.output, verb, m.lines_before_part, m.lines_before_part + filled);
  if (bad < ranges.size()) {
    failed = &ranges[bad];
    const line_fault& fault = failed->fault;
    if (fault.at_line()) report_fault(readers.output, *failed, msg_defective, m.stats);
    if (fault.at_line() || fault.what == line_fault::kind::printed) return false;
  }
  report_end_of_pass(readers.output, verb, filled);
  if (failed != nullptr) {  // a count that differs from the first pass's, found at the end
    report_fault(readers.output, *failed, msg_defective, m.stats);
    return false;
  }
  if (sparse) target.jc[m.stats.N] = static_cast<mwIndex>(m.stats.nnz);
  if (verb) vesk_info(readers.output, "Leaving svmlight reading function.\n");
  return true;
}

// A load of the ranges of `readers`; with a part, the parts agree between the passes
// (svmlight_part). On failure `failed` is the range whose fault the last message names, or null.
bool load_examples(training_state& state, range_readers& readers, range_readers* prefix, int verb,
                   const svmlight_part* part, const load_range*& failed) {
  failed = nullptr;
  measured_lines m;
  return measure_ranges(readers, prefix, verb, part, m, failed) && allocate_examples(state, m, readers.output) &&
         fill_ranges(state, readers, m, verb, failed);
}

// Whether the workers can share the file: a plain regular file, which a reader can enter at any byte.
bool splittable(const char* fname) {
  struct stat info {};
  return std::string_view(fname) != "-" && input_format_of(fname) == input_format::plain && stat(fname, &info) == 0 &&
         S_ISREG(info.st_mode);
}

// The last message of a failed load.
void report_load_failure(const output_sink& output, const char* fname, const load_range* failed) {
  if (failed == nullptr) {
    report_input_failure(output, fname, 0, nullptr);
    return;
  }
  const line_fault& f = failed->fault;
  report_input_failure(output, fname, f.line > 0 ? failed->lines_before + f.line : 0, f.hint);
}

// A part takes part in the agreement even when it has no lines to offer, so that no part waits for it.
void agree_as_failed(const svmlight_part* part) {
  if (part == nullptr) return;
  svmlight_sizes whole;
  svmlight_sizes layout;
  part->agree(false, svmlight_sizes{}, whole, layout, part->context);
}

// Ranges per worker: a worker that the system leaves waiting (a busy machine) holds up the end of a
// pass by one small range, not by its whole share; each range costs an opening of the file per pass.
constexpr std::uint32_t ranges_per_worker = 4;

// The load on `threads` workers, reading ranges of `bytes` (and, for a part that does not start the
// file, counting the lines of ranges before it); false when the workers cannot be set up, before
// anything is read or printed.
bool load_on_workers(training_state& state, const char* fname, file_part bytes, const svmlight_part* part, int verb,
                     const output_sink& output, std::uint32_t threads, int& result) {
  const std::uint32_t count = threads * ranges_per_worker;
  vesk_platform::zeroed_array<load_range> ranges(count);
  vesk_platform::zeroed_array<load_range> before(bytes.begin > 0 ? count : 0);
  if (!ranges || !before) return false;
  for (std::uint32_t r = 0; r < count; ++r) {
    if (!line_part(fname, bytes, r, count, ranges[r].bytes, output)) return false;
    if (bytes.begin > 0 && !line_part(fname, {0, bytes.begin}, r, count, before[r].bytes, output)) return false;
  }
  worker_pool pool(threads);
  if (!pool.valid()) return false;
  range_readers readers{fname, output, {ranges.get(), count}, nullptr, &pool};
  range_readers prefix{fname, output, {before.get(), count}, nullptr, &pool};
  const load_range* failed = nullptr;
  const bool loaded = load_examples(state, readers, bytes.begin > 0 ? &prefix : nullptr, verb, part, failed);
  if (!loaded) report_load_failure(output, fname, failed);
  result = loaded ? 0 : -1;
  return true;
}

// The load on the calling thread, of the whole file or of a part read after the lines before it.
int load_on_caller(training_state& state, const char* fname, const svmlight_part* part, int verb,
                   const output_sink& output) {
  input_file file = part != nullptr ? input_file(fname, output, part->bytes) : input_file(fname, output);
  if (!file.ok()) {
    agree_as_failed(part);
    file.report_failure();
    return -1;
  }
  load_range range{};
  range_readers readers{fname, output, {&range, 1}, &file, nullptr};
  const load_range* failed = nullptr;
  if (load_examples(state, readers, nullptr, verb, part, failed)) return 0;
  if (failed != nullptr)
    report_load_failure(output, fname, failed);
  else
    file.report_failure();
  return -1;
}

int load(training_state& state, const char* fname, const svmlight_part* part, int verb, const output_sink& output,
         std::uint32_t threads) {
  const file_part bytes = part != nullptr ? part->bytes : file_part{};
  int result = -1;
  if (threads > 1 && splittable(fname) && load_on_workers(state, fname, bytes, part, verb, output, threads, result))
    return result;
  return load_on_caller(state, fname, part, verb, output);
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

int load_svmlight_file(training_state& state, const char* fname, int verb, const output_sink& output,
                       std::uint32_t threads) {
  return load(state, fname, nullptr, verb, output, threads);
}

int load_svmlight_part(training_state& state, const char* fname, const svmlight_part& part, int verb,
                       const output_sink& output, std::uint32_t threads) {
  return load(state, fname, &part, verb, output, threads);
}
