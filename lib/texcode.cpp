#include "texcode.h"

#include <cstddef>

namespace {

constexpr std::uint32_t codes_per_position = 256;

// The 8-bit pattern of the pixel at row r of column `mid`: a bit for every neighbour strictly
// smaller than the centre.
inline std::uint32_t lbp_code(const std::uint32_t* left, const std::uint32_t* mid, const std::uint32_t* right,
                              std::uint32_t r) {
  const std::uint32_t center = mid[r];
  return (left[r - 1] < center ? 1u : 0u) | (mid[r - 1] < center ? 2u : 0u) | (right[r - 1] < center ? 4u : 0u) |
         (left[r] < center ? 8u : 0u) | (right[r] < center ? 16u : 0u) | (left[r + 1] < center ? 32u : 0u) |
         (mid[r + 1] < center ? 64u : 0u) | (right[r + 1] < center ? 128u : 0u);
}

// Replaces the hh by ww level in the top-left corner of img (column stride `stride`) by the next one,
// whose pixels are the sums of 2x2 blocks; the odd last row or column is dropped. Every target lies
// at or before its sources, so the passes run in place in increasing index order.
void reduce_level(std::uint32_t* img, std::size_t stride, std::uint32_t& hh, std::uint32_t& ww) {
  const std::uint32_t hh_even = hh & ~1u;
  ww /= 2;
  for (std::uint32_t j = 0; j < ww; ++j) {
    std::uint32_t* target = img + j * stride;
    const std::uint32_t* even = img + 2 * j * stride;
    const std::uint32_t* odd = even + stride;
    for (std::uint32_t t = 0; t < hh_even; ++t) target[t] = odd[t] + even[t];
  }
  hh = hh_even / 2;
  for (std::uint32_t j = 0; j < ww; ++j) {
    std::uint32_t* column = img + j * stride;
    for (std::uint32_t y = 0; y < hh; ++y) column[y] = column[2 * y + 1] + column[2 * y];
  }
}

// Visits the entry of every interior position of every level in feature-vector order, calling
// act(entry), with the guards that the header describes.
template <typename Action>
void for_each_entry(std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows, std::uint16_t img_nCols,
                    Action&& act) {
  const std::size_t stride = img_nRows;
  std::uint32_t hh = img_nRows, ww = img_nCols;
  std::uint64_t offset = 0;
  for (;;) {
    if (hh <= 2 || ww <= 2) return;
    const std::uint64_t column_entries = std::uint64_t{codes_per_position} * (hh - 2);
    if (offset + column_entries * (ww - 2) > vec_nDim) return;
    for (std::uint32_t c = 1; c + 1 < ww; ++c) {
      const std::uint32_t* mid = img + c * stride;
      const auto column_start = static_cast<std::uint32_t>(offset);
      for (std::uint32_t r = 1; r + 1 < hh; ++r)
        act(column_start + codes_per_position * (r - 1) + lbp_code(mid - stride, mid, mid + stride, r));
      offset += column_entries;
    }
    if (offset >= vec_nDim) return;
    reduce_level(img, stride, hh, ww);
  }
}

}  // namespace

std::uint32_t texcode_pyr_get_dim(std::uint16_t img_nRows, std::uint16_t img_nCols, std::uint16_t nPyramids) {
  std::uint32_t h = img_nRows, w = img_nCols, positions = 0;
  for (std::uint32_t i = 0; i < nPyramids && (h < w ? h : w) > 2; ++i) {
    positions += (h - 2) * (w - 2);
    h /= 2;
    w /= 2;
  }
  return codes_per_position * positions;
}

void texcode_pyr_features(std::int8_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                          std::uint16_t img_nCols) {
  for_each_entry(vec_nDim, img, img_nRows, img_nCols, [vec](std::uint32_t e) { ++vec[e]; });
}

double texcode_pyr_dotprod(const double* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                           std::uint16_t img_nCols) {
  double dot_prod = 0;
  for_each_entry(vec_nDim, img, img_nRows, img_nCols, [vec, &dot_prod](std::uint32_t e) { dot_prod += vec[e]; });
  return dot_prod;
}

void texcode_pyr_addvec(std::int64_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                        std::uint16_t img_nCols) {
  for_each_entry(vec_nDim, img, img_nRows, img_nCols, [vec](std::uint32_t e) { ++vec[e]; });
}

void texcode_pyr_subvec(std::int64_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                        std::uint16_t img_nCols) {
  for_each_entry(vec_nDim, img, img_nRows, img_nCols, [vec](std::uint32_t e) { --vec[e]; });
}
