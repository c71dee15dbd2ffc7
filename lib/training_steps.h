// Steps that the library's trainer shares with the programs and modules around it: the progress
// line, the stopping report, the label checks, the folding of labels into the data, the plane rule
// of the run's workers and the 32-bit size check.
#pragma once

#include <cstddef>
#include <cstdint>

#include "libvesk.h"
#include "training_state.h"

// The progress line of one report of the solver on nData examples, into line (size bytes, at least
// progress_line_size for any line: five %f of the largest double); the snprintf result.
constexpr std::size_t progress_line_size = 2048;
int format_progress_line(char* line, std::size_t size, const vesk_stats& stats, std::uint32_t nData);
// The progress line of one iteration to the state's output; user_data is the training_state (its
// nData and output).
void vesk_print(vesk_stats stats, void* user_data);
// Prints nothing; for verbosity 0.
void vesk_print_null(vesk_stats stats, void* user_data);

// Prints "Stopping condition: " and the line that belongs to the solver's exit flag to `out`.
void print_stopping_condition(const output_sink& out, const vesk_stats& stats, double TolRel, double TolAbs,
                              double QPBound, double MaxTime);
// Position of the first of the first nData examples whose label is neither +1 nor -1, or nData.
std::uint32_t first_non_binary_label(const training_state& state);
// Position of the first of the first nData examples whose label is not a class number 1, 2, ...
// (below 1 or not an integer), or nData.
std::uint32_t first_invalid_class_label(const training_state& state);
// The largest class label among the first nData examples (the number of classes nY).
std::uint32_t largest_class_label(const training_state& state);
// Multiplies each of the first nData columns of data_X by its data_y entry, so that every output
// is already a margin.
void fold_labels_into_data(training_state& state);
// The ForgetAfter of a run: `requested` when it is >= 0 (the -f of the programs); otherwise 0 with one
// worker, so that a default one-thread run keeps every plane and is the computation it always was,
// and threaded_forget_after with several workers or ranks (measured in bench/README.md: much less
// memory than keeping every plane, and hardly more iterations).
constexpr std::uint32_t threaded_forget_after = 10;
std::uint32_t forget_after_for(std::int32_t requested, bool several_workers);
// Whether a*b*c stays below 2^32, the limit of the 32-bit positions into dense buffers and of the
// 32-bit sizes of the state (check before allocating a buffer of that many elements).
bool product_below_2_32(std::uint64_t a, std::uint64_t b, std::uint64_t c = 1);

