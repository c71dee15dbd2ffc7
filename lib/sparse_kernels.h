// Kernels on the columns of a sparse matrix: scaling, adding, subtracting and inner products with a
// dense vector, one column or many at a time. No allocation, no state.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vesk_platform.h"

// Column j of the sparse matrix A; every row index must lie inside v. Indices are read as unsigned
// 32-bit numbers in both builds.
void mul_sparse_col(mxArray* A, std::uint32_t j, double x);            // column j *= x, in place
void add_sparse_col(double* v, const mxArray* A, std::uint32_t j);      // v += column j
void subtract_sparse_col(double* v, const mxArray* A, std::uint32_t j); // v -= column j
double dp_sparse_col(const double* v, const mxArray* A, std::uint32_t j);  // <v, column j>, storage order
// The same sums over many columns at once, each exactly as the one-column kernel forms it; they read
// the scattered entries of v ahead of use, which is where whole passes over the data spend their time.
// out[j] = <v, column j> for first <= j < last.
void dp_sparse_cols(double* out, const double* v, const mxArray* A, std::uint32_t first, std::uint32_t last);
// v += column cols[q] for q = 0 .. count-1, in that order.
void add_sparse_cols(double* v, const mxArray* A, const std::uint32_t* cols, std::uint32_t count);
// v += weights[j] * column j for first <= j < last, in that order, skipping the columns of weight 0.
void add_weighted_sparse_cols(double* v, const mxArray* A, const double* weights, std::uint32_t first,
                              std::uint32_t last);
// The prefetch distance of these kernels, in stored entries.
constexpr std::size_t prefetch_distance = 64;
