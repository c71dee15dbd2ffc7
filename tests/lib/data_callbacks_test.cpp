#include "data_callbacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "test_seams.h"
#include "training_state.h"

namespace {

// The training state of these tests; the callbacks reach it through user_data.
training_state state;

// One example's stored entries (row, value), rows ascending; explicit zeros stay stored entries of
// the sparse matrix.
using column = std::vector<std::pair<std::uint32_t, double>>;
// A stored cut: its (position, value) pairs.
using stored_cut = std::vector<std::pair<std::uint32_t, double>>;

enum class layout { sparse, dense };

// Sets up the training state of these tests for one test and releases it at the end. classes = 0
// builds a binary state (L = rows), otherwise a multi-class one (L = rows*classes).
class filled_state {
 public:
  filled_state(layout kind, std::uint32_t rows, const std::vector<column>& columns, const std::vector<double>& labels,
                 std::uint32_t classes, std::uint32_t buf_size, double bias_value)
      : buf_size_(buf_size) {
    release_training_state(state);
    state.BufSize = buf_size;
    const auto n = static_cast<std::uint32_t>(columns.size());
    state.data_X = kind == layout::sparse ? make_sparse(rows, columns) : make_dense(rows, columns);
    state.nData = n;
    state.nDim = rows;
    state.nY = classes;
    state.X0 = bias_value;
    const std::size_t L = static_cast<std::size_t>(rows) * (classes == 0 ? 1 : classes);
    state.data_y = vesk_platform::calloc_array<double>(n);
    for (std::uint32_t i = 0; i < n; ++i) state.data_y[i] = labels[i];
    state.W = vesk_platform::calloc_array<double>(L);
    state.oldW = vesk_platform::calloc_array<double>(L);
    state.new_a = vesk_platform::calloc_array<double>(L);
    state.A0 = vesk_platform::calloc_array<double>(buf_size);
    if (kind == layout::sparse) {
      state.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(buf_size);
    } else {
      state.full_A = vesk_platform::calloc_array<double>(L * buf_size);
    }
  }
  ~filled_state() { release_training_state(state); }
  filled_state(const filled_state&) = delete;
  filled_state& operator=(const filled_state&) = delete;

 private:
  static mxArray* make_sparse(std::uint32_t rows, const std::vector<column>& columns) {
    std::size_t nnz = 0;
    for (const column& c : columns) nnz += c.size();
    mxArray* a = mxCreateSparse(rows, static_cast<std::uint32_t>(columns.size()), nnz, mxREAL);
    std::size_t p = 0;
    for (std::size_t j = 0; j < columns.size(); ++j) {
      mxGetJc(a)[j] = static_cast<mwIndex>(p);
      for (const auto& [row, value] : columns[j]) {
        mxGetIr(a)[p] = row;
        mxGetPr(a)[p] = value;
        ++p;
      }
    }
    mxGetJc(a)[columns.size()] = static_cast<mwIndex>(p);
    return a;
  }
  static mxArray* make_dense(std::uint32_t rows, const std::vector<column>& columns) {
    mxArray* a = mxCreateDoubleMatrix(rows, static_cast<std::uint32_t>(columns.size()), mxREAL);
    for (std::size_t j = 0; j < columns.size(); ++j) {
      for (const auto& [row, value] : columns[j]) mxGetPr(a)[j * rows + row] = value;
    }
    return a;
  }
  std::uint32_t buf_size_;
};

// The dense form of an example column.
std::vector<double> dense_of(const column& c, std::uint32_t rows) {
  std::vector<double> x(rows, 0.0);
  for (const auto& [row, value] : c) x[row] = value;
  return x;
}

double dot(const std::vector<double>& a, const std::vector<double>& b) {
  double sum = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) sum += a[k] * b[k];
  return sum;
}

// Slot s of whichever cut buffer the state has, as its non-zero components. For the sparse buffer
// it also checks that a slot has a block exactly when its count is positive.
stored_cut stored_slot(std::uint32_t s, std::size_t L) {
  stored_cut cut;
  if (state.full_A != nullptr) {
    for (std::size_t k = 0; k < L; ++k) {
      if (state.full_A[s * L + k] != 0.0) cut.emplace_back(static_cast<std::uint32_t>(k), state.full_A[s * L + k]);
    }
    return cut;
  }
  const cut_plane& slot = state.sparse_A.slots[s];
  EXPECT_EQ(slot.count == 0, slot.values == nullptr) << "slot " << s;
  for_each_component(slot, [&cut](std::uint32_t p, double value) { cut.emplace_back(p, value); });
  return cut;
}

// Everything a sequence of adds, two weight assemblies and an output pass leave behind.
struct run_result {
  std::vector<std::vector<double>> H_cols;  // H_col[0 .. s] of each add
  std::vector<stored_cut> slots;
  std::vector<double> A0;  // binary only
  std::vector<double> W;
  double W0 = 0.0;
  double W_sqnorm = 0.0;
  double W_dot_oldW = 0.0;
  std::vector<double> output;
};

void expect_near_all(const std::vector<double>& actual, const std::vector<double>& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t k = 0; k < actual.size(); ++k) EXPECT_NEAR(actual[k], expected[k], 1e-12) << what << "[" << k << "]";
}

// ---- Binary problem -------------------------------------------------------------------------------

constexpr std::uint32_t binary_rows = 4;
// Stored (label-scaled) columns. Example 2 is the negative of example 0 in rows 0 and 2, so those
// components cancel in a cut of both; example 1 carries explicitly stored zeros.
const std::vector<column> binary_columns = {
    {{0, 0.1}, {2, 0.7}},
    {{0, -0.0}, {1, -0.3}, {2, 1.0 / 3.0}, {3, 0.0}},
    {{0, -0.1}, {2, -0.7}, {3, 2.9}},
};
const std::vector<double> binary_labels = {1.0, -1.0, -1.0};
const std::vector<std::vector<std::uint32_t>> binary_cuts = {{0, 1, 2}, {0, 2}, {}, {1, 2}};
const std::vector<double> first_alpha = {0.5, 0.0, 0.3, 1.25};
const std::vector<double> second_alpha = {0.0, 2.0, 0.0, 0.75};

run_result run_binary(layout kind, double bias_value) {
  const auto buf_size = static_cast<std::uint32_t>(binary_cuts.size());
  filled_state fixture(kind, binary_rows, binary_columns, binary_labels, 0, buf_size, bias_value);
  const bool sparse = kind == layout::sparse;
  run_result r;
  for (std::uint32_t s = 0; s < buf_size; ++s) {
    std::vector<double> H_col(s + 1, -7.0);
    const auto len = static_cast<std::uint32_t>(binary_cuts[s].size());
    const int rc =
        (sparse ? sparse_add_new_cut : full_add_new_cut)(H_col.data(), binary_cuts[s].data(), len, s, &state);
    EXPECT_EQ(rc, 0);
    r.H_cols.push_back(H_col);
    r.slots.push_back(stored_slot(s, binary_rows));
  }
  r.A0.assign(state.A0, state.A0 + buf_size);
  const auto compute_W = sparse ? sparse_compute_W : full_compute_W;
  compute_W(&r.W_sqnorm, &r.W_dot_oldW, first_alpha.data(), buf_size, &state);
  compute_W(&r.W_sqnorm, &r.W_dot_oldW, second_alpha.data(), buf_size, &state);
  r.W.assign(state.W, state.W + binary_rows);
  r.W0 = state.W0;
  r.output.assign(state.nData, -7.0);
  EXPECT_EQ((sparse ? sparse_compute_output : full_compute_output)(r.output.data(), &state), 0);
  return r;
}

// The same quantities from their definitions: cut a_k = sum of (x~_i, y_i*X0) over its examples.
run_result expected_binary(double bias_value) {
  std::vector<std::vector<double>> x;
  for (const column& c : binary_columns) x.push_back(dense_of(c, binary_rows));
  std::vector<std::vector<double>> cuts;
  run_result r;
  for (const auto& examples : binary_cuts) {
    std::vector<double> a(binary_rows, 0.0);
    double bias = 0.0;
    for (const std::uint32_t i : examples) {
      for (std::uint32_t k = 0; k < binary_rows; ++k) a[k] += x[i][k];
      bias += binary_labels[i] * bias_value;
    }
    std::vector<double> H_col;
    for (std::size_t k = 0; k < cuts.size(); ++k) H_col.push_back(dot(a, cuts[k]) + bias * r.A0[k]);
    H_col.push_back(dot(a, a) + bias * bias);
    r.H_cols.push_back(H_col);
    cuts.push_back(a);
    r.A0.push_back(bias);
  }
  const auto assemble = [&](const std::vector<double>& alpha, std::vector<double>& w, double& w0) {
    w.assign(binary_rows, 0.0);
    w0 = 0.0;
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      for (std::uint32_t j = 0; j < binary_rows; ++j) w[j] += alpha[k] * cuts[k][j];
      w0 += alpha[k] * r.A0[k];
    }
  };
  std::vector<double> old_w;
  double old_w0 = 0.0;
  assemble(first_alpha, old_w, old_w0);
  assemble(second_alpha, r.W, r.W0);
  r.W_sqnorm = dot(r.W, r.W) + r.W0 * r.W0;
  r.W_dot_oldW = dot(r.W, old_w) + r.W0 * old_w0;
  for (std::size_t i = 0; i < x.size(); ++i) r.output.push_back(dot(r.W, x[i]) + binary_labels[i] * bias_value * r.W0);
  return r;
}

TEST(BinaryCallbacks, MatchTheDefinitionsForBothLayoutsWithAndWithoutBias) {
  for (const layout kind : {layout::sparse, layout::dense}) {
    for (const double bias_value : {1.5, 0.0}) {
      SCOPED_TRACE(testing::Message() << (kind == layout::sparse ? "sparse" : "dense") << ", X0 = " << bias_value);
      const run_result got = run_binary(kind, bias_value);
      const run_result want = expected_binary(bias_value);
      for (std::size_t s = 0; s < want.H_cols.size(); ++s) expect_near_all(got.H_cols[s], want.H_cols[s], "H_col");
      expect_near_all(got.A0, want.A0, "A0");
      expect_near_all(got.W, want.W, "W");
      EXPECT_NEAR(got.W0, want.W0, 1e-12);
      EXPECT_NEAR(got.W_sqnorm, want.W_sqnorm, 1e-12);
      EXPECT_NEAR(got.W_dot_oldW, want.W_dot_oldW, 1e-12);
      expect_near_all(got.output, want.output, "output");
      if (bias_value == 0.0) {
        for (const double a0 : got.A0) EXPECT_EQ(a0, 0.0);
        EXPECT_EQ(got.W0, 0.0);
      }
    }
  }
}

// The two layouts sum the same terms in the same order (the dense one adds zeros besides), so
// cuts, inner products and weights agree bit for bit. Only the binary outputs may differ in the
// last bits: the sparse output adds the bias product after the dot product, the dense one starts
// from it.
void expect_layouts_agree(const run_result& sparse, const run_result& dense, bool outputs_bit_equal) {
  EXPECT_EQ(sparse.H_cols, dense.H_cols);
  EXPECT_EQ(sparse.slots, dense.slots);
  EXPECT_EQ(sparse.A0, dense.A0);
  EXPECT_EQ(sparse.W, dense.W);
  EXPECT_EQ(sparse.W0, dense.W0);
  EXPECT_EQ(sparse.W_sqnorm, dense.W_sqnorm);
  EXPECT_EQ(sparse.W_dot_oldW, dense.W_dot_oldW);
  ASSERT_EQ(sparse.output.size(), dense.output.size());
  for (std::size_t i = 0; i < sparse.output.size(); ++i) {
    if (outputs_bit_equal) {
      EXPECT_EQ(sparse.output[i], dense.output[i]) << i;
    } else {
      EXPECT_DOUBLE_EQ(sparse.output[i], dense.output[i]) << i;
    }
  }
}

TEST(BinaryCallbacks, SparseAndDenseAgree) {
  expect_layouts_agree(run_binary(layout::sparse, 1.5), run_binary(layout::dense, 1.5), false);
}

TEST(BinaryCallbacks, SparseSlotsHoldOnlyTheComponentsThatStayNonZero) {
  const run_result r = run_binary(layout::sparse, 1.5);
  // {0, 1, 2}: row 0 cancels (0.1 - 0.0 - 0.1), the stored zeros of example 1 add nothing.
  ASSERT_EQ(r.slots[0].size(), 3u);
  EXPECT_EQ(r.slots[0][0].first, 1u);
  EXPECT_EQ(r.slots[0][2], (std::pair<std::uint32_t, double>{3, 2.9}));
  // {0, 2}: everything but row 3 cancels.
  EXPECT_EQ(r.slots[1], (stored_cut{{3, 2.9}}));
  // An empty cut stores nothing; its bias component is that of a fresh slot, so its inner products are 0.
  EXPECT_TRUE(r.slots[2].empty());
  EXPECT_EQ(r.A0[2], 0.0);
  EXPECT_EQ(r.H_cols[2], (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(SparseStoreNewCut, StoresWhatComparesUnequalToZeroAndStartsProductsFromTheBias) {
  filled_state fixture(layout::sparse, 4, {{}}, {1.0}, 0, 2, 1.0);
  // Slot 0 by hand: components 0 and 3.
  const double slot0[4] = {2.0, 0.0, 0.0, 5.0};
  ASSERT_TRUE(allocate_sparse_slot(state, 0, 2, 4));
  fill_plane(state.sparse_A.slots[0], slot0, 0, 4, 0);
  state.A0[0] = 3.0;
  state.A0[1] = 0.5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  state.new_a[0] = -0.0;
  state.new_a[1] = nan;
  state.new_a[2] = 0.0;
  state.new_a[3] = 4.0;

  std::vector<double> H_col(2, -7.0);
  ASSERT_EQ(sparse_store_new_cut(state, H_col.data(), 1), 0);
  const stored_cut stored = stored_slot(1, 4);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].first, 1u);
  EXPECT_TRUE(std::isnan(stored[0].second));
  EXPECT_EQ(stored[1], (std::pair<std::uint32_t, double>{3, 4.0}));
  EXPECT_EQ(H_col[0], 0.5 * 3.0 + 4.0 * 5.0);  // slot 0's component 0 meets the -0.0
  EXPECT_TRUE(std::isnan(H_col[1]));
}

// ---- Multi-class problem --------------------------------------------------------------------------

constexpr std::uint32_t mc_rows = 3;
constexpr std::uint32_t mc_classes = 3;
// Examples 0 and 1 have the same features and the classes 1 and 2, so they cancel when each
// competes against the other's class.
const std::vector<column> mc_columns = {
    {{0, 0.25}, {2, -1.1}},
    {{0, 0.25}, {2, -1.1}},
    {{1, 0.6}, {2, 0.35}},
};
const std::vector<double> mc_labels = {1.0, 2.0, 3.0};
const std::vector<std::vector<std::uint32_t>> mc_cuts = {{2, 2, 0}, {0, 1, 2}, {1, 0, 0}, {1, 2, 1}};

run_result run_multiclass(layout kind) {
  const auto buf_size = static_cast<std::uint32_t>(mc_cuts.size());
  filled_state fixture(kind, mc_rows, mc_columns, mc_labels, mc_classes, buf_size, 0.0);
  const bool sparse = kind == layout::sparse;
  run_result r;
  for (std::uint32_t s = 0; s < buf_size; ++s) {
    std::vector<double> H_col(s + 1, -7.0);
    EXPECT_EQ((sparse ? msvm_sparse_add_new_cut : msvm_full_add_new_cut)(H_col.data(), mc_cuts[s].data(), s, &state),
              0);
    r.H_cols.push_back(H_col);
    r.slots.push_back(stored_slot(s, mc_rows * mc_classes));
  }
  const auto compute_W = sparse ? msvm_sparse_compute_W : msvm_full_compute_W;
  compute_W(&r.W_sqnorm, &r.W_dot_oldW, first_alpha.data(), buf_size, &state);
  compute_W(&r.W_sqnorm, &r.W_dot_oldW, second_alpha.data(), buf_size, &state);
  r.W.assign(state.W, state.W + mc_rows * mc_classes);
  r.output.assign(state.nData * state.nY, -7.0);
  EXPECT_EQ((sparse ? msvm_sparse_compute_output : msvm_full_compute_output)(r.output.data(), &state), 0);
  return r;
}

// From the definitions: example i adds x_i to block (label - 1) and subtracts it from block cut_class[i].
run_result expected_multiclass() {
  const std::uint32_t L = mc_rows * mc_classes;
  std::vector<std::vector<double>> cuts;
  run_result r;
  for (const auto& cut_class : mc_cuts) {
    std::vector<double> a(L, 0.0);
    for (std::size_t i = 0; i < mc_columns.size(); ++i) {
      const auto y = static_cast<std::uint32_t>(mc_labels[i]) - 1;
      if (cut_class[i] == y) continue;
      for (const auto& [row, value] : mc_columns[i]) {
        a[y * mc_rows + row] += value;
        a[cut_class[i] * mc_rows + row] -= value;
      }
    }
    std::vector<double> H_col;
    for (const auto& earlier : cuts) H_col.push_back(dot(a, earlier));
    H_col.push_back(dot(a, a));
    r.H_cols.push_back(H_col);
    cuts.push_back(a);
  }
  const auto assemble = [&](const std::vector<double>& alpha) {
    std::vector<double> w(L, 0.0);
    for (std::size_t k = 0; k < cuts.size(); ++k) {
      for (std::uint32_t j = 0; j < L; ++j) w[j] += alpha[k] * cuts[k][j];
    }
    return w;
  };
  const std::vector<double> old_w = assemble(first_alpha);
  r.W = assemble(second_alpha);
  r.W_sqnorm = dot(r.W, r.W);
  r.W_dot_oldW = dot(r.W, old_w);
  for (const column& c : mc_columns) {
    const std::vector<double> x = dense_of(c, mc_rows);
    for (std::uint32_t cls = 0; cls < mc_classes; ++cls) {
      r.output.push_back(dot(std::vector<double>(r.W.begin() + cls * mc_rows, r.W.begin() + (cls + 1) * mc_rows), x));
    }
  }
  return r;
}

TEST(MulticlassCallbacks, MatchTheDefinitionsForBothLayouts) {
  const run_result want = expected_multiclass();
  for (const layout kind : {layout::sparse, layout::dense}) {
    SCOPED_TRACE(kind == layout::sparse ? "sparse" : "dense");
    const run_result got = run_multiclass(kind);
    for (std::size_t s = 0; s < want.H_cols.size(); ++s) expect_near_all(got.H_cols[s], want.H_cols[s], "H_col");
    expect_near_all(got.W, want.W, "W");
    EXPECT_NEAR(got.W_sqnorm, want.W_sqnorm, 1e-12);
    EXPECT_NEAR(got.W_dot_oldW, want.W_dot_oldW, 1e-12);
    expect_near_all(got.output, want.output, "output");
  }
}

TEST(MulticlassCallbacks, SparseAndDenseAgreeBitForBit) {
  expect_layouts_agree(run_multiclass(layout::sparse), run_multiclass(layout::dense), true);
}

// A larger multi-class problem: 23 classes (score groups of 16, 4, 2 and 1 classes) and 9 cuts (inner
// products formed four at a time, with the rest alone, over slots of different lengths). The sparse
// callbacks must give the dense ones' results bit for bit, as on the small problem.
TEST(MulticlassCallbacks, ManyClassesAndCutsAgreeBitForBitWithTheDenseLayout) {
  constexpr std::uint32_t rows = 40;
  constexpr std::uint32_t classes = 23;
  constexpr std::uint32_t examples = 70;
  constexpr std::uint32_t cuts = 9;
  std::uint64_t seed = 99;
  auto next = [&seed](std::uint32_t bound) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(seed >> 33) % bound;
  };
  std::vector<column> columns(examples);
  std::vector<double> labels(examples);
  for (std::uint32_t i = 0; i < examples; ++i) {
    for (std::uint32_t r = 0; r < rows; ++r)
      if (next(3) == 0) columns[i].push_back({r, static_cast<double>(next(1000)) / 37.0 - 13.0});
    labels[i] = 1.0 + next(classes);
  }
  std::vector<std::vector<std::uint32_t>> cut_classes(cuts, std::vector<std::uint32_t>(examples));
  for (auto& cut : cut_classes)
    for (std::uint32_t i = 0; i < examples; ++i) cut[i] = next(4) == 0 ? next(classes) : static_cast<std::uint32_t>(labels[i] - 1);
  std::vector<double> alpha(cuts);
  for (double& a : alpha) a = next(3) == 0 ? 0.0 : static_cast<double>(next(100)) / 31.0;

  const auto run = [&](layout kind) {
    filled_state fixture(kind, rows, columns, labels, classes, cuts, 0.0);
    const bool sparse = kind == layout::sparse;
    run_result r;
    for (std::uint32_t s = 0; s < cuts; ++s) {
      std::vector<double> H_col(s + 1, -7.0);
      EXPECT_EQ((sparse ? msvm_sparse_add_new_cut : msvm_full_add_new_cut)(H_col.data(), cut_classes[s].data(), s, &state), 0);
      r.H_cols.push_back(H_col);
    }
    (sparse ? msvm_sparse_compute_W : msvm_full_compute_W)(&r.W_sqnorm, &r.W_dot_oldW, alpha.data(), cuts, &state);
    r.W.assign(state.W, state.W + rows * classes);
    r.output.assign(examples * classes, -7.0);
    EXPECT_EQ((sparse ? msvm_sparse_compute_output : msvm_full_compute_output)(r.output.data(), &state), 0);
    return r;
  };
  const run_result sparse = run(layout::sparse);
  const run_result dense = run(layout::dense);
  EXPECT_EQ(sparse.H_cols, dense.H_cols);
  EXPECT_EQ(sparse.W, dense.W);
  EXPECT_EQ(sparse.output, dense.output);
}

TEST(MulticlassCallbacks, ZeroAndCancellingCutsStoreNothing) {
  const run_result r = run_multiclass(layout::sparse);
  // Cut 1: every example against its own class.
  EXPECT_TRUE(r.slots[1].empty());
  EXPECT_EQ(r.H_cols[1], (std::vector<double>{0.0, 0.0}));
  // Cut 2: examples 0 and 1 cancel; example 2 (label 3, block 2) against class 0 remains.
  EXPECT_EQ(r.slots[2], (stored_cut{{1, -0.6}, {2, -0.35}, {7, 0.6}, {8, 0.35}}));
  // Cut 0: example 1 (label 2) goes into block 1 with +, against block 2 with -.
  const stored_cut& first = r.slots[0];
  EXPECT_NE(std::find(first.begin(), first.end(), std::pair<std::uint32_t, double>{1 * mc_rows + 0, 0.25}),
            first.end());
}

TEST(MulticlassCallbacks, OneClassGivesOnlyZeroCuts) {
  for (const layout kind : {layout::sparse, layout::dense}) {
    SCOPED_TRACE(kind == layout::sparse ? "sparse" : "dense");
    filled_state fixture(kind, mc_rows, mc_columns, {1.0, 1.0, 1.0}, 1, 2, 0.0);
    const std::vector<std::uint32_t> cut_class = {0, 0, 0};
    const auto add = kind == layout::sparse ? msvm_sparse_add_new_cut : msvm_full_add_new_cut;
    for (std::uint32_t s = 0; s < 2; ++s) {
      std::vector<double> H_col(s + 1, -7.0);
      ASSERT_EQ(add(H_col.data(), cut_class.data(), s, &state), 0);
      EXPECT_EQ(H_col, std::vector<double>(s + 1, 0.0));
      EXPECT_TRUE(stored_slot(s, mc_rows).empty());
    }
    state.W[0] = 2.0;
    state.W[2] = -1.0;
    std::vector<double> output(3, -7.0);
    ASSERT_EQ((kind == layout::sparse ? msvm_sparse_compute_output : msvm_full_compute_output)(output.data(), &state),
              0);
    EXPECT_EQ(output, (std::vector<double>{0.5 + 1.1, 0.5 + 1.1, -0.35}));
  }
}

// ---- Failure of a sparse slot allocation ------------------------------------------------------------

TEST(SparseAddFailure, ReleasesWhatItGotAndLeavesTheSlotEmpty) {
  struct failure_case {
    const char* name;
    bool multiclass;
  };
  for (const failure_case& c : {failure_case{"binary", false}, failure_case{"multi-class", true}}) {
    SCOPED_TRACE(c.name);
    filled_state fixture(layout::sparse, c.multiclass ? mc_rows : binary_rows,
                         c.multiclass ? mc_columns : binary_columns, c.multiclass ? mc_labels : binary_labels,
                         c.multiclass ? mc_classes : 0, 3, 1.0);
    const std::vector<std::uint32_t> examples = {0, 1, 2};
    const std::vector<std::uint32_t> classes = {2, 2, 0};
    const auto add = [&](double* H_col, std::uint32_t s) {
      return c.multiclass ? msvm_sparse_add_new_cut(H_col, classes.data(), s, &state)
                          : sparse_add_new_cut(H_col, examples.data(), 3, s, &state);
    };
    std::vector<double> H_col(2, -7.0);
    ASSERT_EQ(add(H_col.data(), 0), 0);

    test_seams seams;
    seams.slot_allocations_before_failure = 0;
    state.seams = &seams;
    H_col.assign(2, -7.0);
    EXPECT_EQ(add(H_col.data(), 1), -1);
    EXPECT_EQ(H_col, (std::vector<double>{-7.0, -7.0}));
    EXPECT_EQ(state.sparse_A.slots[1].count, 0u);
    EXPECT_EQ(state.sparse_A.slots[1].values, nullptr);

    // The injection fired once; the next slot is stored normally.
    std::vector<double> next(3, -7.0);
    EXPECT_EQ(add(next.data(), 2), 0);
    EXPECT_GT(state.sparse_A.slots[2].count, 0u);
    state.seams = nullptr;
  }
}

}  // namespace
