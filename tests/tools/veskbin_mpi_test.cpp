// veskbin-mpi run by mpirun on this machine: one rank is veskbin bit for bit; several ranks repeat
// their model and reach veskbin's objective; a failure on one rank's part ends them all.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <vector>

#include "trainer_test_util.h"

namespace {

using trainer_test::last_progress;

// mpirun ends every rank after this many seconds, so that a test can never hang.
constexpr const char* mpirun_timeout = "120";

program_result run_ranks(int ranks, std::vector<std::string> args, const std::string& cwd = {}) {
  std::vector<std::string> all = {"--allow-run-as-root", "--oversubscribe", "--timeout", mpirun_timeout,
                                  "-np",                 std::to_string(ranks), VESKBIN_MPI_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return run_program(MPIEXEC_PATH, all, cwd);
}

std::string stopping_condition(const std::string& out) {
  const std::string marker = "Stopping condition: ";
  const std::size_t at = out.find(marker);
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// More examples than the line search over ranks gathers at once, so that its rounds of pivots run.
class veskbin_mpi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    data_ = trainer_test::generate(*dir_, "train.txt",
                                   {"--seed", "5", "--examples", "9000", "--features", "500", "--nnz", "12"});
    std::string constants;
    for (int i = 0; i < 9000; ++i) constants += i % 7 == 0 ? "0.5\n" : "2\n";
    constants_ = dir_->write("constants.txt", constants);
  }
  static void TearDownTestSuite() { delete dir_; }
  static temp_dir* dir_;
  static std::string data_;
  static std::string constants_;
};
temp_dir* veskbin_mpi::dir_ = nullptr;
std::string veskbin_mpi::data_;
std::string veskbin_mpi::constants_;

// The option sets of the rank tests: the bias, Method 0, per-example constants, -n cutting the
// file inside a rank's part, idle planes forgotten.
std::vector<std::vector<std::string>> option_sets() {
  return {{"-b", "1"},
          {"-m", "0", "-c", "0.1"},
          {"-C", "CONSTANTS", "-b", "1"},
          {"-n", "5000", "-c", "3"},
          {"-b", "1", "-c", "10", "-f", "2"}};
}

std::vector<std::string> with_files(std::vector<std::string> options, const std::string& constants,
                                    const std::string& data, const std::string& model) {
  for (std::string& o : options)
    if (o == "CONSTANTS") o = constants;
  options.push_back(data);
  options.push_back(model);
  return options;
}

TEST_F(veskbin_mpi, OneRankWritesTheModelOfVeskbinWithItsMessages) {
  temp_dir out;
  for (const auto& options : option_sets()) {
    SCOPED_TRACE(testing::PrintToString(options));
    const program_result serial = run_program(VESKBIN_PATH, with_files(options, constants_, data_, out.file("serial")));
    const program_result one = run_ranks(1, with_files(options, constants_, data_, out.file("one")));
    ASSERT_EQ(serial.exit_status, 0) << serial.err;
    ASSERT_EQ(one.exit_status, 0) << one.out << one.err;
    EXPECT_EQ(out.read("one"), out.read("serial"));
    EXPECT_EQ(last_progress(one.out).nIter, last_progress(serial.out).nIter);
    EXPECT_EQ(stopping_condition(one.out), stopping_condition(serial.out));
    EXPECT_NE(one.out.find("Result saved to model file: " + out.file("one")), std::string::npos);
  }
}

TEST_F(veskbin_mpi, SeveralRanksRepeatTheirModelAndReachTheObjectiveOfVeskbin) {
  temp_dir out;
  for (const auto& options : option_sets()) {
    const program_result serial = run_program(VESKBIN_PATH, with_files(options, constants_, data_, out.file("serial")));
    ASSERT_EQ(serial.exit_status, 0) << serial.err;
    const double Q_P = last_progress(serial.out).Q_P;
    for (int ranks : {2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << ranks << " ranks, " << testing::PrintToString(options));
      const program_result first = run_ranks(ranks, with_files(options, constants_, data_, out.file("first")));
      const program_result second = run_ranks(ranks, with_files(options, constants_, data_, out.file("second")));
      ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
      ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
      EXPECT_EQ(out.read("first"), out.read("second"));
      EXPECT_EQ(trainer_test::model_rows(out.read("first")).size(), 501u);
      EXPECT_NEAR(last_progress(first.out).Q_P, Q_P, 0.01 * Q_P);
      EXPECT_EQ(stopping_condition(first.out), stopping_condition(serial.out));
      // Only rank 0 prints: one report.
      EXPECT_EQ(first.out.find("Starting optimization:"), first.out.rfind("Starting optimization:"));
    }
  }
}

// A fault on one rank's part: every rank ends with status 1, the first faulty line of the file is
// the one reported (by its line number in the whole file), once, and no model is written.
TEST_F(veskbin_mpi, AFaultOnOneRanksPartEndsEveryRankWithItsMessage) {
  const std::vector<std::string> lines = trainer_test::lines_of(dir_->read("train.txt"));
  struct fault {
    const char* what;
    std::vector<std::pair<std::size_t, std::string>> replaced;  // 0-based line, new text
    std::vector<std::string> options;
    std::string message;
  };
  const std::vector<fault> faults = {
      {"value not a number (second pass)", {{7000, "+1 3:nan"}}, {}, "Parsing error on line 7001 ."},
      {"empty line (first pass)", {{6500, ""}}, {}, "Parsing error on line 6501 ."},
      {"the earlier of two faults", {{8000, ""}, {2500, ""}}, {}, "Parsing error on line 2501 ."},
      // As in veskbin, the first pass reads the whole file before the second checks every index.
      {"a first-pass fault after a second-pass one", {{8000, ""}, {2500, "+1 5:1 4:1"}}, {},
       "Parsing error on line 8001 ."},
      {"label", {{8500, "+2 1:1"}}, {}, "Line 8501 of the input file has label 2"},
      {"too few constants", {}, {"-C", "SHORT"}, "Number of regularization constants (100) is less than number"},
      {"-n beyond the file", {}, {"-n", "9001"}, "Number of examples in the input file is 9000."},
  };
  temp_dir out;
  std::string shortc;
  for (int i = 0; i < 100; ++i) shortc += "1\n";
  const std::string short_constants = out.write("short.txt", shortc);
  for (const fault& f : faults) {
    std::vector<std::string> changed = lines;
    for (const auto& [at, text] : f.replaced) changed[at] = text;
    std::string text;
    for (const std::string& line : changed) text += line + "\n";
    const std::string data = out.write("faulty.txt", text);
    for (int ranks : {3, 4}) {
      SCOPED_TRACE(testing::Message() << f.what << ", " << ranks << " ranks");
      out.write("model.txt", "old model\n");
      std::vector<std::string> options = f.options;
      for (std::string& o : options)
        if (o == "SHORT") o = short_constants;
      const program_result r = run_ranks(ranks, with_files(options, "", data, out.file("model.txt")));
      EXPECT_EQ(r.exit_status, 1);
      const std::size_t at = r.err.find(f.message);
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(f.message, at + 1), std::string::npos) << r.err;
      EXPECT_EQ(out.read("model.txt"), "old model\n");
    }
  }
}

// Worker threads inside each rank (-p): the passes over the rank's examples and its block of W run on
// its pool. Enough stored entries for two slices in each of two ranks' parts.
TEST(veskbin_mpi_threads, ThreadsInsideRanksRepeatTheirModelAndReachTheObjectiveOfVeskbin) {
  temp_dir dir;
  const std::string data =
      trainer_test::generate(dir, "train.txt", {"--seed", "8", "--examples", "40000", "--features", "3000", "--nnz", "25"});
  const program_result serial = run_program(VESKBIN_PATH, {"-b", "1", data, dir.file("serial")});
  ASSERT_EQ(serial.exit_status, 0) << serial.err;
  const program_result first = run_ranks(2, {"-b", "1", "-p", "2", data, dir.file("first")});
  const program_result second = run_ranks(2, {"-b", "1", "-p", "2", data, dir.file("second")});
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  // Rank 0's part is cut into a second slice at the example that the line names.
  const std::size_t slices = first.out.find("Data slices: ");
  ASSERT_NE(slices, std::string::npos) << first.out;
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(first.out[slices + 13]))) << first.out;
  EXPECT_EQ(dir.read("first"), dir.read("second"));
  const double Q_P = last_progress(serial.out).Q_P;
  EXPECT_NEAR(last_progress(first.out).Q_P, Q_P, 0.01 * Q_P);
  EXPECT_EQ(stopping_condition(first.out), stopping_condition(serial.out));
}

// Fewer lines than ranks: the ranks without examples take part with nothing to add.
TEST(veskbin_mpi_small, MoreRanksThanExamples) {
  temp_dir dir;
  const std::string data = dir.write("train.txt", "+1 1:1 2:0.5\n-1 2:1 3:1\n+1 1:0.5 3:-1\n");
  const program_result serial = run_program(VESKBIN_PATH, {"-v", "0", data, dir.file("serial")});
  const program_result four = run_ranks(4, {"-v", "0", data, dir.file("four")});
  ASSERT_EQ(serial.exit_status, 0) << serial.err;
  ASSERT_EQ(four.exit_status, 0) << four.err;
  const auto w1 = trainer_test::model_rows(dir.read("serial"));
  const auto w4 = trainer_test::model_rows(dir.read("four"));
  ASSERT_EQ(w4.size(), 4u);
  ASSERT_EQ(w1.size(), w4.size());
  for (std::size_t k = 0; k < w1.size(); ++k) EXPECT_NEAR(w4[k][0], w1[k][0], 0.1);
}

}  // namespace
