// [Features,CroppedWin] = veskscales(Images,imSize,Wins,winSize,height_of_pyramid[,verb]): cuts
// windows out of uint8 images, mirrors them left to right on request, and returns each window's
// pyramid LBP feature vector and its pixels, one column per window.
#include <cstddef>
#include <cstdint>

#include "mex.h"
#include "module_support.h"
#include "texcode.h"

namespace {

constexpr const char* msg_wrong_arity = "Improper number of input arguments.";
constexpr const char* msg_dimension = "Dimension of Images does not match to im_H*im_W.";
constexpr const char* msg_no_scratch = "Not enough memory for croped_window.";
constexpr const char* msg_no_outputs = "Not enough memory for the outputs.";
constexpr const char* msg_sizes = "Arguments imSize and winSize must each hold two doubles.";
constexpr const char* msg_window_too_large =
    "Argument winSize must not exceed 65535 per side or 12582912 pixels in all.";
constexpr const char* msg_wins_layout = "Argument Wins must be a uint32 matrix of 4 rows [image_idx; x1; y1; mirror].";
constexpr const char* msg_images_class = "Argument Images must be a uint8 matrix.";
constexpr const char* msg_no_image = "Window %u refers to image %u, but there are %u images.";
constexpr const char* msg_outside = "Window %u does not lie inside its image.";
constexpr const char* msg_no_levels = "Argument height_of_pyramid must be at least 1.";
constexpr const char* settings_input =
    "Input data:\n   # of images     : %d\n   image height    : %d\n   image width     : %d\n";
constexpr const char* settings_features =
    "Feature representation:\n   base window height        : %d\n   base window width         : %d\n"
    "   nPyramids                 : %d\n   # of virtual examples     : %d\n   # of features per example : %d\n";

constexpr double uint32_max = 4294967295.0;
// The interior positions of all levels number less than 4/3 of a window's pixels, so up to this many
// pixels the feature vector's length, 256 per position, fits in 32 bits.
constexpr double max_window_pixels = 3.0 * (1 << 22);
constexpr std::uint32_t fields_per_window = 4;

struct window {
  std::uint32_t image_idx, x1, y1, mirror;  // 1-based image, first column and first row
};

struct settings {
  std::uint32_t nImages, im_H, im_W;
  std::uint32_t nData;
  std::uint16_t win_H, win_W, nPyramids;
  std::uint32_t nDim;
};

// The two entries of a size argument, each truncated; only a double array holds doubles to read.
void read_size(const mxArray* a, double out[2]) {
  using module_support::truncate_into;
  if (!module_support::is_full_double(a) || mxGetNumberOfElements(a) < 2) module_support::fail(msg_sizes);
  const double* v = mxGetPr(a);
  out[0] = truncate_into(v[0], 0, uint32_max);
  out[1] = truncate_into(v[1], 0, uint32_max);
}

const window* read_windows(const mxArray* wins, std::uint32_t& nData) {
  nData = mxIsEmpty(wins) ? 0 : static_cast<std::uint32_t>(mxGetN(wins));
  if (nData == 0) return nullptr;
  // Four 32-bit fields per column are read; any other layout would be read out of its bounds.
  if (!mxIsUint32(wins) || mxGetM(wins) != fields_per_window) module_support::fail(msg_wins_layout);
  return static_cast<const window*>(mxGetData(wins));
}

// Rejects the first window that names no image or does not lie inside its image. Pixels are read as
// bytes, so with windows to cut Images must hold bytes (a sparse or a cell array holds fewer).
void check_windows(const mxArray* images, const window* wins, const settings& s) {
  if (s.nData > 0 && !mxIsUint8(images)) module_support::fail(msg_images_class);
  for (std::uint32_t i = 0; i < s.nData; ++i) {
    const window& w = wins[i];
    if (w.image_idx < 1 || w.image_idx > s.nImages) module_support::failf(msg_no_image, i + 1, w.image_idx, s.nImages);
    const bool inside = w.x1 >= 1 && std::uint64_t{w.x1} - 1 + s.win_W <= s.im_W && w.y1 >= 1 &&
                        std::uint64_t{w.y1} - 1 + s.win_H <= s.im_H;
    if (!inside) module_support::failf(msg_outside, i + 1);
  }
}

settings read_settings(const mxArray* prhs[], const window*& wins) {
  using module_support::fail;
  settings s{};
  s.nImages = static_cast<std::uint32_t>(mxGetN(prhs[0]));
  double im_size[2];
  read_size(prhs[1], im_size);
  s.im_H = static_cast<std::uint32_t>(im_size[0]);
  s.im_W = static_cast<std::uint32_t>(im_size[1]);
  // The product is compared exactly: a wrapped 32-bit product would let the pixel positions run past Images.
  if (static_cast<std::uint64_t>(mxGetM(prhs[0])) != std::uint64_t{s.im_H} * s.im_W) fail(msg_dimension);

  wins = read_windows(prhs[2], s.nData);
  double win_size[2];
  read_size(prhs[3], win_size);
  if (win_size[0] > 65535 || win_size[1] > 65535 || win_size[0] * win_size[1] > max_window_pixels)
    fail(msg_window_too_large);
  s.win_H = static_cast<std::uint16_t>(win_size[0]);
  s.win_W = static_cast<std::uint16_t>(win_size[1]);
  // More levels than a window can have change nothing, so larger counts are capped.
  s.nPyramids = static_cast<std::uint16_t>(module_support::truncate_into(mxGetScalar(prhs[4]), 0, 65535));
  if (s.nPyramids == 0 && s.win_H >= 3 && s.win_W >= 3) fail(msg_no_levels);
  s.nDim = texcode_pyr_get_dim(s.win_H, s.win_W, s.nPyramids);
  check_windows(prhs[0], wins, s);
  return s;
}

void print_settings(const settings& s) {
  mexPrintf(settings_input, static_cast<int>(s.nImages), static_cast<int>(s.im_H), static_cast<int>(s.im_W));
  mexPrintf(settings_features, static_cast<int>(s.win_H), static_cast<int>(s.win_W), static_cast<int>(s.nPyramids),
            static_cast<int>(s.nData), static_cast<int>(s.nDim));
}

// Copies window w of the images into crop (when given) and scratch, column by column; a mirrored
// window takes its columns from the right to the left.
void cut_window(const std::uint8_t* images, const window& w, const settings& s, std::uint8_t* crop,
                std::uint32_t* scratch) {
  const std::uint8_t* img = images + (std::size_t{w.image_idx} - 1) * s.im_H * s.im_W;
  for (std::uint32_t c = 0; c < s.win_W; ++c) {
    const std::size_t src_col = std::size_t{w.x1} - 1 + (w.mirror != 0 ? s.win_W - 1 - c : c);
    const std::uint8_t* src = img + (std::size_t{w.y1} - 1) + src_col * s.im_H;
    const std::size_t dst = std::size_t{c} * s.win_H;
    for (std::uint32_t r = 0; r < s.win_H; ++r) {
      if (crop != nullptr) crop[dst + r] = src[r];
      scratch[dst + r] = src[r];
    }
  }
}

}  // namespace

void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
  using namespace module_support;
  if (nrhs != 5 && nrhs != 6) fail_with_usage(msg_wrong_arity, "veskscales");
  const int verb = nrhs == 6 ? truncate_to_int(mxGetScalar(prhs[5])) : 1;
  const window* wins = nullptr;
  const settings s = read_settings(prhs, wins);
  if (verb != 0) print_settings(s);

  const std::size_t win_pixels = std::size_t{s.win_H} * s.win_W;
  mxArray* features = mxCreateNumericMatrix(s.nDim, s.nData, mxINT8_CLASS, mxREAL);
  // CroppedWin is made only when the host gives it a slot.
  const bool with_crops = output_slots(nlhs) > 1;
  mxArray* cropped = with_crops ? mxCreateNumericMatrix(win_pixels, s.nData, mxUINT8_CLASS, mxREAL) : nullptr;
  if (features == nullptr || (with_crops && cropped == nullptr)) fail(msg_no_outputs);
  plhs[0] = features;
  if (cropped != nullptr) plhs[1] = cropped;
  auto* scratch = static_cast<std::uint32_t*>(mxCalloc(win_pixels > 0 ? win_pixels : 1, sizeof(std::uint32_t)));
  if (scratch == nullptr) fail(msg_no_scratch);

  const auto* images = static_cast<const std::uint8_t*>(mxGetData(prhs[0]));
  auto* feature_data = static_cast<std::int8_t*>(mxGetData(features));
  auto* crop_data = cropped != nullptr ? static_cast<std::uint8_t*>(mxGetData(cropped)) : nullptr;
  for (std::uint32_t i = 0; i < s.nData; ++i) {
    cut_window(images, wins[i], s, crop_data != nullptr ? crop_data + i * win_pixels : nullptr, scratch);
    texcode_pyr_features(feature_data + std::size_t{i} * s.nDim, s.nDim, scratch, s.win_H, s.win_W);
  }
  mxFree(scratch);
}
