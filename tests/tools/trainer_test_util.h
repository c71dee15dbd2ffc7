// Helpers of the trainer tests: reading model files and progress lines, generating data sets, and
// the objectives of a model file on a training file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <utility>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "model_writer.h"
#include "trainer_frame.h"
#include "breakpoint_sort.h"
#include "libvesk.h"
#include "run_program.h"
#include "svmlight_loader.h"
#include "temp_dir.h"
#include "training_state.h"
#include "training_steps.h"
#include "vesk_output.h"

namespace trainer_test {

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The numbers of each line of a model file.
inline std::vector<std::vector<double>> model_rows(const std::string& text) {
  std::vector<std::vector<double>> rows;
  for (const std::string& line : lines_of(text)) {
    std::istringstream in(line);
    std::vector<double>& row = rows.emplace_back();
    for (double v; in >> v;) row.push_back(v);
  }
  return rows;
}

// The numbers of a progress line "   7: tim=..., Q_P=..., Q_D=..., ...".
struct progress {
  unsigned nIter = 0;
  double Q_P = 0.0;
  double Q_D = 0.0;
};

// The last progress line of a training run's standard output; fails the test when there is none.
inline progress last_progress(const std::string& out) {
  progress last;
  bool found = false;
  for (const std::string& line : lines_of(out)) {
    progress p;
    double tim = 0.0;
    if (std::sscanf(line.c_str(), "%u: tim=%lf, Q_P=%lf, Q_D=%lf", &p.nIter, &tim, &p.Q_P, &p.Q_D) == 4) {
      last = p;
      found = true;
    }
  }
  EXPECT_TRUE(found) << out;
  return last;
}

// Writes a generated data set with svmlight_gen; the arguments are its options.
inline std::string generate(const temp_dir& dir, const std::string& name, std::vector<std::string> options) {
  options.push_back(dir.file(name));
  const program_result r = run_program(SVMLIGHT_GEN_PATH, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  return dir.file(name);
}

// One run of a trainer with `options` on a training file holding `data`, writing model.txt.
struct trained {
  temp_dir dir;
  program_result result;
  trained(const char* program, const std::string& data, std::vector<std::string> options) {
    options.push_back(dir.write("train.txt", data));
    options.push_back(dir.file("model.txt"));
    result = run_program(program, options);
  }
  std::string model() const { return dir.read("model.txt"); }
};

// A rejected run: exit status 1, `err` among the messages on standard error, and an existing
// model file left as it was. Returns what the run printed.
inline program_result expect_rejected(const char* program, const std::vector<std::string>& options,
                                      const std::string& data, const std::string& err) {
  constexpr const char* old_model = "old model\n";
  temp_dir dir;
  dir.write("model.txt", old_model);
  std::vector<std::string> args = options;
  args.push_back(dir.write("train.txt", data));
  args.push_back(dir.file("model.txt"));
  const program_result r = run_program(program, args, dir.path());
  const std::string what = ::testing::PrintToString(options);
  EXPECT_EQ(r.exit_status, 1) << what;
  EXPECT_NE(r.err.find(err), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(dir.read("model.txt"), old_model) << what;
  return r;
}

// A rejected run as expect_rejected checks it, with nothing on standard output (the options should
// hold -v 0, so that no progress is printed either).
inline void expect_error_on_stderr_only(const char* program, const std::vector<std::string>& options,
                                        const std::string& data, const std::string& err) {
  EXPECT_EQ(expect_rejected(program, options, data, err).out, "") << ::testing::PrintToString(options);
}

// Sanitizer builds abort on an allocation they cannot serve; while this lives, the programs started
// see null from a failed allocation, as from the system's allocator.
class null_from_failed_allocations {
 public:
  null_from_failed_allocations() {
    const char* current = std::getenv("ASAN_OPTIONS");
    if (current != nullptr) saved_ = current;
    const std::string options = saved_.value_or("") + ":allocator_may_return_null=1";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
  }
  ~null_from_failed_allocations() {
    if (saved_) setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    else unsetenv("ASAN_OPTIONS");
  }
  null_from_failed_allocations(const null_from_failed_allocations&) = delete;
  null_from_failed_allocations& operator=(const null_from_failed_allocations&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The solver's buffers for 2e7 cuts cannot be allocated: their Gram matrix would take 3.2e15 bytes,
// more than any address space offers. The run fails at every verbosity.
inline void expect_solver_memory_failure(const char* program, const std::string& data) {
  const null_from_failed_allocations null_allocations;
  for (const char* verbosity : {"0", "1"})
    expect_rejected(program, {"-v", verbosity, "-s", "20000000"}, data,
                    "Not enough memory for the solver; the model file was not written.\n");
}

// A program's end of a run whose callback failed, in this process: `solve` trains on the state
// loaded from `data` after arming the library's failure hook, and must end with exit flag -2; the
// model step must then give exit status 1 with `err` on standard error and leave the old model.
using solve_fn = std::function<vesk_stats(training_state&, const trainer_cli::settings&)>;
inline void expect_failed_solve_keeps_model(const std::string& data, const solve_fn& solve, const std::string& err) {
  constexpr const char* old_model = "old model\n";
  temp_dir dir;
  trainer_cli::run_files files{dir.write("train.txt", data), dir.write("model.txt", old_model)};
  trainer_cli::settings s;
  s.verbosity = 0;
  training_state state;
  ASSERT_EQ(load_svmlight_file(state, files.example_file.c_str(), 0, output_sink{}), 0);
  ASSERT_TRUE(mxIsSparse(state.data_X)) << "the slot hook fails only sparse adds";
  state.nDim = mxGetM(state.data_X);
  state.nData = mxGetN(state.data_X);
  const vesk_stats stats = solve(state, s);
  EXPECT_EQ(stats.exitflag, vesk_exit_failure);
  ::testing::internal::CaptureStderr();
  const int status = trainer_cli::report_and_save(state, stats, s, files, 0.0, [](std::FILE*) { return true; });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), err);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(dir.read("model.txt"), old_model);
}

// The percentage of veskpredict's "Classification error: " line; fails the test without one.
inline double classification_error(const std::string& out) {
  double error = 100.0;
  const std::size_t at = out.find("Classification error: ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Classification error: %lf", &error);
  return error;
}

// ---- Examples and objectives recomputed from a model file ----------------------------------------

// One line of an SVM^light file.
struct example {
  int label = 0;
  std::vector<std::pair<std::size_t, double>> features;  // 0-based index, value
};

inline std::vector<example> read_examples(const std::string& path) {
  std::vector<example> examples;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream tokens(line);
    example& e = examples.emplace_back();
    tokens >> e.label;
    for (std::string token; tokens >> token;) {
      const std::size_t colon = token.find(':');
      e.features.emplace_back(std::stoul(token.substr(0, colon)) - 1, std::stod(token.substr(colon + 1)));
    }
  }
  return examples;
}

inline double dot(const std::vector<double>& w, const example& e) {
  double sum = 0.0;
  for (const auto& [j, v] : e.features)
    if (j < w.size()) sum += w[j] * v;
  return sum;
}

inline double sqnorm(const std::vector<double>& w) {
  double sum = 0.0;
  for (double v : w) sum += v * v;
  return sum;
}

// 0.5*(||W||^2 + W0^2) + sum_i C_i*max(0, 1 - y_i*(W.x_i + X0*W0)); the model's last line is X0*W0.
inline double binary_objective(const std::string& model, const std::vector<example>& data, const std::vector<double>& C,
                        double X0) {
  const auto rows = model_rows(model);
  std::vector<double> w;
  for (std::size_t j = 0; j + 1 < rows.size(); ++j) w.push_back(rows[j].at(0));
  const double bias = rows.back().at(0);
  const double W0 = X0 != 0.0 ? bias / X0 : 0.0;
  double loss = 0.0;
  for (std::size_t i = 0; i < data.size(); ++i)
    loss += C[i] * std::max(0.0, 1.0 - data[i].label * (dot(w, data[i]) + bias));
  return 0.5 * (sqnorm(w) + W0 * W0) + loss;
}

// 0.5*||W||^2 + C*sum_i max(0, max_{j != y_i} 1 + r_ij - r_iy_i); column c of the model is class c+1.
inline double multiclass_objective(const std::string& model, const std::vector<example>& data, double C) {
  const auto rows = model_rows(model);
  const std::size_t classes = rows.at(0).size();
  std::vector<std::vector<double>> w(classes);
  for (const auto& row : rows)
    for (std::size_t c = 0; c < classes; ++c) w[c].push_back(row.at(c));
  double regularizer = 0.0;
  for (const auto& wc : w) regularizer += sqnorm(wc);
  double loss = 0.0;
  for (const example& e : data) {
    const std::size_t y = static_cast<std::size_t>(e.label - 1);
    const double own = dot(w[y], e);
    double worst = 0.0;
    for (std::size_t c = 0; c < classes; ++c)
      if (c != y) worst = std::max(worst, 1.0 + dot(w[c], e) - own);
    loss += C * worst;
  }
  return 0.5 * regularizer + loss;
}

// The determinism and objective checks of a trainer's worker threads: for -p 2, 3 and 8, two runs
// give the same model file, stop by the relative gap, and reach a final Q_P within TolRel (0.01) of the
// -p 1 run's. train(T, model) runs the trainer with -p T into the model file `model` of `dir`;
// check(T, run) adds the program's own checks of the first run of each T.
inline void expect_threads_repeat_and_reach_one_thread_objective(
    const temp_dir& dir, const std::function<program_result(const std::string&, const std::string&)>& train,
    const std::function<void(const std::string&, const program_result&)>& check) {
  const program_result one = train("1", "one");
  const double TolRel = 0.01;
  const double Q_P_1 = last_progress(one.out).Q_P;
  for (const std::string T : {"2", "3", "8"}) {
    SCOPED_TRACE("-p " + T);
    const program_result first = train(T, "first");
    const program_result second = train(T, "second");
    EXPECT_EQ(dir.read("first"), dir.read("second"));
    EXPECT_NE(first.out.find("Stopping condition: 1-Q_D/Q_P <= TolRel(=0.010000) satisfied."), std::string::npos);
    EXPECT_NEAR(last_progress(first.out).Q_P, Q_P_1, TolRel * Q_P_1);
    check(T, first);
  }
}

// The check of a threaded run on dense data: the full matrix, trained on several slices, no warning.
inline void expect_dense_data_on_slices(const std::string& /*T*/, const program_result& first) {
  EXPECT_NE(first.out.find("Full matrix representation used.\n"), std::string::npos);
  EXPECT_NE(first.out.find("Data slices: "), std::string::npos) << first.out;
  EXPECT_EQ(first.err, "");
}

}  // namespace trainer_test
