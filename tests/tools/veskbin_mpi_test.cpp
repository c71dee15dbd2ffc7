// veskbin-mpi run by mpirun on this machine: one rank is veskbin bit for bit; several ranks repeat
// their model and reach veskbin's objective; a failure on one rank's part ends them all.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "compressed.h"
#include "trainer_test_util.h"
#include "vesk_version.h"

namespace {

using trainer_test::last_progress;

// mpirun ends every rank after this many seconds, so that a test can never hang.
constexpr const char* mpirun_timeout = "120";

// Variables (VAR=VALUE) set for every rank or for the last rank alone.
struct rank_env {
  std::string every_rank;
  std::string last_rank;
};

// `ranks` ranks of veskbin-mpi with `args`, in the environment `env`.
program_result run_ranks(int ranks, const std::vector<std::string>& args, const std::string& cwd = {},
                         const rank_env& env = {}) {
  std::vector<std::string> all = {"--allow-run-as-root", "--oversubscribe", "--timeout", mpirun_timeout};
  if (!env.every_rank.empty()) all.insert(all.end(), {"-x", env.every_rank});
  const auto add_ranks = [&](int count, std::vector<std::string> command) {
    all.insert(all.end(), {"-np", std::to_string(count)});
    command.push_back(VESKBIN_MPI_PATH);
    all.insert(all.end(), command.begin(), command.end());
    all.insert(all.end(), args.begin(), args.end());
  };
  if (env.last_rank.empty()) {
    add_ranks(ranks, {});
  } else {
    if (ranks > 1) {
      add_ranks(ranks - 1, {});
      all.push_back(":");
    }
    add_ranks(1, {"/usr/bin/env", env.last_rank});
  }
  return run_program(MPIEXEC_PATH, all, cwd);
}

std::string stopping_condition(const std::string& out) {
  const std::string marker = "Stopping condition: ";
  const std::size_t at = out.find(marker);
  return at == std::string::npos ? std::string() : out.substr(at, out.find('\n', at) - at);
}

// The constant of example i in the -C file of the option sets.
double constant_of(std::size_t i) { return i % 7 == 0 ? 0.5 : 2.0; }

// More examples than the line search over ranks gathers at once, so that its rounds of pivots run.
class veskbin_mpi : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    data_ = trainer_test::generate(*dir_, "train.txt",
                                   {"--seed", "5", "--examples", "9000", "--features", "500", "--nnz", "12"});
    std::string constants;
    for (int i = 0; i < 9000; ++i) constants += constant_of(i) == 0.5 ? "0.5\n" : "2\n";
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

// The option sets of the rank tests: the bias, Method 0 (whose Q_P is the norm that the ranks
// assemble), per-example constants, -n cutting the file inside a rank's part, idle planes forgotten.
std::vector<std::vector<std::string>> option_sets() {
  return {{"-b", "1"},
          {"-m", "0", "-b", "1", "-c", "0.1"},
          {"-C", "CONSTANTS", "-b", "1"},
          {"-n", "5000", "-c", "3"},
          {"-b", "1", "-c", "10", "-f", "2"}};
}

// The objective of a model file on the examples and constants that an option set selects.
double objective_of(const std::vector<std::string>& options, const std::string& model,
                    const std::vector<trainer_test::example>& data) {
  double C = 1.0, X0 = 0.0;
  std::size_t n = data.size();
  bool per_example = false;
  for (std::size_t k = 0; k < options.size(); ++k) {
    if (options[k] == "-c") C = std::stod(options[k + 1]);
    if (options[k] == "-b") X0 = std::stod(options[k + 1]);
    if (options[k] == "-n") n = std::stoul(options[k + 1]);
    per_example = per_example || options[k] == "-C";
  }
  std::vector<double> constants(n, C);
  for (std::size_t i = 0; per_example && i < n; ++i) constants[i] = constant_of(i);
  return trainer_test::binary_objective(model, {data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n)},
                                        constants, X0);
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
  const auto data = trainer_test::read_examples(data_);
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
      // The reported Q_P is the objective of the written rule, to the six decimals printed.
      const double written = objective_of(options, out.read("first"), data);
      EXPECT_NEAR(last_progress(first.out).Q_P, written, 1e-9 * written + 5e-7);
      EXPECT_EQ(stopping_condition(first.out), stopping_condition(serial.out));
      // Only rank 0 prints: one report.
      EXPECT_EQ(first.out.find("Starting optimization:"), first.out.rfind("Starting optimization:"));
    }
  }
}

// The lines that rank 0 loaded: the last count of its first pass (" 1000 2000 2250 EOF.").
long rank_0_lines(const std::string& out) {
  const std::size_t end = out.find(" EOF.", out.find("Analysing input data..."));
  if (end == std::string::npos) return -1;
  return std::stol(out.substr(out.rfind(' ', end - 1) + 1, end));
}

// A compressed file is cut by its decompressed text: each rank loads the lines that it loads from the
// plain file (about a quarter of them at 4 ranks), so the model is the plain file's.
TEST_F(veskbin_mpi, ACompressedFileIsCutAsThePlainFileIs) {
  temp_dir out;
  const std::string text = dir_->read("train.txt");
  const program_result plain = run_ranks(4, {"-c", "3", data_, out.file("plain")});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  const long quarter = 9000 / 4;
  EXPECT_NEAR(rank_0_lines(plain.out), quarter, 0.05 * quarter) << plain.out;
  const std::vector<std::pair<std::string, std::string>> packed = {{"train.txt.gz", gzip_of(text)},
                                                                   {"train.txt.xz", xz_of(text)}};
  for (const auto& [name, bytes] : packed) {
    SCOPED_TRACE(name);
    const program_result r = run_ranks(4, {"-c", "3", out.write(name, bytes), out.file("packed")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(rank_0_lines(r.out), rank_0_lines(plain.out)) << r.out;
    EXPECT_TRUE(out.read("packed") == out.read("plain")) << "the models differ";
  }
  // With threads in the ranks, the plain file's shares are cut again for the threads, and a
  // compressed file's are read on one thread: the ranks still hold the same lines.
  for (const std::string& file : {data_, out.file("train.txt.gz")}) {
    SCOPED_TRACE(file);
    const program_result r = run_ranks(4, {"-c", "3", "-p", "3", file, out.file("threads")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(rank_0_lines(r.out), rank_0_lines(plain.out)) << r.out;
    EXPECT_TRUE(out.read("threads") == out.read("plain")) << "the models differ";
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
    rank_env env = {};
  };
  const std::vector<fault> faults = {
      {"value not a number (second pass)", {{7000, "+1 3:nan"}}, {}, "Parsing error on line 7001 ."},
      {"empty line (first pass)", {{6500, ""}}, {}, "Parsing error on line 6501 ."},
      {"the earlier of two faults", {{8000, ""}, {2500, ""}}, {}, "Parsing error on line 2501 ."},
      // As in veskbin, the first pass reads the whole file before the second checks every index.
      {"a first-pass fault after a second-pass one", {{8000, ""}, {2500, "+1 5:1 4:1"}}, {},
       "Parsing error on line 8001 ."},
      // Threads inside the ranks read each rank's part and count the lines before it.
      {"the earlier of two faults, on threads", {{8000, ""}, {2500, ""}}, {"-p", "2"}, "Parsing error on line 2501 ."},
      {"a second-pass fault, on threads", {{7000, "+1 3:nan"}}, {"-p", "3"}, "Parsing error on line 7001 ."},
      {"label", {{8500, "+2 1:1"}}, {}, "Line 8501 of the input file has label 2"},
      {"too few constants", {}, {"-C", "SHORT"}, "Number of regularization constants (100) is less than number"},
      {"-n beyond the file", {}, {"-n", "9001"}, "Number of examples in the input file is 9000."},
      // One block per slot: the third cut's store fails on the last rank alone.
      {"a rank's store of a cut", {}, {}, "The solver failed in iteration 3; the model file was not written.",
       {"", "VESKBIN_MPI_SLOT_FAILURE=2"}},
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
      const program_result r =
          run_ranks(ranks, with_files(options, "", data, out.file("model.txt")), {}, f.env);
      EXPECT_EQ(r.exit_status, 1);
      const std::size_t at = r.err.find(f.message);
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(f.message, at + 1), std::string::npos) << r.err;
      EXPECT_EQ(out.read("model.txt"), "old model\n");
    }
  }
}

// The bytes that the ranks send are counted at every exchange: a 2-rank run sends a fixed number,
// fewer when idle planes are forgotten (the default of several ranks), as the products of a new cut
// are formed with the planes held only.
TEST_F(veskbin_mpi, TrafficOfTwoRanksIsCountedWhole) {
  temp_dir out;
  const auto traffic = [&](const char* forget_after) {
    const program_result r = run_ranks(2, {"-v", "0", "-b", "1", "-f", forget_after, data_, out.file("model.txt")},
                                       {}, {"VESKBIN_MPI_TRAFFIC=1", ""});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.err;
  };
  EXPECT_EQ(traffic("0"), "Traffic: 2 ranks, 37 iterations, 22693 bytes sent per iteration by all ranks (11390 by rank 0)\n");
  EXPECT_EQ(traffic("10"), "Traffic: 2 ranks, 37 iterations, 22630 bytes sent per iteration by all ranks (11359 by rank 0)\n");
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

// Dense data train on the workers inside the ranks too: the same model on every run, the objective
// of veskbin's within the tolerance.
TEST(veskbin_mpi_threads, DenseDataTrainOnTheWorkersOfEachRank) {
  temp_dir dir;
  const std::string data =
      trainer_test::generate(dir, "train.txt", {"--seed", "9", "--examples", "8000", "--features", "120", "--dense"});
  const program_result serial = run_program(VESKBIN_PATH, {"-b", "1", data, dir.file("serial")});
  ASSERT_EQ(serial.exit_status, 0) << serial.err;
  const program_result one_thread = run_ranks(2, {"-b", "1", data, dir.file("one")});
  const program_result first = run_ranks(2, {"-b", "1", "-p", "2", data, dir.file("first")});
  const program_result second = run_ranks(2, {"-b", "1", "-p", "2", data, dir.file("second")});
  ASSERT_EQ(one_thread.exit_status, 0) << one_thread.out << one_thread.err;
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  ASSERT_EQ(second.exit_status, 0) << second.out << second.err;
  EXPECT_NE(first.out.find("Data slices: "), std::string::npos) << first.out;
  EXPECT_EQ(first.err.find("Multi-thread support"), std::string::npos) << first.err;
  EXPECT_EQ(dir.read("first"), dir.read("second"));
  EXPECT_NE(dir.read("first"), dir.read("one")) << "the workers' sums are not one thread's";
  const double Q_P = last_progress(serial.out).Q_P;
  EXPECT_NEAR(last_progress(first.out).Q_P, Q_P, 0.01 * Q_P);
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

// Every check of veskbin, with its messages, before anything is trained: the model file that is the
// training file (the ranks would overwrite their data), a model file that cannot be created, a
// training file that cannot be opened, a label with its hint. Standard input reaches one rank only.
TEST(veskbin_mpi_small, TheFilesAreCheckedAsVeskbinChecksThem) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", "+1 1:1\n-1 2:1\n+1 1:2\n-1 2:2\n");
  const std::string labels = dir.write("labels.txt", "+1 1:1\n2 2:1\n");
  const std::vector<std::vector<std::string>> cases = {
      {train, train},
      {train, dir.file("no_dir/model.txt")},
      {dir.file("missing.txt"), dir.file("model.txt")},
      {labels, dir.file("model.txt")},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const program_result serial = run_program(VESKBIN_PATH, args);
    ASSERT_EQ(serial.exit_status, 1);
    const program_result ranks = run_ranks(2, args);
    EXPECT_EQ(ranks.exit_status, 1);
    const std::size_t at = ranks.err.find(serial.err);
    EXPECT_NE(at, std::string::npos) << ranks.err;
    EXPECT_EQ(ranks.err.find(serial.err, at + 1), std::string::npos) << "once: " << ranks.err;
  }
  EXPECT_EQ(dir.read("train.txt"), "+1 1:1\n-1 2:1\n+1 1:2\n-1 2:2\n");
  EXPECT_FALSE(dir.exists("model.txt"));

  const program_result piped = run_ranks(2, {"-", dir.file("model.txt")});
  EXPECT_EQ(piped.exit_status, 1);
  EXPECT_NE(piped.err.find("Input file -: the processes cannot share standard input or a pipe; save the data to a "
                           "file first.\n"),
            std::string::npos)
      << piped.err;

  const program_result version = run_ranks(2, {"--version"});
  EXPECT_EQ(version.exit_status, 0);
  EXPECT_EQ(version.out, std::string("veskbin-mpi (vesk) ") + VESK_VERSION + "\n");
}

// "-" as the model file: rank 0's standard output holds the model alone, veskbin's bytes with one rank.
TEST(veskbin_mpi_small, DashAsTheModelFileIsStandardOutput) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", "+1 1:1 2:0.5\n-1 2:1 3:1\n+1 1:0.5 3:-1\n");
  ASSERT_EQ(run_program(VESKBIN_PATH, {"-v", "0", train, dir.file("serial")}).exit_status, 0);
  const program_result one = run_ranks(1, {train, "-"});
  ASSERT_EQ(one.exit_status, 0) << one.err;
  EXPECT_EQ(one.out, dir.read("serial"));
  EXPECT_NE(one.err.find("Result saved to model file: -\n"), std::string::npos) << one.err;
}

}  // namespace
