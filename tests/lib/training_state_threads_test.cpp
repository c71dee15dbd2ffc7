// Trainings on states of their own do not interfere: two at once, each on its own thread, give bit
// for bit the models that the same trainings give one after the other.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "breakpoint_sort.h"
#include "data_callbacks.h"
#include "libvesk.h"
#include "svmlight_loader.h"
#include "temp_dir.h"
#include "training_state.h"
#include "training_steps.h"

namespace {

// A training file of `examples` lines with `per_line` of `dims` features each (every feature when
// they are equal, which the loader stores as a full matrix), values and labels from a fixed
// generator: +1/-1 for binary files, 1..classes otherwise.
std::string training_file(std::uint32_t examples, std::uint32_t dims, std::uint32_t per_line, std::uint32_t classes,
                          std::uint64_t seed) {
  auto next = [&seed] {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    return static_cast<std::uint32_t>(seed >> 33);
  };
  std::string text;
  for (std::uint32_t i = 0; i < examples; ++i) {
    const std::uint32_t label = next() % (classes < 2 ? 2 : classes);
    char field[64];
    std::snprintf(field, sizeof field, classes < 2 ? "%+d" : "%d", classes < 2 ? (label == 0 ? -1 : 1) : static_cast<int>(label + 1));
    text += field;
    const std::uint32_t step = dims / per_line;
    for (std::uint32_t k = 0; k < per_line; ++k) {
      const std::uint32_t index = k * step + (step > 1 ? next() % step : 0) + 1;
      const double value = static_cast<double>(next() % 2001) / 1000.0 - 1.0 + (k % (label + 2) == 0 ? 0.5 : 0.0);
      std::snprintf(field, sizeof field, " %u:%.6f", index, value);
      text += field;
    }
    text += "\n";
  }
  return text;
}

// What a training leaves: the weights (the bias last for binary rules) and the record.
struct model {
  bool sparse = false;
  std::vector<double> weights;
  vesk_stats stats{};
};

bool same_bits(const model& a, const model& b) {
  if (a.weights.size() != b.weights.size()) return false;
  for (std::size_t i = 0; i < a.weights.size(); ++i)
    if (std::bit_cast<std::uint64_t>(a.weights[i]) != std::bit_cast<std::uint64_t>(b.weights[i])) return false;
  return a.stats.nIter == b.stats.nIter && a.stats.nCutPlanes == b.stats.nCutPlanes &&
         std::bit_cast<std::uint64_t>(a.stats.Q_P) == std::bit_cast<std::uint64_t>(b.stats.Q_P) &&
         std::bit_cast<std::uint64_t>(a.stats.Q_D) == std::bit_cast<std::uint64_t>(b.stats.Q_D);
}

vesk_settings test_settings() {
  vesk_settings settings;
  settings.TolRel = 1e-4;
  settings.BufSize = 200;
  return settings;
}

// Loads the training file into the state; false when it fails.
bool load(training_state& state, const std::string& path) {
  if (load_svmlight_file(state, path.c_str(), 0, output_sink{}) != 0) return false;
  state.nDim = static_cast<std::uint32_t>(mxGetM(state.data_X));
  state.nData = static_cast<std::uint32_t>(mxGetN(state.data_X));
  return true;
}

// The weights, the scratch and the cut buffer for rules of L weights, as the programs allocate them.
void allocate_buffers(training_state& state, std::uint64_t L) {
  const std::uint32_t slots = test_settings().BufSize;
  state.BufSize = slots;
  state.W = vesk_platform::calloc_array<double>(L);
  state.oldW = vesk_platform::calloc_array<double>(L);
  state.new_a = vesk_platform::calloc_array<double>(L);
  state.A0 = vesk_platform::calloc_array<double>(slots);
  if (mxIsSparse(state.data_X)) {
    state.sparse_A.slots = vesk_platform::calloc_array<cut_plane>(slots);
  } else {
    state.full_A = vesk_platform::calloc_array<double>(L * slots);
  }
}

model train_binary(const std::string& path) {
  training_state state;
  model m;
  if (!load(state, path)) return m;
  allocate_buffers(state, state.nDim);
  state.X0 = 1.0;
  fold_labels_into_data(state);
  const bool sparse = mxIsSparse(state.data_X);
  m.sparse = sparse;
  const vesk_callbacks callbacks{sparse ? sparse_compute_W : full_compute_W,
                                 update_W,
                                 sparse ? sparse_add_new_cut : full_add_new_cut,
                                 sparse ? sparse_compute_output : full_compute_output,
                                 qsort_data,
                                 vesk_print_null,
                                 &state};
  m.stats = svm_vesk_solver(1.0, state.nData, test_settings(), callbacks);
  m.weights.assign(state.W, state.W + state.nDim);
  m.weights.push_back(state.W0);
  return m;
}

model train_multiclass(const std::string& path) {
  training_state state;
  model m;
  if (!load(state, path)) return m;
  state.nY = largest_class_label(state);
  const std::uint64_t L = std::uint64_t{state.nY} * state.nDim;
  allocate_buffers(state, L);
  const bool sparse = mxIsSparse(state.data_X);
  m.sparse = sparse;
  const msvm_callbacks callbacks{sparse ? msvm_sparse_compute_W : msvm_full_compute_W,
                                 msvm_update_W,
                                 sparse ? msvm_sparse_add_new_cut : msvm_full_add_new_cut,
                                 sparse ? msvm_sparse_compute_output : msvm_full_compute_output,
                                 qsort_data,
                                 vesk_print_null,
                                 &state};
  m.stats = msvm_vesk_solver(1.0, state.data_y, state.nY, state.nData, test_settings(), callbacks);
  m.weights.assign(state.W, state.W + L);
  return m;
}

using train_fn = model (*)(const std::string& path);

struct training {
  const char* name;
  train_fn train;
  bool sparse;  // the representation the loader picks for the file
  std::string contents;
};

TEST(ConcurrentTrainings, GiveTheModelsOfSequentialRuns) {
  const temp_dir dir;
  // Each pair mixes a binary and a multi-class training, one on sparse data and one on dense data.
  const std::vector<std::pair<training, training>> pairs = {
      {{"binary sparse", train_binary, true, training_file(300, 60, 4, 0, 1)},
       {"multi-class dense", train_multiclass, false, training_file(150, 6, 6, 4, 2)}},
      {{"binary dense", train_binary, false, training_file(200, 8, 8, 0, 3)},
       {"multi-class sparse", train_multiclass, true, training_file(240, 40, 3, 5, 4)}},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(std::string(first.name) + " with " + second.name);
    const std::string first_path = dir.write("first.svm", first.contents);
    const std::string second_path = dir.write("second.svm", second.contents);
    const model first_alone = first.train(first_path);
    const model second_alone = second.train(second_path);
    ASSERT_EQ(first_alone.sparse, first.sparse);
    ASSERT_EQ(second_alone.sparse, second.sparse);
    ASSERT_GT(first_alone.stats.nIter, 1u);
    ASSERT_GT(second_alone.stats.nIter, 1u);

    model first_together;
    model second_together;
    std::thread other([&] { second_together = second.train(second_path); });
    first_together = first.train(first_path);
    other.join();
    EXPECT_TRUE(same_bits(first_together, first_alone));
    EXPECT_TRUE(same_bits(second_together, second_alone));
  }
}

}  // namespace
