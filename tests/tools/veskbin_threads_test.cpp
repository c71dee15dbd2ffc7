// veskbin -p: training on worker threads gives the model of a single-threaded run. Also run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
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

// The progress lines without their times, which are all that may differ between two runs.
std::vector<std::string> progress_without_times(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const std::size_t at = line.find(": tim=");
    if (at == std::string::npos) continue;
    const std::size_t end = line.find(", ", at);
    lines.push_back(line.erase(at + 2, end == std::string::npos ? std::string::npos : end + 2 - (at + 2)));
  }
  return lines;
}

// A value "NAME=%f" of the last progress line.
double last_progress_value(const std::string& out, const std::string& name) {
  const std::vector<std::string> lines = progress_without_times(out);
  if (lines.empty()) return std::nan("");
  const std::string& line = lines.back();
  const std::size_t at = line.find(" " + name + "=");
  return at == std::string::npos ? std::nan("") : std::stod(line.substr(at + name.size() + 2));
}

// Sparse examples whose values are multiples of 1/4 of at most 2 in magnitude: every sum that forms a
// cut is exact in any order, so threads cannot change a single bit of the training. Popular features
// come first, as in real data; labels follow a planted rule with a few flipped.
std::string exact_examples(int count, int features) {
  std::mt19937 random(21);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> quarter(-8, 8);
  std::vector<double> rule(features);
  for (double& w : rule) w = unit(random) - 0.5;
  std::ostringstream text;
  for (int e = 0; e < count; ++e) {
    std::vector<int> picked;
    for (int k = 0; k < 12; ++k) picked.push_back(static_cast<int>(std::pow(unit(random), 2.0) * features));
    std::sort(picked.begin(), picked.end());
    picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
    std::ostringstream line;
    double score = 0.0;
    for (const int f : picked) {
      const int q = quarter(random);
      if (q == 0) continue;
      score += rule[f] * q;
      line << ' ' << f + 1 << ':' << q / 4.0;
    }
    const bool positive = (score > 0.0) != (unit(random) < 0.05);
    text << (positive ? "+1" : "-1") << line.str() << '\n';
  }
  return text.str();
}

TEST(veskbin_threads, FourThreadsTrainTheSameModelBitForBitWhenSumsAreExact) {
  temp_dir dir;
  const std::string data = dir.write("train.txt", exact_examples(20000, 400));
  for (const char* method : {"0", "1"}) {
    SCOPED_TRACE(testing::Message() << "method " << method);
    const program_result one = run_program(VESKBIN_PATH, {"-m", method, "-b", "1", data, dir.file("one")});
    const program_result four = run_program(VESKBIN_PATH, {"-m", method, "-b", "1", "-p", "4", data, dir.file("four")});
    ASSERT_EQ(one.exit_status, 0) << one.out << one.err;
    ASSERT_EQ(four.exit_status, 0) << four.out << four.err;
    EXPECT_NE(four.out.find("\nData slices: "), std::string::npos);
    EXPECT_EQ(progress_without_times(four.out), progress_without_times(one.out));
    EXPECT_EQ(stopping_condition(four.out), stopping_condition(one.out));
    EXPECT_GT(progress_without_times(one.out).size(), 5u);
    EXPECT_EQ(dir.read("four"), dir.read("one"));
  }
}

// With arbitrary values the threaded cut differs from the serial one in the last bits, and the
// cutting-plane iterations amplify that: the runs stop at different points, each within the
// tolerance of the optimum. Both final rules are then near the unique minimiser w* of the strongly
// convex objective: 0.5*||w - w*||^2 <= Q_P(w) - Q* <= Q_P - Q_D, so that
// ||w_1 - w_4|| <= sqrt(2*gap_1) + sqrt(2*gap_4).
TEST(veskbin_threads, FourThreadsTrainAnEquallyGoodModelOnGeneratedData) {
  temp_dir dir;
  const std::string data = dir.file("train.txt");
  const program_result gen = run_program(
      SVMLIGHT_GEN_PATH, {"--seed", "4", "--examples", "30000", "--features", "3000", "--nnz", "25", data});
  ASSERT_EQ(gen.exit_status, 0) << gen.err;

  const program_result one = run_program(VESKBIN_PATH, {"-b", "1", "-c", "10", data, dir.file("one")});
  const program_result four = run_program(VESKBIN_PATH, {"-b", "1", "-c", "10", "-p", "4", data, dir.file("four")});
  ASSERT_EQ(one.exit_status, 0) << one.out << one.err;
  ASSERT_EQ(four.exit_status, 0) << four.out << four.err;
  EXPECT_EQ(stopping_condition(four.out), "1-Q_D/Q_P <= TolRel(=0.010000) satisfied.");
  EXPECT_EQ(stopping_condition(four.out), stopping_condition(one.out));

  const double Q_P_1 = last_progress_value(one.out, "Q_P");
  const double Q_P_4 = last_progress_value(four.out, "Q_P");
  EXPECT_NEAR(Q_P_4, Q_P_1, 0.01 * Q_P_1);
  const double bound = std::sqrt(2.0 * last_progress_value(one.out, "Q_P-Q_D")) +
                       std::sqrt(2.0 * last_progress_value(four.out, "Q_P-Q_D"));

  const std::vector<double> w1 = read_model(dir.read("one"));
  const std::vector<double> w4 = read_model(dir.read("four"));
  ASSERT_EQ(w1.size(), 3001u);
  ASSERT_EQ(w4.size(), w1.size());
  double distance = 0.0;
  for (std::size_t k = 0; k < w1.size(); ++k) distance += (w4[k] - w1[k]) * (w4[k] - w1[k]);
  EXPECT_LE(std::sqrt(distance), bound);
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
  EXPECT_EQ(single.exit_status, 0) << single.err;
  EXPECT_EQ(dir.read("model2"), dir.read("model1"));
}

}  // namespace
