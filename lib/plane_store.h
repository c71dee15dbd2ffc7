// One stored cutting plane of sparse data, kept in the cheapest exact form for its density, and the
// sums over it: its products with a dense vector and its share of W's assembly. Planes of
// high-dimensional sets are often nearly dense, and every iteration reads each stored plane, so
// their bytes set the memory and much of the time of a long run.
//
// The forms hold the same components, the ones of the plane being stored that compare unequal to
// 0.0, in ascending position:
//   entries: a position (4 bytes) and a value (8 bytes) per component (sparse planes);
//   bitmap:  a bit per position of the plane, the values in position order, and the count of
//            components before every block of plane_block positions (middle densities);
//   dense:   one value per position (only for a plane whose every position is stored).
// Every sum visits the stored components in ascending position, skipping the absent ones, so it is
// the sum the entries form gives bit for bit (no 0.0 term where no component is stored: it could
// turn a -0.0 sum into +0.0, and 0*inf is NaN). No allocation here: the caller provides the block.
#pragma once

#include <cstddef>
#include <cstdint>

enum class plane_form : std::uint8_t { entries, bitmap, dense };

// Positions per block of the bitmap's count table: the first component of a range is found from
// its block's count and at most 32 words.
constexpr std::uint32_t plane_block = 2048;

// A plane of `length` positions with `count` stored components; all pointers point into one block
// whose first byte is `values` (null when count is 0: an empty plane, entries form).
struct cut_plane {
  plane_form form = plane_form::entries;
  std::uint32_t count = 0;
  std::uint32_t length = 0;
  double* values = nullptr;            // count values in ascending position (dense: length values)
  std::uint32_t* positions = nullptr;  // entries: count positions, ascending
  std::uint64_t* bits = nullptr;       // bitmap: bit p%64 of word p/64 set for a stored position p
  std::uint32_t* ranks = nullptr;      // bitmap: components before position b*plane_block, per block b
};

// The form of least bytes for `count` components of `length` positions (entries on a tie), and the
// 8-byte words of its block (0 for an empty plane).
plane_form cheapest_plane_form(std::uint32_t count, std::uint32_t length);
std::size_t plane_block_words(std::uint32_t count, std::uint32_t length);
// The plane's bytes, as plane_block_words counts them.
std::size_t plane_bytes(const cut_plane& plane);
// The most bytes a plane of `length` positions can take, whatever its count: the bound of a memory
// estimate that cannot know how dense the planes will be.
std::size_t largest_plane_bytes(std::uint32_t length);

// A plane of the cheapest form laid out in `block` (plane_block_words zeroed words; null for count 0).
cut_plane lay_out_plane(std::uint64_t* block, std::uint32_t count, std::uint32_t length);
// Stores the components of cut[first .. last-1] that compare unequal to 0.0, the first of them as
// component number `start` (the count of those before `first`). Ranges filled side by side must
// begin at multiples of 64 (a bitmap word is written whole); the ranges together cover the plane.
// finish_plane then completes the bitmap's count table.
void fill_plane(cut_plane& plane, const double* cut, std::uint32_t first, std::uint32_t last, std::uint32_t start);
void finish_plane(cut_plane& plane);
// Components among cut[first .. last-1] that compare unequal to 0.0.
std::uint32_t count_stored(const double* cut, std::uint32_t first, std::uint32_t last);

// Calls fn(position, value) for every stored component, in ascending position.
template <typename Fn>
void for_each_component(const cut_plane& plane, Fn fn) {
  switch (plane.form) {
    case plane_form::entries:
      for (std::uint32_t j = 0; j < plane.count; ++j) fn(plane.positions[j], plane.values[j]);
      break;
    case plane_form::dense:
      for (std::uint32_t j = 0; j < plane.count; ++j) fn(j, plane.values[j]);
      break;
    case plane_form::bitmap: {
      const double* value = plane.values;
      for (std::uint32_t w = 0; w < (plane.length + 63) / 64; ++w) {
        for (std::uint64_t m = plane.bits[w]; m != 0; m &= m - 1)
          fn(w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(m)), *value++);
      }
      break;
    }
  }
}

// sums[k] += <v, plane k> for first <= k < last: each sum adds v[p]*value over the stored components
// in ascending position, starting from the sum's own value (so H_col's bias term goes first). Four
// sums are formed side by side where planes share a form, each still in its own order.
void plane_products(const cut_plane* planes, std::uint32_t first, std::uint32_t last, const double* v, double* sums);

// W[p] += alpha[k]*value over the planes k < nCuts with alpha[k] > 0, one plane after another in
// plane order, for the positions first <= p < last (a range of W that workers build side by side).
void add_planes_to_W(const cut_plane* planes, const double* alpha, std::uint32_t nCuts, double* W, std::uint32_t first,
                     std::uint32_t last);
