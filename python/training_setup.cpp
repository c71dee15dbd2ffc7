/*
 * Checks the class numbers and per-example constants, then shapes them and the options into what
 * the library's trainer takes; library error text comes back as an input_error. Class numbers are
 * mapped to labels without a range test, so check_labels must run before training_problem_of.
 */
#include "training_setup.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr const char* msg_bad_class = "Class number %lld of example %zu out of range [0, %u).";
constexpr const char* msg_bad_constant = "Constant %zu is %.17g; the per-example constants must be non-negative and finite.";

}  // namespace

void check_labels(const std::int64_t* classes, std::size_t n, std::uint32_t n_classes) {
  for (std::size_t i = 0; i < n; ++i)
    if (classes[i] < 0 || classes[i] >= static_cast<std::int64_t>(n_classes))
      throw input_error{vesk::formatted(msg_bad_class, static_cast<long long>(classes[i]), i + 1, n_classes)};
}

void check_constants(const double* constants, std::size_t n) {
  // NaN fails the comparison and infinity the second test; zero passes.
  for (std::size_t i = 0; i < n; ++i)
    if (!(constants[i] >= 0.0 && std::isfinite(constants[i])))
      throw input_error{vesk::formatted(msg_bad_constant, i + 1, constants[i])};
}

vesk::training_problem training_problem_of(mxArray* X, const std::int64_t* classes, std::uint32_t n_classes,
                                           const double* constants, double X0, std::vector<double>& labels) {
  const bool binary = n_classes <= 2;
  const std::uint32_t nData = mxGetN(X);
  // The returned problem is given a pointer into this vector, so labels must stay alive and
  // unresized while the problem is used.
  labels.resize(nData);
  for (std::uint32_t i = 0; i < nData; ++i)
    labels[i] = binary ? (classes[i] == 1 ? 1.0 : -1.0) : static_cast<double>(classes[i] + 1);
  // With three or more classes the constants and X0 are dropped.
  return {X, labels.data(), nData, binary ? 0 : n_classes, binary ? constants : nullptr, binary ? X0 : 0.0};
}

vesk::training_parameters parameters_of(const training_options& options) {
  vesk::training_parameters p;
  p.C = options.C;
  p.solver = options.solver;
  p.forget_after = options.forget_after;
  p.plane_memory = options.plane_memory;
  p.threads = options.threads;
  return p;
}

std::string message_text(std::string text, const std::string& fallback) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  // Trailing newlines are already gone, so "a\nb\n" becomes "a b".
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text.empty() ? fallback : text;
}

input_error library_error(const std::string& prefix, const std::string& errors, const char* fallback) {
  const std::string text = message_text(errors, fallback);
  // The fallback is searched too, so empty errors can still yield a MemoryError.
  const bool memory = text.find("Not enough memory") != std::string::npos;
  return {prefix + text, memory ? PyExc_MemoryError : PyExc_ValueError};
}
