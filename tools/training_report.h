// What the trainers print about a run besides their own settings: the library's text on the
// standard streams, the lines that every settings report shares, the report after the solver and
// the hint on badly scaled data. Standard output carries the report (standard error when the model
// goes to standard output, see model_writer.h); hints go to standard error.
#pragma once

#include <cstdint>

#include "libvesk.h"
#include "trainer_options.h"
#include "training_state.h"
#include "vesk_output.h"

namespace trainer_cli {

// ---- Messages -----------------------------------------------------------------------------------
inline constexpr const char* msg_input_file = "Input file: %s\n";
inline constexpr const char* msg_starting = "Starting optimization:\n";
inline constexpr const char* msg_planes_forgotten = "Cutting planes stored: %u of the %u made (the others forgotten)\n";
inline constexpr const char* msg_model_saved = "Result saved to model file: %s\n";
inline constexpr const char* msg_scaling_hint =
    "Hint: the training %s; scaling the features (each to [-1, 1], say) usually makes it much faster.\n";

// The library's text: errors and warnings to standard error, everything else to standard output. A
// piece of a line (a progress count) is flushed at once, so that the line grows as the work goes on.
// The sink of every library call of the programs.
void print_to_standard_streams(vesk_message_kind kind, const char* text, void* context);
inline constexpr output_sink standard_streams{print_to_standard_streams, nullptr};

// The density line of the statistics: the stored entries of a sparse matrix among its examples'
// components (veskbin-mpi counts them over its ranks), or the full representation.
void print_density_line(bool sparse, std::uint64_t examples, std::uint32_t dimensions, std::uint64_t stored_entries);
void print_density_line(const training_state& state);
// The stopping parameters and the verbosity, the last lines of every settings report.
void print_stopping_parameters(const settings& s);

// The verbose report after the solver: stopping condition, the planes stored when some were
// forgotten, timing statistics, training error.
void print_training_report(const training_state& state, const vesk_stats& stats, const settings& s,
                           double load_time, double start_time);

// Whether a run's statistics suggest badly scaled features: it stopped by its time limit or with a
// full cutting-plane buffer, or the QP took most of a solver time of a second or more. The reason
// as the hint words it, or null.
const char* scaling_hint_reason(const vesk_stats& stats);
// Prints the hint on standard error when scaling_hint_reason gives a reason.
void print_scaling_hint(const vesk_stats& stats);

}  // namespace trainer_cli
