#include "texcode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using image = std::vector<std::uint32_t>;  // column-major

// Pixel (y, x) of the next pyramid level: the sum of a 2x2 block of the level of h rows.
std::uint32_t block_sum(const image& level, std::uint32_t h, std::uint32_t y, std::uint32_t x) {
  auto at = [&](std::uint32_t r, std::uint32_t c) { return level[r + c * h]; };
  return at(2 * y, 2 * x) + at(2 * y + 1, 2 * x) + at(2 * y, 2 * x + 1) + at(2 * y + 1, 2 * x + 1);
}

// The feature entries of an image, one per interior position and level, computed the plain way: every
// level is a fresh array of 2x2 block sums, and a code is built from a table of neighbours.
std::vector<std::uint32_t> reference_entries(image level, std::uint32_t h, std::uint32_t w, std::uint32_t levels) {
  struct neighbour {
    int dr, dc;
    std::uint32_t weight;
  };
  constexpr neighbour table[] = {{-1, -1, 1}, {-1, 0, 2}, {-1, 1, 4}, {0, -1, 8},
                                 {0, 1, 16},  {1, -1, 32}, {1, 0, 64}, {1, 1, 128}};
  std::vector<std::uint32_t> entries;
  for (std::uint32_t l = 0; l < levels && h > 2 && w > 2; ++l) {
    auto at = [&](std::uint32_t r, std::uint32_t c) { return level[r + c * h]; };
    for (std::uint32_t c = 1; c + 1 < w; ++c)
      for (std::uint32_t r = 1; r + 1 < h; ++r) {
        std::uint32_t code = 0;
        for (const auto& n : table)
          if (at(r + n.dr, c + n.dc) < at(r, c)) code += n.weight;
        entries.push_back(static_cast<std::uint32_t>(entries.size()) * 256 + code);
      }
    image next((h / 2) * (w / 2));
    for (std::uint32_t x = 0; x < w / 2; ++x)
      for (std::uint32_t y = 0; y < h / 2; ++y)
        next[y + x * (h / 2)] = block_sum(level, h, y, x);
    level = std::move(next);
    h /= 2;
    w /= 2;
  }
  return entries;
}

std::vector<std::int8_t> features(image img, std::uint16_t rows, std::uint16_t cols, std::uint32_t nDim) {
  std::vector<std::int8_t> vec(nDim);
  texcode_pyr_features(vec.data(), nDim, img.data(), rows, cols);
  return vec;
}

std::vector<std::int8_t> one_hot(const std::vector<std::uint32_t>& entries, std::uint32_t nDim) {
  std::vector<std::int8_t> vec(nDim);
  for (auto e : entries) ++vec[e];
  return vec;
}

image random_image(std::mt19937& rng, std::uint32_t rows, std::uint32_t cols, std::uint32_t max_value) {
  image img(std::size_t{rows} * cols);
  for (auto& p : img) p = std::uniform_int_distribution<std::uint32_t>(0, max_value)(rng);
  return img;
}

TEST(Texcode, GetDim) {
  struct row {
    std::uint16_t rows, cols, levels;
    std::uint32_t dim;
  };
  const row rows[] = {
      {3, 3, 1, 256},      {6, 6, 1, 4096},   {6, 6, 2, 4352},   {24, 24, 3, 153600}, {24, 24, 4, 153856},
      {7, 5, 10, 3840},    {4, 4, 2, 1024},   {24, 24, 0, 0},    {2, 50, 3, 0},       {50, 2, 3, 0},
      {0, 0, 1, 0},        {5, 5, 1, 2304},   {15, 13, 3, 256 * (13 * 11 + 5 * 4 + 1)},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(texcode_pyr_get_dim(r.rows, r.cols, r.levels), r.dim) << r.rows << "x" << r.cols << " " << r.levels;
  }
}

TEST(Texcode, CodeOfA3By3Image) {
  struct row {
    const char* what;
    image img;
    std::uint32_t code;
  };
  std::vector<row> rows = {
      {"worked example", {1, 4, 7, 2, 5, 8, 3, 6, 9}, 15},
      {"all equal", image(9, 7), 0},
      {"centre largest", {1, 1, 1, 1, 9, 1, 1, 1, 1}, 255},
      {"centre smallest", {3, 3, 3, 3, 1, 3, 3, 3, 3}, 0},
  };
  // One smaller neighbour at a time gives that neighbour's weight: (r-1,c-1) 1, (r-1,c) 2,
  // (r-1,c+1) 4, (r,c-1) 8, (r,c+1) 16, (r+1,c-1) 32, (r+1,c) 64, (r+1,c+1) 128.
  const struct {
    std::uint32_t r, c, weight;
  } neighbours[] = {{0, 0, 1}, {0, 1, 2}, {0, 2, 4}, {1, 0, 8}, {1, 2, 16}, {2, 0, 32}, {2, 1, 64}, {2, 2, 128}};
  for (const auto& n : neighbours) {
    image img(9, 5);
    img[n.r + 3 * n.c] = 4;
    rows.push_back({"single smaller neighbour", img, n.weight});
  }
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(features(r.img, 3, 3, 256), one_hot({r.code}, 256));
    EXPECT_EQ(reference_entries(r.img, 3, 3, 1), std::vector<std::uint32_t>{r.code});  // the reference agrees
  }
}

TEST(Texcode, FourByFourWithTwoLevelsCodesOneLevelAndKeepsTheImage) {
  std::mt19937 rng(1);
  const image original = random_image(rng, 4, 4, 9);
  image img = original;
  const std::uint32_t nDim = texcode_pyr_get_dim(4, 4, 2);
  ASSERT_EQ(nDim, 1024u);
  std::vector<std::int8_t> vec(nDim);
  texcode_pyr_features(vec.data(), nDim, img.data(), 4, 4);
  EXPECT_EQ(vec, one_hot(reference_entries(original, 4, 4, 2), nDim));
  EXPECT_EQ(img, original);
}

TEST(Texcode, SixBySixOnesWithTwoLevels) {
  image img(36, 1);
  const std::uint32_t nDim = texcode_pyr_get_dim(6, 6, 2);
  ASSERT_EQ(nDim, 4352u);
  std::vector<std::int8_t> vec(nDim);
  texcode_pyr_features(vec.data(), nDim, img.data(), 6, 6);
  std::vector<std::uint32_t> zero_codes;
  for (std::uint32_t e = 0; e < nDim; e += 256) zero_codes.push_back(e);
  EXPECT_EQ(zero_codes.size(), 17u);
  EXPECT_EQ(vec, one_hot(zero_codes, nDim));
  for (std::uint32_t c = 0; c < 3; ++c)
    for (std::uint32_t r = 0; r < 3; ++r) EXPECT_EQ(img[r + 6 * c], 4u) << r << "," << c;
}

// 7 rows by 11 columns: level 1 is 3 by 5, built from rows 0-5 and columns 0-9; the last row and
// column of level 0 are dropped.
TEST(Texcode, OddSidesDropTheLastRowAndColumn) {
  std::mt19937 rng(2);
  const image original = random_image(rng, 7, 11, 1000);
  image img = original;
  const std::uint32_t nDim = texcode_pyr_get_dim(7, 11, 2);
  ASSERT_EQ(nDim, 256u * (5 * 9 + 1 * 3));
  std::vector<std::int8_t> vec(nDim);
  texcode_pyr_features(vec.data(), nDim, img.data(), 7, 11);
  EXPECT_EQ(vec, one_hot(reference_entries(original, 7, 11, 2), nDim));
  for (std::uint32_t x = 0; x < 5; ++x)
    for (std::uint32_t y = 0; y < 3; ++y) EXPECT_EQ(img[y + 7 * x], block_sum(original, 7, y, x));
}

TEST(Texcode, ImageWithoutInteriorTouchesNothing) {
  std::mt19937 rng(3);
  for (auto [rows, cols] : {std::pair<std::uint16_t, std::uint16_t>{2, 50}, {50, 2}, {1, 7}}) {
    ASSERT_EQ(texcode_pyr_get_dim(rows, cols, 4), 0u);
    const image original = random_image(rng, rows, cols, 9);
    image img = original;
    std::vector<std::int8_t> vec(1, 42);  // one entry past the (empty) vector
    texcode_pyr_features(vec.data(), 0, img.data(), rows, cols);
    EXPECT_EQ(vec[0], 42);
    EXPECT_EQ(img, original);
  }
}

// The three operations that work without the vector agree with the explicit vector, whose entries
// the plain reference gives, on random images of random sizes and level counts. Small pixel values
// make equal neighbours common; full-range values make the 32-bit sums wrap.
TEST(Texcode, OperationsAgreeWithTheExplicitVector) {
  std::mt19937 rng(4);
  for (int trial = 0; trial < 200; ++trial) {
    const auto rows = static_cast<std::uint16_t>(3 + rng() % 40);
    const auto cols = static_cast<std::uint16_t>(3 + rng() % 40);
    const auto levels = static_cast<std::uint16_t>(1 + rng() % 6);
    const std::uint32_t max_value = trial % 3 == 0 ? 0xFFFFFFFFu : (trial % 3 == 1 ? 3u : 255u);
    SCOPED_TRACE(testing::Message() << rows << "x" << cols << " levels " << levels << " max " << max_value);
    const image original = random_image(rng, rows, cols, max_value);
    const std::uint32_t nDim = texcode_pyr_get_dim(rows, cols, levels);
    const auto entries = reference_entries(original, rows, cols, levels);
    ASSERT_EQ(entries.size() * 256, nDim);

    const auto explicit_vec = one_hot(entries, nDim);
    EXPECT_EQ(features(original, rows, cols, nDim), explicit_vec);

    std::vector<double> weights(nDim);
    for (auto& w : weights) w = std::uniform_real_distribution<double>(-1, 1)(rng);
    double expected_dot = 0;
    for (auto e : entries) expected_dot += weights[e];
    image img = original;
    EXPECT_EQ(texcode_pyr_dotprod(weights.data(), nDim, img.data(), rows, cols), expected_dot);

    std::vector<std::int64_t> acc(nDim);
    for (auto& a : acc) a = std::uniform_int_distribution<std::int64_t>(-5, 5)(rng);
    const auto start = acc;
    img = original;
    texcode_pyr_addvec(acc.data(), nDim, img.data(), rows, cols);
    for (std::uint32_t i = 0; i < nDim; ++i) ASSERT_EQ(acc[i], start[i] + explicit_vec[i]) << i;
    img = original;
    texcode_pyr_subvec(acc.data(), nDim, img.data(), rows, cols);
    EXPECT_EQ(acc, start);
  }
}

TEST(Texcode, DotprodWithOnesCountsThePositions) {
  std::mt19937 rng(5);
  image img = random_image(rng, 24, 24, 255);
  const std::uint32_t nDim = texcode_pyr_get_dim(24, 24, 4);
  const std::vector<double> ones(nDim, 1.0);
  EXPECT_EQ(texcode_pyr_dotprod(ones.data(), nDim, img.data(), 24, 24), nDim / 256.0);
}

// A vec_nDim that is no level count's dimension: only the levels that fit whole are coded, nothing
// outside vec is read or written (the vectors have exactly vec_nDim entries), and the walk ends.
TEST(Texcode, DimensionOutsideTheContractStaysInsideVec) {
  struct row {
    const char* what;
    std::uint16_t rows, cols;
    std::uint32_t vec_nDim, levels_coded;
  };
  const row rows[] = {
      {"zero", 10, 10, 0, 0},
      {"less than level 0", 6, 6, 4000, 0},
      {"between level counts", 6, 6, 4096 + 100, 1},
      {"beyond every level", 4, 4, 5000, 1},
      {"far beyond every level", 24, 24, 200000, 4},
  };
  std::mt19937 rng(6);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    const image original = random_image(rng, r.rows, r.cols, 255);
    auto expected = one_hot(reference_entries(original, r.rows, r.cols, r.levels_coded), r.vec_nDim);
    EXPECT_EQ(features(original, r.rows, r.cols, r.vec_nDim), expected);
    const std::vector<double> ones(r.vec_nDim, 1.0);
    image img = original;
    EXPECT_EQ(texcode_pyr_dotprod(ones.data(), r.vec_nDim, img.data(), r.rows, r.cols),
              texcode_pyr_get_dim(r.rows, r.cols, static_cast<std::uint16_t>(r.levels_coded)) / 256.0);
  }
}

}  // namespace
