// The trainer's threaded runs: its own team of workers (threads), a caller's pool, and ranks that
// are threads of this process.
#include "trainer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "library_output.h"
#include "rank_callbacks.h"
#include "training_steps.h"
#include "worker_pool.h"

namespace {

struct matrix_deleter {
  void operator()(mxArray* a) const { mxDestroyArray(a); }
};
using matrix_ptr = std::unique_ptr<mxArray, matrix_deleter>;

// n sparse examples of `per_example` features out of nDim, labels from a fixed rule with some flipped
// (so that the problem is not separable and takes several iterations).
struct sparse_set {
  std::uint32_t n, nDim, per_example;
  std::vector<double> labels;

  matrix_ptr matrix(bool dense = false) const { return dense ? full() : sparse(); }

  // The same examples in the full representation.
  matrix_ptr full() const {
    const matrix_ptr S = sparse();
    matrix_ptr X(mxCreateDoubleMatrix(nDim, n, mxREAL));
    const mwIndex* jc = mxGetJc(S.get());
    for (std::uint32_t j = 0; j < n; ++j)
      for (mwIndex k = jc[j]; k < jc[j + 1]; ++k)
        mxGetPr(X.get())[std::size_t{j} * nDim + mxGetIr(S.get())[k]] = mxGetPr(S.get())[k];
    return X;
  }

  matrix_ptr sparse() const {
    matrix_ptr X(mxCreateSparse(nDim, n, std::uint64_t{n} * per_example, mxREAL));
    mwIndex k = 0;
    for (std::uint32_t j = 0; j < n; ++j) {
      mxGetJc(X.get())[j] = k;
      for (std::uint32_t f = 0; f < per_example; ++f, ++k) {
        mxGetIr(X.get())[k] = (j * 7 + f * (nDim / per_example)) % nDim / per_example * per_example + f;
        mxGetPr(X.get())[k] = 1.0 + static_cast<double>((j + f) % 5) / 4.0;
      }
    }
    mxGetJc(X.get())[n] = k;
    return X;
  }
};

sparse_set make_set(std::uint32_t n, std::uint32_t nDim, std::uint32_t per_example) {
  sparse_set set{n, nDim, per_example, std::vector<double>(n)};
  for (std::uint32_t j = 0; j < n; ++j) set.labels[j] = ((j * 7) % nDim < nDim / 2) != (j % 11 == 3) ? 1.0 : -1.0;
  return set;
}

vesk::training_result train(const sparse_set& set, vesk::training_parameters p, bool dense = false) {
  matrix_ptr X = set.matrix(dense);
  vesk::training_result r = vesk::train_classifier({X.get(), set.labels.data(), set.n, 0, nullptr, 1.0}, p);
  EXPECT_FALSE(r.refused()) << r.message.data();
  return r;
}

bool same_rule(const vesk::training_result& a, const vesk::training_result& b, std::uint32_t nDim) {
  return std::memcmp(a.W.get(), b.W.get(), nDim * sizeof(double)) == 0 && a.bias == b.bias;
}

// Enough stored entries for two slices of the trainer's own team: the same rule on every run, and
// the objective of the serial run within the tolerance.
TEST(TrainClassifierThreads, ATeamOfThreadsTrainsRepeatably) {
  const sparse_set set = make_set(40'000, 400, 10);
  vesk::training_parameters p;
  p.solver.TolRel = 1e-4;
  const vesk::training_result serial = train(set, p);
  p.threads = 4;
  p.verbosity = 1;
  p.sink = standard_streams;
  testing::internal::CaptureStdout();
  const vesk::training_result first = train(set, p);
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(text.rfind("Data slices: 20000 \n", 0), 0u) << text.substr(0, 80);
  p.verbosity = 0;
  const vesk::training_result again = train(set, p);
  EXPECT_TRUE(same_rule(first, again, set.nDim));
  EXPECT_GT(first.stats.nIter, 2u);
  EXPECT_NEAR(first.stats.Q_P, serial.stats.Q_P, 2e-4 * serial.stats.Q_P);
}

// The plane rule's default is that of the programs' -f: every plane kept on one slice, forgetting
// after threaded_forget_after solves on several.
TEST(TrainClassifierThreads, TheDefaultPlaneRuleIsThatOfTheWorkers) {
  const sparse_set set = make_set(40'000, 400, 10);
  vesk::training_parameters p;
  p.solver.TolRel = 1e-4;
  const vesk::training_result serial = train(set, p);
  EXPECT_EQ(serial.stats.nCutPlanes, serial.stats.nIter);
  p.forget_after = 1;
  const vesk::training_result forgetting = train(set, p);
  EXPECT_LT(forgetting.stats.nCutPlanes, forgetting.stats.nIter);
  p.threads = 4;
  p.forget_after = threaded_forget_after;
  const vesk::training_result explicit_rule = train(set, p);
  EXPECT_LT(explicit_rule.stats.nCutPlanes, explicit_rule.stats.nIter);  // the rule makes a difference here
  p.forget_after = -1;
  const vesk::training_result by_default = train(set, p);
  EXPECT_TRUE(same_rule(by_default, explicit_rule, set.nDim));
  EXPECT_EQ(by_default.stats.nCutPlanes, explicit_rule.stats.nCutPlanes);
}

// Cuts kept by their examples (plane_memory 0: every one whose set is smaller, which holds on this
// set of many features) reach the objective of the serial run, repeat their rule, and go along with
// forgetting, on a path too.
TEST(TrainClassifierThreads, PlanesKeptByTheirExamplesReachTheSerialObjective) {
  const sparse_set set = make_set(3000, 30'000, 10);
  vesk::training_parameters p;
  p.solver.TolRel = 1e-4;
  const vesk::training_result serial = train(set, p);
  const matrix_ptr X = set.matrix();
  const mwIndex* jc = mxGetJc(X.get());
  example_slicing slicing(set.n, 3, [jc](std::uint32_t j) { return static_cast<std::uint64_t>(jc[j]); });
  worker_pool pool(3);
  ASSERT_TRUE(slicing.valid() && pool.valid());
  const parallel_training parallel{pool, slicing};
  p.pool = &parallel;
  p.plane_memory = 1 << 20;  // a budget no plane set reaches
  const vesk::training_result by_components = train(set, p);
  for (const std::int32_t forget_after : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "forget_after " << forget_after);
    p.forget_after = forget_after;
    p.plane_memory = 0;
    const vesk::training_result first = train(set, p);
    const vesk::training_result again = train(set, p);
    EXPECT_TRUE(same_rule(first, again, set.nDim));
    EXPECT_GT(first.stats.nIter, 2u);
    EXPECT_NEAR(first.stats.Q_P, serial.stats.Q_P, 2e-4 * serial.stats.Q_P);
    if (forget_after == 0) {
      EXPECT_FALSE(same_rule(first, by_components, set.nDim));  // other sums: the sets were used
    }
    // A path keeps its sets from one C to the next (its matrix, which it folds, outlives it).
    const matrix_ptr path_X = set.matrix();
    vesk::training_path path;
    vesk::training_parameters on_path = p;
    on_path.path = &path;
    for (const double C : {0.5, 2.0}) {
      on_path.C = C;
      const vesk::training_result run = vesk::train_classifier({path_X.get(), set.labels.data(), set.n, 0, nullptr, 1.0}, on_path);
      ASSERT_FALSE(run.refused()) << run.message.data();
      vesk::training_parameters alone = p;
      alone.C = C;
      alone.plane_memory = -1;
      const double Q_P = train(set, alone).stats.Q_P;
      EXPECT_NEAR(run.stats.Q_P, Q_P, 2e-4 * Q_P) << "C " << C;
    }
  }
}

// A caller's pool of several slices trains on it, dense data as sparse, as repeatable, even on data
// too small for a team.
TEST(TrainClassifierThreads, ACallersPoolTrainsRepeatably) {
  const sparse_set set = make_set(60, 12, 3);
  for (const bool dense : {false, true}) {
    vesk::training_parameters p;
    p.solver.TolRel = 1e-6;
    const vesk::training_result serial = train(set, p, dense);
    matrix_ptr X = set.matrix();
    const mwIndex* jc = mxGetJc(X.get());
    const std::uint32_t nDim = set.nDim;
    example_slicing slicing(set.n, 3, [jc, nDim, dense](std::uint32_t j) {
      return dense ? std::uint64_t{j} * nDim : static_cast<std::uint64_t>(jc[j]);
    });
    worker_pool pool(3);
    ASSERT_TRUE(slicing.valid() && pool.valid());
    const parallel_training parallel{pool, slicing};
    p.pool = &parallel;
    const vesk::training_result first = train(set, p, dense);
    const vesk::training_result again = train(set, p, dense);
    EXPECT_TRUE(same_rule(first, again, set.nDim)) << dense;
    EXPECT_NEAR(first.stats.Q_P, serial.stats.Q_P, 1e-5 * serial.stats.Q_P) << dense;
  }
}

// R ranks on R threads of this process: every collective posts this rank's values, waits for all,
// reads, waits. With `blocks`, the level has the block steps of its own; without, the trainer
// does them with sums.
class thread_ranks {
 public:
  thread_ranks(std::uint32_t R, bool blocks) : R_(R), blocks_(blocks), sync_(R), posted_(R), contexts_(R) {
    for (std::uint32_t r = 0; r < R; ++r) contexts_[r] = {this, r};
  }
  vesk_rank_level level(std::uint32_t r) {
    return {r, R_, &sum, &gather, &contexts_[r], blocks_ ? &sum_block : nullptr, blocks_ ? &share_blocks : nullptr};
  }

 private:
  struct one_rank {
    thread_ranks* all;
    std::uint32_t rank;
  };
  // Every rank's values posted, then fn(posted) on this rank.
  template <typename Read>
  static void exchange(void* context, const double* values, std::uint32_t n, Read read) {
    auto& me = *static_cast<one_rank*>(context);
    me.all->posted_[me.rank].assign(values, values + n);
    me.all->sync_.arrive_and_wait();
    read(me.all->posted_, me.rank);
    me.all->sync_.arrive_and_wait();
  }
  static void sum(double* values, std::uint32_t n, void* context) {
    exchange(context, values, n, [&](const auto& posted, std::uint32_t) {
      for (std::uint32_t k = 0; k < n; ++k) {
        double total = posted[0][k];
        for (std::size_t q = 1; q < posted.size(); ++q) total += posted[q][k];
        values[k] = total;
      }
    });
  }
  static std::uint32_t gather(const double* values, std::uint32_t n, double* out, void* context) {
    std::uint32_t count = 0;
    exchange(context, values, n, [&](const auto& posted, std::uint32_t) {
      for (const auto& part : posted) {
        std::copy(part.begin(), part.end(), out + count);
        count += static_cast<std::uint32_t>(part.size());
      }
    });
    return count;
  }
  static void sum_block(double* values, std::uint32_t n, void* context) {
    sum(values, n, context);
    const auto& me = *static_cast<one_rank*>(context);
    const index_range own = rank_block(n, me.rank, me.all->R_);
    for (std::uint32_t k = 0; k < n; ++k)
      if (k < own.first || k >= own.last) values[k] = 0.0;
  }
  static void share_blocks(double* values, std::uint32_t n, void* context) {
    exchange(context, values, n, [&](const auto& posted, std::uint32_t) {
      for (std::uint32_t q = 0; q < posted.size(); ++q) {
        const index_range block = rank_block(n, q, static_cast<std::uint32_t>(posted.size()));
        std::copy(posted[q].begin() + block.first, posted[q].begin() + block.last, values + block.first);
      }
    });
  }

  std::uint32_t R_;
  bool blocks_;
  std::barrier<> sync_;
  std::vector<std::vector<double>> posted_;
  std::vector<one_rank> contexts_;
};

// Columns first .. last-1 of X as a matrix of their own.
matrix_ptr columns(const mxArray* X, std::uint32_t first, std::uint32_t last) {
  const std::uint32_t m = mxGetM(X);
  if (!mxIsSparse(X)) {
    matrix_ptr part(mxCreateDoubleMatrix(m, last - first, mxREAL));
    std::copy_n(mxGetPr(X) + std::size_t{first} * m, std::size_t{last - first} * m, mxGetPr(part.get()));
    return part;
  }
  const mwIndex* jc = mxGetJc(X);
  matrix_ptr part(mxCreateSparse(m, last - first, std::max<mwIndex>(jc[last] - jc[first], 1), mxREAL));
  for (std::uint32_t j = first; j <= last; ++j) mxGetJc(part.get())[j - first] = jc[j] - jc[first];
  std::copy(mxGetIr(X) + jc[first], mxGetIr(X) + jc[last], mxGetIr(part.get()));
  std::copy(mxGetPr(X) + jc[first], mxGetPr(X) + jc[last], mxGetPr(part.get()));
  return part;
}

// The examples cut into R contiguous shares (`shares` gives the first example of each), one rank
// each, trained over the ranks with `threads` per rank; every rank's result.
std::vector<vesk::training_result> train_over_ranks(const sparse_set& set, bool dense, std::vector<std::uint32_t> shares,
                                                    bool blocks, vesk::training_parameters p,
                                                    const std::vector<double>& labels) {
  const auto R = static_cast<std::uint32_t>(shares.size());
  shares.push_back(set.n);
  const matrix_ptr X = set.matrix(dense);
  thread_ranks ranks(R, blocks);
  std::vector<vesk::training_result> results(R);
  std::vector<std::thread> threads;
  for (std::uint32_t r = 0; r < R; ++r) {
    threads.emplace_back([&, r] {
      const matrix_ptr own = columns(X.get(), shares[r], shares[r + 1]);
      const vesk_rank_level level = ranks.level(r);
      vesk::training_parameters q = p;
      q.ranks = &level;
      results[r] = vesk::train_classifier(
          {own.get(), labels.data() + shares[r], shares[r + 1] - shares[r], 0, nullptr, 1.0}, q);
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// Over ranks, for both representations, with and without threads in the ranks, a rank without
// examples among them, and with the level's block steps or without: every rank holds the same rule,
// the objective of the serial run within the tolerance, and the block steps done with sums give the
// same numbers. The cut is summed over the ranks, so the iterations differ from the serial run's.
TEST(TrainClassifierRanks, EveryRankGetsTheRuleOfTheSerialObjective) {
  const sparse_set set = make_set(40'000, 400, 10);
  struct case_t {
    const char* name;
    bool dense;
    std::vector<std::uint32_t> shares;
    std::uint32_t threads;
  };
  const case_t cases[] = {
      {"sparse, two ranks", false, {0, 20'000}, 1},
      {"sparse, three ranks, two threads each", false, {0, 10'000, 25'000}, 2},
      {"dense, two ranks, two threads each", true, {0, 20'000}, 2},
      {"sparse, a rank without examples", false, {0, 0, 30'000}, 1},
  };
  vesk::training_parameters p;
  p.solver.TolRel = 1e-4;
  for (const bool dense : {false, true}) {
    const vesk::training_result serial = train(set, p, dense);
    for (const case_t& c : cases) {
      if (c.dense != dense) continue;
      SCOPED_TRACE(c.name);
      vesk::training_parameters q = p;
      q.threads = c.threads;
      const auto with_blocks = train_over_ranks(set, dense, c.shares, true, q, set.labels);
      const auto with_sums = train_over_ranks(set, dense, c.shares, false, q, set.labels);
      for (std::size_t r = 0; r < with_blocks.size(); ++r) {
        ASSERT_FALSE(with_blocks[r].refused() || with_sums[r].refused()) << with_blocks[r].message.data();
        EXPECT_TRUE(same_rule(with_blocks[r], with_blocks[0], set.nDim)) << r;
        EXPECT_EQ(with_blocks[r].stats.nIter, with_blocks[0].stats.nIter);
        for (std::uint32_t d = 0; d < set.nDim; ++d) ASSERT_EQ(with_sums[r].W[d], with_blocks[r].W[d]) << d;
      }
      EXPECT_GT(with_blocks[0].stats.nIter, 2u);
      EXPECT_NEAR(with_blocks[0].stats.Q_P, serial.stats.Q_P, 2e-4 * serial.stats.Q_P);
    }
  }
}

// One rank's problem refused (a label that is not binary): it carries the message, the others know
// that another failed, and none trains.
TEST(TrainClassifierRanks, ARefusalOnOneRankStopsEveryRank) {
  const sparse_set set = make_set(300, 40, 4);
  std::vector<double> labels = set.labels;
  labels[250] = 2.0;
  const auto results = train_over_ranks(set, false, {0, 100, 200}, true, vesk::training_parameters{}, labels);
  for (std::uint32_t r = 0; r < 3; ++r) {
    EXPECT_TRUE(results[r].refused()) << r;
    EXPECT_EQ(results[r].W, nullptr) << r;
    EXPECT_EQ(results[r].failed_elsewhere, r != 2) << r;
  }
  EXPECT_STREQ(results[2].message.data(), "Example 51 has label 2; the labels must be +1 or -1.");
}

}  // namespace
