// veskcv with its folds on worker threads: every -p gives the table and the model of one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::generate;
using trainer_test::lines_of;

// The output without what depends on the clock or names the run (the time column of the table, the
// tim= of the progress lines, the thread count, the model file's name), sorted: the progress lines
// of folds on threads come in any order.
std::vector<std::string> untimed_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::string line : lines_of(out)) {
    if (line.find("# of threads") != std::string::npos || line.find("Result saved") != std::string::npos) continue;
    if (const std::size_t tim = line.find("tim="); tim != std::string::npos) line.erase(tim);
    double C = 0.0, error = 0.0;
    if (std::sscanf(line.c_str(), "%lf %lf%%", &C, &error) == 2) {  // a table row: drop its time
      const bool marked = line.ends_with(" *");
      line.erase(line.find_last_of(' ', marked ? line.size() - 3 : std::string::npos));
      if (marked) line += " *";
    }
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(VeskcvThreads, EveryThreadCountGivesTheOneThreadResults) {
  struct data_case {
    const char* name;
    std::vector<std::string> generator;
    std::vector<std::string> options;
  };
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

}  // namespace
