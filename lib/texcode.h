// Pyramid LBP features of a small grey-level image, and linear operations on the feature vector
// that never build it. Level l+1 of the pyramid sums 2x2 blocks of level l (unsigned 32-bit, in the
// caller's image buffer); every interior pixel of every level owns a block of 256 entries, indexed
// by its 8-bit local binary pattern. No allocation, no global state, no output.
//
// The four traversal operations overwrite img with its pyramid: callers pass a scratch copy. They
// expect vec_nDim = texcode_pyr_get_dim(img_nRows, img_nCols, levels) for some levels >= 1 and then
// cover exactly those levels. Any other vec_nDim is safe too: a level is coded only when all its
// entries lie below vec_nDim (so 0 touches nothing), and the walk ends at the first level without
// interior positions.
#pragma once

#include <cstdint>

// Length of the feature vector of an img_nRows x img_nCols image over nPyramids levels.
std::uint32_t texcode_pyr_get_dim(std::uint16_t img_nRows, std::uint16_t img_nCols, std::uint16_t nPyramids);

// Adds 1 to the entry of every position; vec has vec_nDim entries.
void texcode_pyr_features(std::int8_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                          std::uint16_t img_nCols);
// Sum of vec over the entries of every position: the dot product with the binary feature vector.
double texcode_pyr_dotprod(const double* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                           std::uint16_t img_nCols);
// Adds the binary feature vector to vec; texcode_pyr_subvec subtracts it.
void texcode_pyr_addvec(std::int64_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                        std::uint16_t img_nCols);
void texcode_pyr_subvec(std::int64_t* vec, std::uint32_t vec_nDim, std::uint32_t* img, std::uint16_t img_nRows,
                        std::uint16_t img_nCols);
