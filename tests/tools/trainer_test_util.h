// Helpers of the trainer tests: reading model files and progress lines, generating data sets.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"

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
// model file left as it was.
inline void expect_rejected(const char* program, const std::vector<std::string>& options, const std::string& data,
                            const std::string& err) {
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
}

// The percentage of veskpredict's "Classification error: " line; fails the test without one.
inline double classification_error(const std::string& out) {
  double error = 100.0;
  const std::size_t at = out.find("Classification error: ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Classification error: %lf", &error);
  return error;
}

}  // namespace trainer_test
