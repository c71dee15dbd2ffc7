// The area under the ROC curve of a set of scores.
#pragma once

#include <cstdint>

#include "vesk_output.h"

// Area under the ROC curve of n scores; label 1 is positive, anything else negative. NaN when a
// class is absent, -1 when memory runs out (after a message to `output`).
double roc_area(const double* score, const std::int32_t* label, std::uint32_t n, const output_sink& output);

