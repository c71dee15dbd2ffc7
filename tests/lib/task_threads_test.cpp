// Numbered tasks on threads: every task once, whatever the thread count, and none taken after a failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <ostream>
#include <vector>

#include "task_threads.h"

namespace {

struct share_case {
  std::uint32_t count;
  std::uint32_t threads;
};

void PrintTo(const share_case& c, std::ostream* os) { *os << c.count << " tasks on " << c.threads << " threads"; }

class TaskThreads : public ::testing::TestWithParam<share_case> {};

TEST_P(TaskThreads, RunsEveryTaskOnce) {
  const share_case c = GetParam();
  std::vector<std::atomic<int>> runs(c.count);
  EXPECT_TRUE(run_tasks_on_threads(c.count, c.threads, [&](std::uint32_t t) {
    ++runs[t];
    return true;
  }));
  for (std::uint32_t t = 0; t < c.count; ++t) EXPECT_EQ(runs[t], 1) << "task " << t;
}

// No task (EmptyCount), fewer tasks than threads, more, and one thread.
INSTANTIATE_TEST_SUITE_P(Shares, TaskThreads,
                         ::testing::Values(share_case{0, 4}, share_case{3, 8}, share_case{50, 4}, share_case{7, 1},
                                           share_case{5, 0}));

TEST(TaskThreads, TakesNoTaskAfterAFailure) {
  std::vector<int> runs(6, 0);
  EXPECT_FALSE(run_tasks_on_threads(6, 1, [&](std::uint32_t t) {
    ++runs[t];
    return t != 2;
  }));
  EXPECT_EQ(runs, (std::vector<int>{1, 1, 1, 0, 0, 0}));
}

}  // namespace
