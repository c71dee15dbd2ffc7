// The loader of a file of per-example regularization constants.
#pragma once

#include <cstdint>

#include "vesk_output.h"

// Reads one regularization constant per line (strtod of the line: a blank line gives 0), from a file
// read as the training file is (compressed, a pipe or standard input, lines of any length). A
// constant that is negative, infinite or NaN is an error naming the line, and so is a file that
// changes between the counting and the reading pass. 0 on success with *vec_C (at
// least one entry allocated) owned by the caller; -1 after printing the reason, with *vec_C and
// *count untouched. The messages and, when verb is non-zero, the progress go to `output`.
int load_regconsts(const char* fname, double** vec_C, std::uint32_t* count, int verb, const output_sink& output);

