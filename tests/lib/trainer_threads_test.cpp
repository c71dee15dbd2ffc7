// The trainer's threaded runs: its own team of workers (threads) and a caller's pool.
#include "trainer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "library_output.h"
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

}  // namespace
