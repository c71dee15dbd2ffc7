// What the extension module's fits and its cross-validation path share on the way to the library's
// trainer (lib/trainer.h): the estimator's parameters as the programs' settings, the checks of the
// caller's classes and constants, the problem of a fit on the library's matrix, and the library's
// messages as input_errors. Nothing here needs the interpreter's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "example_matrix.h"
#include "libvesk.h"
#include "trainer.h"

// What the estimator's parameters become: the settings of the programs' options.
struct training_options {
  vesk_settings solver;       // -r, -a, -q, -t, -s, -m
  double C = 1.0;             // -c
  double X0 = 1.0;            // -b (binary only)
  std::uint32_t threads = 1;  // -p
  bool verbose = false;       // -v
  std::int32_t forget_after = -1;  // -f; -1: the programs' default for the fit's workers
  std::int64_t plane_memory = -1;  // -M, megabytes; -1: the trainer's default (training_parameters)
};

// input_error unless every class number lies in [0, n_classes).
void check_labels(const std::int64_t* classes, std::size_t n, std::uint32_t n_classes);
// input_error unless every constant is non-negative and finite.
void check_constants(const double* constants, std::size_t n);

// The problem of veskbin's run on X (two classes: class 1 the label +1, class 0 the label -1, times
// the constant of each example when there are constants) or of veskmc's (class k the label k+1),
// its labels kept in `labels`.
vesk::training_problem training_problem_of(mxArray* X, const std::int64_t* classes, std::uint32_t n_classes,
                                           const double* constants, double X0, std::vector<double>& labels);

// The trainer's parameters of the estimator's (C, the solver settings, the plane rule, the
// planes' memory, the threads), silent.
vesk::training_parameters parameters_of(const training_options& options);

// The library's lines end with a newline; a Python message is one line (`fallback` for none).
std::string message_text(std::string text, const std::string& fallback);
// The library's error text as an exception: MemoryError for memory that ran out (the library's
// messages of it all say "Not enough memory"), ValueError otherwise.
input_error library_error(const std::string& prefix, const std::string& errors, const char* fallback);
