// veskcv with its folds on worker threads: both schedules of the folds give the same table and
// model, a run repeats itself, the planes are forgotten by veskbin's rule at every -p, and data too
// small to slice gives the results of one thread at every -p.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::generate;
using trainer_test::lines_of;

// The output without what depends on the clock, the machine or names the run (the time column of
// the table, the tim= of the progress lines, the thread count, the schedule, the model file's name),
// sorted: the progress lines of folds on threads come in any order.
std::vector<std::string> untimed_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string line : lines_of(out)) {
    if (line.find("# of threads") != std::string::npos || line.find("Result saved") != std::string::npos ||
        line.find("schedule") != std::string::npos)
      continue;
    if (const std::size_t tim = line.find("tim="); tim != std::string::npos) line.erase(tim);
    double C = 0.0, error = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf%%", &C, &error) == 2) {  // a table row: drop its time
      const bool marked = line.ends_with(" *");
      line.erase(line.find_last_of(' ', marked ? line.size() - 3 : std::string::npos));
      line.erase(line.find_last_not_of(' ') + 1);  // the time's width varies with its value
      if (marked) line += " *";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct data_case {
  const char* name;
  std::vector<std::string> generator;  // the options of svmlight_gen
  std::vector<std::string> options;    // veskcv's options of the problem
};

// The memory veskcv takes as available while this lives (it decides the schedule of the folds).
class available_memory {
 public:
  explicit available_memory(const char* bytes) {
    if (const char* current = std::getenv(name); current != nullptr) saved_ = current;
    setenv(name, bytes, 1);
  }
  ~available_memory() {
    if (saved_) setenv(name, saved_->c_str(), 1);
    else unsetenv(name);
  }
  available_memory(const available_memory&) = delete;
  available_memory& operator=(const available_memory&) = delete;

 private:
  static constexpr const char* name = "VESKCV_AVAILABLE_MEMORY";
  std::optional<std::string> saved_;
};

// Data large enough for several slices at -p 4 (binary and multi-class), and dense data too small
// for more than one: the folds at once and one after another on the pool give the same table and model,
// at -p 1 and -p 4, and the pool's run repeats itself.
TEST(VeskcvThreads, BothSchedulesGiveTheSameResults) {
  const data_case cases[] = {
      {"binary", {"--seed", "21", "--examples", "14000", "--features", "20000", "--nnz", "40"}, {"-b", "1"}},
      {"multi-class", {"--seed", "22", "--examples", "6000", "--features", "2000", "--nnz", "30", "--classes", "3"}, {}},
      {"dense", {"--seed", "23", "--examples", "300", "--features", "12", "--dense"}, {"-b", "1"}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string train = generate(dir, "train.txt", c.generator);
    int runs = 0;
    const auto run = [&](const char* memory, const char* threads, const char* schedule) {
      const available_memory forced(memory);
      const std::string model = "model." + std::to_string(runs++);
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-k", "4", "-c", "0.01,0.1", "-p", threads, train, dir.file(model)});
      const program_result r = run_program(VESKCV_PATH, args);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_NE(r.out.find(std::string("   schedule       : ") + schedule), std::string::npos) << r.out;
      EXPECT_TRUE(dir.exists(model));
      return std::pair{untimed_lines(r.out), dir.read(model)};
    };
    for (const char* threads : {"1", "4"}) {
      SCOPED_TRACE(std::string("-p ") + threads);
      const auto at_once = run("1e15", threads, threads[0] == '1' ? "folds at once (1)" : "folds at once (4)");
      const auto in_turn = run("0", threads, "one fold at a time");
      EXPECT_EQ(in_turn.first, at_once.first);
      EXPECT_EQ(in_turn.second, at_once.second);
      const auto again = run("0", threads, "one fold at a time");
      EXPECT_EQ(again.first, in_turn.first);
      EXPECT_EQ(again.second, in_turn.second);
    }
  }
}

// veskbin's plane rule in every training, with the default of several workers at every thread count:
// idle planes forgotten after 10 iterations on one slice as on several. At C = 1 this data shows it.
TEST(VeskcvThreads, TheDefaultForgetsPlanesAtEveryThreadCount) {
  struct rule_case {
    const char* threads;
    const char* same;   // the -f of the default
    const char* other;  // an -f that trains otherwise
  };
  const rule_case cases[] = {{"1", "10", "0"}, {"4", "10", "0"}};
  temp_dir dir;
  const std::string train =
      generate(dir, "train.txt", {"--seed", "21", "--examples", "14000", "--features", "20000", "--nnz", "40"});
  for (const rule_case& c : cases) {
    SCOPED_TRACE(std::string("-p ") + c.threads);
    const auto run = [&](std::vector<std::string> forget) {
      forget.insert(forget.end(), {"-b", "1", "-k", "4", "-c", "1", "-p", c.threads, train});
      const program_result r = run_program(VESKCV_PATH, forget);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      return untimed_lines(r.out);
    };
    const auto by_default = run({});
    EXPECT_EQ(by_default, run({"-f", c.same}));
    EXPECT_NE(by_default, run({"-f", c.other}));
  }
}

// -M 0 keeps the planes of the folds trained on the pool (one at a time) by their examples: the run
// succeeds, repeats its table and model, and its sums differ from those of the planes by components.
TEST(VeskcvThreads, PlanesKeptByTheirExamplesRepeatTheirResults) {
  temp_dir dir;
  const std::string train =
      generate(dir, "train.txt", {"--seed", "21", "--examples", "14000", "--features", "20000", "--nnz", "40"});
  const available_memory forced("0");
  int runs = 0;
  const auto run = [&](std::vector<std::string> args) {
    const std::string model = "model." + std::to_string(runs++);
    args.insert(args.end(), {"-b", "1", "-k", "4", "-c", "0.1,1", "-p", "4", train, dir.file(model)});
    const program_result r = run_program(VESKCV_PATH, args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("   schedule       : one fold at a time"), std::string::npos) << r.out;
    return std::pair{untimed_lines(r.out), dir.read(model)};
  };
  const auto by_examples = run({"-M", "0"});
  EXPECT_EQ(run({"-M", "0"}), by_examples);
  EXPECT_NE(run({}).second, by_examples.second);
}

// Data too small for more than one slice trains every fold as on one thread.
TEST(VeskcvThreads, EveryThreadCountGivesTheOneThreadResults) {
  const data_case cases[] = {
      {"binary", {"--seed", "12", "--examples", "500", "--features", "40"}, {"-b", "1"}},
      {"multi-class", {"--seed", "13", "--examples", "500", "--features", "40", "--classes", "3"}, {}},
  };
  for (const data_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string train = generate(dir, "train.txt", c.generator);
    const auto run = [&](const std::string& threads) {
      std::vector<std::string> args = c.options;
      args.insert(args.end(), {"-k", "4", "-c", "0.1,1,10", "-p", threads, train, dir.file("model." + threads)});
      const program_result r = run_program(VESKCV_PATH, args);
      EXPECT_EQ(r.exit_status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      return untimed_lines(r.out);
    };
    const auto one = run("1");
    for (const char* threads : {"2", "4", "9"}) {
      EXPECT_EQ(run(threads), one) << "-p " << threads;
      EXPECT_EQ(dir.read(std::string("model.") + threads), dir.read("model.1")) << "-p " << threads;
    }
  }
}

// The mean Q_P column of the table, row after row.
std::vector<double> mean_objectives(const std::string& out) {
  std::vector<double> Q_P;
  for (const std::string& line : lines_of(out)) {
    double C = 0.0, error = 0.0, spread = 0.0, mean = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf%% %lf%% %lf", &C, &error, &spread, &mean) == 4) Q_P.push_back(mean);
  }
  return Q_P;
}

// Dense data large enough for two slices trains its folds on the pool too: by either schedule the
// same table and model, repeatably, and the objectives of one thread within the tolerance.
TEST(VeskcvThreads, DenseFoldsTrainOnThePool) {
  temp_dir dir;
  const std::string train =
      generate(dir, "train.txt", {"--seed", "24", "--examples", "3600", "--features", "200", "--dense"});
  int runs = 0;
  const auto run = [&](const char* memory, const char* threads) {
    const available_memory forced(memory);
    const std::string model = "model." + std::to_string(runs++);
    const program_result r =
        run_program(VESKCV_PATH, {"-b", "1", "-k", "3", "-c", "0.1,1", "-p", threads, train, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_TRUE(dir.exists(model));
    return std::tuple{untimed_lines(r.out), dir.read(model), mean_objectives(r.out)};
  };
  const auto serial = run("1e15", "1");
  const auto at_once = run("1e15", "4");
  const auto in_turn = run("0", "4");
  const auto again = run("0", "4");
  EXPECT_EQ(std::get<0>(at_once), std::get<0>(in_turn));
  EXPECT_EQ(std::get<1>(at_once), std::get<1>(in_turn));
  EXPECT_EQ(std::get<0>(again), std::get<0>(in_turn));
  EXPECT_EQ(std::get<1>(again), std::get<1>(in_turn));
  const std::vector<double>& one = std::get<2>(serial);
  const std::vector<double>& four = std::get<2>(in_turn);
  ASSERT_EQ(one.size(), 2u);
  ASSERT_EQ(four.size(), one.size());
  for (std::size_t g = 0; g < one.size(); ++g) EXPECT_NEAR(four[g], one[g], 0.02 * one[g]) << g;
  // Both forget by the same rule, and the table's digits may agree: the model's 20 decimals show the sums.
  EXPECT_NE(std::get<1>(in_turn), std::get<1>(serial)) << "the pool's sums differ from one thread's";
}

}  // namespace
