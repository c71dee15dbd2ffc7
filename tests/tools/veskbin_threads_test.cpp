// veskbin -p: training on worker threads gives the model of a single-threaded run. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"

namespace {

std::vector<double> read_model(const std::string& text) {
  std::vector<double> weights;
  std::istringstream lines(text);
  for (double w; lines >> w;) weights.push_back(w);
  return weights;
}

// The line that follows "Stopping condition: " in a verbose run.
std::string stopping_condition(const std::string& out) {
  const std::string marker = "Stopping condition: ";
  const std::size_t at = out.find(marker);
  if (at == std::string::npos) return {};
  const std::size_t begin = at + marker.size();
  return out.substr(begin, out.find('\n', begin) - begin);
}

TEST(veskbin_threads, FourThreadsTrainTheModelOfOneThread) {
  temp_dir dir;
  const std::string data = dir.file("train.txt");
  // Enough examples that the cuts go to the workers and the line search sorts parts of more than
  // 4096 keys on threads.
  const program_result gen = run_program(
      SVMLIGHT_GEN_PATH, {"--seed", "4", "--examples", "30000", "--features", "3000", "--nnz", "25", data});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;

  for (const char* method : {"0", "1"}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    const program_result one = run_program(VESKBIN_PATH, {"-m", method, "-b", "1", "-c", "10", data, dir.file("one")});
    const program_result four =
        run_program(VESKBIN_PATH, {"-m", method, "-b", "1", "-c", "10", "-p", "4", data, dir.file("four")});
    ASSERT_EQ(one.exit_status, 0) << one.out << one.err;
    ASSERT_EQ(four.exit_status, 0) << four.out << four.err;
    EXPECT_NE(four.out.find("\nData slices: "), std::string::npos);
    EXPECT_NE(four.out.find("   # of threads   : 4\n"), std::string::npos);
    EXPECT_FALSE(stopping_condition(one.out).empty());
    EXPECT_EQ(stopping_condition(four.out), stopping_condition(one.out));

    const std::vector<double> w1 = read_model(dir.read("one"));
    const std::vector<double> w4 = read_model(dir.read("four"));
    ASSERT_EQ(w1.size(), 3001u);
    ASSERT_EQ(w4.size(), w1.size());
    double largest = 0.0;
    for (const double w : w1) largest = std::max(largest, std::abs(w));
    ASSERT_GT(largest, 0.0);
    for (std::size_t k = 0; k < w1.size(); ++k) EXPECT_NEAR(w4[k], w1[k], 1e-6 * largest) << "weight " << k;
  }
}

TEST(veskbin_threads, SlicesArePrintedEvenWhenQuiet) {
  temp_dir dir;
  // Eight examples of two stored entries each: with four threads the slices start at 2, 4 and 6.
  std::string lines;
  for (int j = 0; j < 8; ++j)
    lines += std::string(j % 2 == 0 ? "+1 " : "-1 ") + std::to_string(2 * j + 1) + ":1 " + std::to_string(2 * j + 2) +
             ":0.5\n";
  const std::string data = dir.write("train.txt", lines);
  const program_result run = run_program(VESKBIN_PATH, {"-v", "0", "-p", "4", data, dir.file("model")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "Data slices: 2 4 6 \n");
  EXPECT_EQ(read_model(dir.read("model")).size(), 17u);

  // More threads than examples: one worker per example but the last, which the calling thread takes.
  const std::string two = dir.write("two.txt", "+1 1:1 3:1\n-1 2:1 4:1\n");
  const program_result many = run_program(VESKBIN_PATH, {"-v", "0", "-p", "8", two, dir.file("model2")});
  EXPECT_EQ(many.exit_status, 0) << many.err;
  EXPECT_EQ(many.out, "Data slices: 0 1 \n");
  const program_result single = run_program(VESKBIN_PATH, {"-v", "0", two, dir.file("model1")});
  EXPECT_EQ(dir.read("model2"), dir.read("model1"));
}

}  // namespace
