// Speed of the LBP pyramid features on 24 by 24 windows with 4 levels (153,856 entries): windows per
// second for each operation, and the dot product with a weight vector taken without the vector
// against building the vector and taking the dot product. Prints Google Benchmark's table, then the
// ratios.
//
//   build/<dir>/bench/texcode_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "texcode.h"

namespace {

constexpr std::uint16_t win_side = 24;
constexpr std::uint16_t levels = 4;
constexpr std::size_t win_pixels = std::size_t{win_side} * win_side;
constexpr int window_count = 64;  // distinct windows, visited in turn

struct workload {
  std::uint32_t nDim = texcode_pyr_get_dim(win_side, win_side, levels);
  std::vector<std::uint8_t> windows;  // window_count windows of uint8 pixels, as veskscales cuts them
  std::vector<double> weights;
  std::vector<std::uint32_t> scratch = std::vector<std::uint32_t>(win_pixels);

  workload() {
    std::mt19937 rng(1);
    windows.resize(win_pixels * window_count);
    for (auto& p : windows) p = static_cast<std::uint8_t>(rng());
    weights.resize(nDim);
    for (auto& w : weights) w = std::uniform_real_distribution<double>(-1, 1)(rng);
  }
  // The pyramid is built in place, so every call starts from a fresh copy of window i.
  std::uint32_t* load(int i) {
    const std::uint8_t* src = windows.data() + (i % window_count) * win_pixels;
    for (std::size_t p = 0; p < win_pixels; ++p) scratch[p] = src[p];
    return scratch.data();
  }
};

workload& data() {
  static workload w;
  return w;
}

void count_windows(benchmark::State& state) {
  const auto windows = static_cast<double>(state.iterations());
  state.counters["windows/s"] = benchmark::Counter(windows, benchmark::Counter::kIsRate);
}

// The feature vector of window i in a fresh zero column, as a column of veskscales' Features.
void build_vector(workload& w, std::vector<std::int8_t>& vec, int i) {
  std::fill(vec.begin(), vec.end(), std::int8_t{0});
  texcode_pyr_features(vec.data(), w.nDim, w.load(i), win_side, win_side);
}

void features(benchmark::State& state) {
  auto& w = data();
  std::vector<std::int8_t> vec(w.nDim);
  int i = 0;
  for (auto _ : state) {
    build_vector(w, vec, i++);
    benchmark::DoNotOptimize(vec.data());
  }
  count_windows(state);
}

void dotprod(benchmark::State& state) {
  auto& w = data();
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(texcode_pyr_dotprod(w.weights.data(), w.nDim, w.load(i++), win_side, win_side));
  }
  count_windows(state);
}

// The same score the long way: build the vector, then the dot product over all its entries.
void explicit_dotprod(benchmark::State& state) {
  auto& w = data();
  std::vector<std::int8_t> vec(w.nDim);
  int i = 0;
  for (auto _ : state) {
    build_vector(w, vec, i++);
    double dot = 0;
    for (std::uint32_t e = 0; e < w.nDim; ++e) dot += vec[e] * w.weights[e];
    benchmark::DoNotOptimize(dot);
  }
  count_windows(state);
}

void addvec(benchmark::State& state) {
  auto& w = data();
  std::vector<std::int64_t> vec(w.nDim);
  int i = 0;
  for (auto _ : state) {
    texcode_pyr_addvec(vec.data(), w.nDim, w.load(i++), win_side, win_side);
    benchmark::DoNotOptimize(vec.data());
  }
  count_windows(state);
}

BENCHMARK(features);
BENCHMARK(dotprod);
BENCHMARK(explicit_dotprod);
BENCHMARK(addvec);

// Keeps the console table and remembers the real time per window of each benchmark.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  ratio_reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) seconds_per_window[run.benchmark_name()] = run.GetAdjustedRealTime();
  }
  std::map<std::string, double> seconds_per_window;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto& t = reporter.seconds_per_window;
  if (t.count("dotprod") && t.count("explicit_dotprod") && t.count("features")) {
    std::printf("\n%u entries per window\n", data().nDim);
    std::printf("explicit_dotprod / dotprod : %.2f\n", t.at("explicit_dotprod") / t.at("dotprod"));
    std::printf("features / dotprod         : %.2f\n", t.at("features") / t.at("dotprod"));
  }
  benchmark::Shutdown();
}
