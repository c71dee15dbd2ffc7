// The line search's walk over ranks against the serial walk on all breakpoints sorted. The ranks are
// threads of this process exchanging through shared memory, so the test needs no MPI.
#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "breakpoint_sort.h"
#include "breakpoint_walks.h"
#include "libvesk.h"
#include "rank_walk.h"

namespace {

// R ranks on R threads: every collective writes this rank's values, waits for all, reads, waits.
class thread_ranks {
 public:
  explicit thread_ranks(std::uint32_t R) : R_(R), sync_(R), posted_(R), levels_(R) {
    for (std::uint32_t r = 0; r < R; ++r) levels_[r] = {this, r};
  }
  vesk_rank_level level(std::uint32_t r) { return {r, R_, &sum, &gather, &levels_[r]}; }

 private:
  struct one_rank {
    thread_ranks* all;
    std::uint32_t rank;
  };
  static void sum(double* values, std::uint32_t n, void* context) {
    auto& me = *static_cast<one_rank*>(context);
    thread_ranks& all = *me.all;
    all.posted_[me.rank].assign(values, values + n);
    all.sync_.arrive_and_wait();
    for (std::uint32_t k = 0; k < n; ++k) {
      double total = all.posted_[0][k];
      for (std::uint32_t q = 1; q < all.R_; ++q) total += all.posted_[q][k];
      values[k] = total;
    }
    all.sync_.arrive_and_wait();
  }
  static std::uint32_t gather(const double* values, std::uint32_t n, double* out, void* context) {
    auto& me = *static_cast<one_rank*>(context);
    thread_ranks& all = *me.all;
    all.posted_[me.rank].assign(values, values + n);
    all.sync_.arrive_and_wait();
    std::uint32_t count = 0;
    for (const auto& part : all.posted_) {
      std::copy(part.begin(), part.end(), out + count);
      count += static_cast<std::uint32_t>(part.size());
    }
    all.sync_.arrive_and_wait();
    return count;
  }

  std::uint32_t R_;
  std::barrier<> sync_;
  std::vector<std::vector<double>> posted_;
  std::vector<one_rank> levels_;
};

struct walk_case {
  const char* name;
  std::vector<double> positions;
  std::vector<double> slopes;
  double B;
  double A;
};

// The serial walk over all breakpoints sorted by position.
double serial_step(const walk_case& c) {
  std::vector<double> p = c.positions;
  std::vector<double> s = c.slopes;
  EXPECT_EQ(qsort_data(p.data(), s.data(), static_cast<std::uint32_t>(p.size())), 0);
  return vesk_breakpoint_walk(c.B, c.A, p.data(), s.data(), static_cast<std::uint32_t>(p.size()));
}

// The walk over R ranks, rank r holding the r-th contiguous share of the breakpoints (in the given
// order); every rank's step, which must agree.
std::vector<double> rank_steps(const walk_case& c, std::uint32_t R) {
  thread_ranks ranks(R);
  std::vector<double> steps(R, -1.0);
  std::vector<int> ok(R, 0);
  std::vector<std::thread> threads;
  const std::size_t n = c.positions.size();
  for (std::uint32_t r = 0; r < R; ++r) {
    threads.emplace_back([&, r] {
      const std::size_t first = n * r / R;
      const std::size_t last = n * (r + 1) / R;
      std::vector<double> p(c.positions.begin() + first, c.positions.begin() + last);
      std::vector<double> s(c.slopes.begin() + first, c.slopes.begin() + last);
      const vesk_rank_level level = ranks.level(r);
      ok[r] = vesk_breakpoint_walk_ranks(level, c.B, c.A, p.data(), s.data(), static_cast<std::uint32_t>(p.size()),
                                         qsort_data, nullptr, &steps[r]);
    });
  }
  for (std::thread& t : threads) t.join();
  for (std::uint32_t r = 0; r < R; ++r) EXPECT_TRUE(ok[r]) << "rank " << r;
  return steps;
}

std::vector<walk_case> cases() {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  walk_case spread{"30000 spread breakpoints, turning inside", {}, {}, -2000.0, 50.0};
  for (int k = 0; k < 30000; ++k) {
    spread.positions.push_back(0.001 + 3.0 * unit(random));
    spread.slopes.push_back((k % 2 == 0 ? 1.0 : -1.0) * unit(random) * 0.2);
  }
  walk_case never = spread;
  never.name = "the slope never turns: the last breakpoint";
  never.B = -1e9;
  walk_case at_once = spread;
  at_once.name = "the first breakpoint turns the slope";
  at_once.B = -1e-9;
  walk_case few{"fewer breakpoints than are gathered", {0.5, 0.25, 2.0, 1.0}, {1.0, -0.5, 3.0, 2.0}, -2.0, 0.5};
  walk_case none{"no breakpoint", {}, {}, -1.0, 1.0};
  // 10,000 breakpoints at one position, past which the serial walk stops at the kink.
  walk_case tie{"one position held by more breakpoints than are gathered", std::vector<double>(10000, 0.5),
                std::vector<double>(10000, 1e-3), -1.0, 1.0};
  walk_case tie_crossed = tie;
  tie_crossed.name = "a tie whose first breakpoint turns the slope";
  tie_crossed.slopes.assign(10000, 2.0);
  // Many duplicates next to distinct values, as outputs of repeated examples give.
  walk_case mixed{"duplicates among distinct values", {}, {}, -3000.0, 10.0};
  for (int k = 0; k < 20000; ++k) {
    mixed.positions.push_back(k % 3 == 0 ? 1.5 : 0.01 + 4.0 * unit(random));
    mixed.slopes.push_back(0.5 * unit(random));
  }
  return {spread, never, at_once, few, none, tie, tie_crossed, mixed};
}

TEST(rank_walk, EveryRankFindsTheSerialStep) {
  for (const walk_case& c : cases()) {
    const double serial = serial_step(c);
    for (std::uint32_t R : {1u, 2u, 3u, 5u}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << R << " ranks");
      const std::vector<double> steps = rank_steps(c, R);
      for (double t : steps) EXPECT_EQ(t, steps[0]);
      EXPECT_NEAR(steps[0], serial, 1e-9 * std::max(1.0, std::fabs(serial)));
    }
  }
}

}  // namespace
