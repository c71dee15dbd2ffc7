#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "plane_store.h"

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

using components = std::vector<std::pair<std::uint32_t, double>>;

// A plane stored from a dense cut in a block of its own.
struct held_plane {
  std::vector<std::uint64_t> block;
  cut_plane plane;
  explicit held_plane(const std::vector<double>& cut) {
    const auto length = static_cast<std::uint32_t>(cut.size());
    const std::uint32_t count = count_stored(cut.data(), 0, length);
    block.assign(plane_block_words(count, length), 0);
    plane = lay_out_plane(block.empty() ? nullptr : block.data(), count, length);
    fill_plane(plane, cut.data(), 0, length, 0);
    finish_plane(plane);
  }
  held_plane(const held_plane&) = delete;
  held_plane& operator=(const held_plane&) = delete;
};

// What each form must hold: the components that compare unequal to 0.0, ascending.
components stored_of(const std::vector<double>& cut) {
  components c;
  for (std::uint32_t p = 0; p < cut.size(); ++p) {
    if (cut[p] != 0.0) c.emplace_back(p, cut[p]);
  }
  return c;
}

components read_back(const cut_plane& plane) {
  components c;
  for_each_component(plane, [&c](std::uint32_t p, double value) { c.emplace_back(p, value); });
  return c;
}

std::uint64_t bits_of(double x) { return std::bit_cast<std::uint64_t>(x); }

// Equal bit for bit, but any NaN for a NaN: which operand's NaN a sum passes on is the compiler's
// choice (it may swap the operands of an addition), in the reference loop as in the library.
bool same_bits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || bits_of(a) == bits_of(b); }

// A cut of `length` positions of which about `density` hold a value; the absent ones are 0.0 or
// -0.0, and the stored ones include NaN, infinities and tiny values.
std::vector<double> make_cut(std::uint32_t length, double density, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const double specials[] = {nan, inf, -inf, 5e-324, -1.5};
  std::vector<double> cut(length);
  for (std::uint32_t p = 0; p < length; ++p) {
    if (u(random) >= density) {
      cut[p] = p % 3 == 0 ? -0.0 : 0.0;
      continue;
    }
    cut[p] = p % 97 == 5 ? specials[p % 5] : u(random) * 4.0 - 2.0;
    if (cut[p] == 0.0) cut[p] = 1.0;
  }
  return cut;
}

struct plane_case {
  const char* name;
  std::uint32_t length;
  double density;  // 1 stores every position; 0 none
  plane_form form;
};
// Lengths that end inside a word, on a word, and past blocks of the count table.
const plane_case cases[] = {
    {"empty", 4099, 0.0, plane_form::entries},
    {"sparse", 4099, 0.02, plane_form::entries},
    {"middle", 4099, 0.5, plane_form::bitmap},
    {"nearly full", 4099, 0.999, plane_form::bitmap},
    {"full", 4099, 1.0, plane_form::dense},
    {"middle, tail of one position", 65, 0.6, plane_form::bitmap},
    {"full, one word", 64, 1.0, plane_form::dense},
    {"one position, stored", 1, 1.0, plane_form::dense},
};

TEST(PlaneForms, EachDensityTakesItsCheapestFormAndGivesBackItsComponents) {
  for (const plane_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> cut = make_cut(c.length, c.density, 7);
    const held_plane held(cut);
    EXPECT_EQ(held.plane.form, c.form);
    const components expected = stored_of(cut);
    const components got = read_back(held.plane);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t j = 0; j < got.size(); ++j) {
      EXPECT_EQ(got[j].first, expected[j].first) << j;
      EXPECT_TRUE(same_bits(got[j].second, expected[j].second)) << j;
    }
    EXPECT_LE(plane_bytes(held.plane), expected.size() * 12);  // never more than positions + values
  }
}

// The bound of the memory estimates is the largest plane of every count, and some count reaches it
// (lengths across the forms' break-even points and a bitmap block's end).
TEST(PlaneForms, LargestPlaneBytesBoundsEveryCount) {
  EXPECT_EQ(largest_plane_bytes(0), 0u);
  for (const std::uint32_t length : {1u, 2u, 63u, 64u, 65u, 2047u, 2048u, 2049u, 5000u}) {
    SCOPED_TRACE(length);
    std::size_t largest = 0;
    for (std::uint32_t count = 0; count <= length; ++count)
      largest = std::max(largest, plane_block_words(count, length) * sizeof(std::uint64_t));
    EXPECT_EQ(largest_plane_bytes(length), largest);
  }
}

// The ranges of a threaded store: word-aligned starts, the last one ending at the cut's end.
TEST(PlaneForms, FilledInWordAlignedPiecesEqualsFilledWhole) {
  for (const plane_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> cut = make_cut(c.length, c.density, 11);
    const held_plane whole(cut);
    std::vector<std::uint64_t> block(whole.block.size(), 0);
    cut_plane pieces = lay_out_plane(block.empty() ? nullptr : block.data(), whole.plane.count, c.length);
    const std::vector<std::uint32_t> bounds = {0, std::min(c.length, 128U), std::min(c.length, 2048U + 64U), c.length};
    for (std::size_t r = 0; r + 1 < bounds.size(); ++r) {
      if (bounds[r] < bounds[r + 1]) fill_plane(pieces, cut.data(), bounds[r], bounds[r + 1], count_stored(cut.data(), 0, bounds[r]));
    }
    finish_plane(pieces);
    EXPECT_EQ(block, whole.block);
  }
}

// A buffer of planes of every form over one length, in mixed order, so that groups of four of one
// form and the ones left over are both formed.
struct plane_buffer {
  std::vector<std::unique_ptr<held_plane>> held;
  std::vector<cut_plane> planes;
  std::vector<std::vector<double>> cuts;
  explicit plane_buffer(std::uint32_t length) {
    const double densities[] = {0.0, 0.02, 0.5, 0.999, 1.0};
    for (std::uint32_t copy = 0; copy < 6; ++copy) {
      for (const double d : densities) {
        if (copy > 2 && d == 0.0) continue;
        cuts.push_back(make_cut(length, d, 100 + copy * 10 + static_cast<std::uint32_t>(d * 1000)));
        held.push_back(std::make_unique<held_plane>(cuts.back()));
        planes.push_back(held.back()->plane);
      }
    }
  }
};

TEST(PlaneForms, ProductsEqualThePositionsAndValuesSumBitForBit) {
  for (const std::uint32_t length : {65U, 4099U}) {
    const plane_buffer buffer(length);
    const auto n = static_cast<std::uint32_t>(buffer.planes.size());
    std::mt19937 random(length);
    std::uniform_real_distribution<double> u(-3.0, 3.0);
    std::vector<double> ordinary(length);
    for (std::uint32_t p = 0; p < length; ++p) ordinary[p] = p % 7 == 0 ? -0.0 : u(random);
    // Infinity and NaN where a plane stores nothing would spoil a sum that reads absent positions.
    std::vector<double> traps(length);
    for (std::uint32_t p = 0; p < length; ++p) traps[p] = p % 2 == 0 ? inf : (p % 3 == 0 ? nan : -0.0);
    for (const auto& [what, v] : {std::pair{"ordinary", &ordinary}, std::pair{"traps", &traps}}) {
      for (const double start : {-0.0, 0.0, 2.5}) {
        SCOPED_TRACE(testing::Message() << length << " positions, " << what << ", from " << start);
        std::vector<double> sums(n, start);
        plane_products(buffer.planes.data(), 0, n, v->data(), sums.data());
        for (std::uint32_t k = 0; k < n; ++k) {
          double expected = start;
          for (const auto& [p, value] : stored_of(buffer.cuts[k])) expected += (*v)[p] * value;
          EXPECT_TRUE(same_bits(sums[k], expected)) << "plane " << k << ": " << sums[k] << " against " << expected;
        }
      }
    }
    // A part of the buffer leaves the sums outside it alone.
    std::vector<double> sums(n, 1.0);
    plane_products(buffer.planes.data(), 3, n - 2, ordinary.data(), sums.data());
    for (const std::uint32_t k : {0U, 1U, 2U, n - 2, n - 1}) EXPECT_EQ(sums[k], 1.0) << k;
  }
}

TEST(PlaneForms, AssemblyOfARangeEqualsAddingThePlanesOneAfterAnother) {
  const std::uint32_t length = 4099;
  const plane_buffer buffer(length);
  const auto n = static_cast<std::uint32_t>(buffer.planes.size());
  std::vector<double> alpha(n);
  for (std::uint32_t k = 0; k < n; ++k) alpha[k] = k % 4 == 1 ? 0.0 : (k % 4 == 2 ? -1.0 : 0.25 * (k + 1));
  alpha[0] = nan;  // not positive: contributes nothing
  std::vector<double> start(length);
  for (std::uint32_t p = 0; p < length; ++p) start[p] = p % 5 == 0 ? -0.0 : 0.5 * p;
  const std::pair<std::uint32_t, std::uint32_t> ranges[] = {
      {0, length}, {1, 4097}, {2048, 4096}, {63, 65}, {4098, 4099}, {700, 700}};
  for (const auto& [first, last] : ranges) {
    SCOPED_TRACE(testing::Message() << "positions " << first << " .. " << last);
    std::vector<double> expected = start;
    for (std::uint32_t k = 0; k < n; ++k) {
      if (!(alpha[k] > 0.0)) continue;
      for (const auto& [p, value] : stored_of(buffer.cuts[k])) {
        if (p >= first && p < last) expected[p] += alpha[k] * value;
      }
    }
    std::vector<double> W = start;
    add_planes_to_W(buffer.planes.data(), alpha.data(), n, W.data(), first, last);
    for (std::uint32_t p = 0; p < length; ++p) EXPECT_TRUE(same_bits(W[p], expected[p])) << "position " << p << ": " << W[p] << " against " << expected[p];
  }
}

}  // namespace
