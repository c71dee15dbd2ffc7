// The loader of SVM^light training files into the training state, and its choice between the
// sparse and the full matrix.
#pragma once

#include <cstdint>

#include "line_input.h"
#include "training_state.h"

// Reads an SVM^light training file (plain or compressed, a pipe or standard input "-", lines of any
// length; see input_stream.h) in two passes into state.data_X (dense or sparse, whichever needs
// less memory, see choose_svmlight_layout) and state.data_y; sets neither nData nor nDim. A line that does
// not parse, or whose indices are not strictly ascending from 1 on, is an error naming the line, and
// so is a file that differs in the second pass from what the first measured; the last message of a
// failure names the file (and the line) with a hint at the cause where the text shows it. 0 on
// success; -1 after printing the reason (whatever was allocated is left in the state for the caller
// to release). Messages, and with verb non-zero the progress and the statistics, go to `output`.
//
// With `threads` > 1 a plain regular file is read on that many workers, each taking the lines that
// start in one byte range of it (cut at line starts) in both passes and storing them in place: the
// same matrix, bit for bit, and the same messages as on one thread (the first defective line in file
// order is the one reported; the progress of a pass is printed when the pass is over). Compressed
// and piped input, or workers that cannot be set up, are read on the calling thread.
int load_svmlight_file(training_state& state, const char* fname, int verb, const output_sink& output,
                       std::uint32_t threads = 1);

// The sizes of a training file, or of a part of it, that its first pass measures.
struct svmlight_sizes {
  std::uint64_t N = 0;      // lines (examples)
  std::uint32_t nDim = 0;   // largest last index of a line
  std::uint64_t nnz = 0;    // features of all lines
};

// One part of a training file read by one of several processes that share the training: the lines
// that start in `bytes` (the lines before them are read past and counted, so that messages name the
// lines of the whole file). Between the two passes `agree` receives whether this part's first pass
// succeeded and its sizes, and returns whether every part's did, after setting `whole` to the sizes
// of the whole file (reported when verbose; its nDim is the dimension of the stored part) and
// `layout` to the sizes by which every part chooses its representation, so that they all choose
// alike. It is called once by every load, with ok false when the file cannot even be opened, so that
// no part waits for one that has stopped.
struct svmlight_part {
  file_part bytes;
  bool (*agree)(bool ok, const svmlight_sizes& part, svmlight_sizes& whole, svmlight_sizes& layout, void* context);
  void* context;
};

// load_svmlight_file of one part: the same messages and checks, for the part's lines. On workers,
// the lines before the part are counted on them too, rather than read past.
int load_svmlight_part(training_state& state, const char* fname, const svmlight_part& part, int verb,
                       const output_sink& output, std::uint32_t threads = 1);

// Representation of a training file of N examples, nDim rows and nnz non-zeros, with bytes_per_nnz
// bytes per stored entry of a sparse matrix: the one with the smaller memory estimate (sparse when
// they are equal), or the other one (fallback) when the smaller would not fit the 32-bit positions.
// A sparse matrix needs nnz < 2^32, a full one nDim*N < 2^32, both N < 2^32. Allocates nothing.
enum class svmlight_layout { sparse, full, too_many_examples, too_large };
struct svmlight_layout_choice {
  svmlight_layout layout;
  bool fallback;  // the other representation would need less memory but exceeds its limit
};
svmlight_layout_choice choose_svmlight_layout(std::uint64_t N, std::uint32_t nDim, std::uint64_t nnz,
                                              unsigned bytes_per_nnz);

