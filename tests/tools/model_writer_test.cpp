// The model writer: weights written as printf's "%.20f" writes them, byte for byte, so that model
// files stay what they were; a write that fails leaves the old model alone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "trainer_test_util.h"

namespace {

std::string written(const std::vector<double>& values, bool spaced) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&text, &size);
  EXPECT_NE(file, nullptr);
  EXPECT_TRUE(vesk::write_line(file, values, spaced));
  std::fclose(file);
  std::string result(text, size);
  std::free(text);
  return result;
}

std::string printed(const std::vector<double>& values, bool spaced) {
  std::string result;
  char text[400];
  for (double v : values) {
    std::snprintf(text, sizeof text, spaced ? "%.20f " : "%.20f", v);
    result += text;
  }
  return result + "\n";
}

TEST(ModelWeights, AreWrittenAsPrintfWritesThem) {
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0, -0.0, 1.0, -1.0, 0.1, 1e-20, 5e-21, 4.9999999999999995e-21, 1.5e-20,
                                2.5e-20, 123456789.123456789, -9.87654321e-5, 1e22, 1e300,
                                std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
                                inf, -inf, std::numeric_limits<double>::quiet_NaN()};
  // Decimal ties at the last place and values of every magnitude: random bit patterns and random
  // weights of the sizes a model holds.
  for (int k = 0; k < 40; ++k) values.push_back((2 * k + 1) * 0.5e-20);
  std::mt19937_64 random(7);
  for (int k = 0; k < 100000; ++k) {
    const std::uint64_t bits = random();
    double v = 0.0;
    std::memcpy(&v, &bits, sizeof v);
    if (std::isfinite(v)) values.push_back(v);
    values.push_back(std::ldexp(static_cast<double>(random() >> 11), -53 - static_cast<int>(random() % 80)));
  }
  for (double v : values) {
    const std::string expected = printed({v}, false);
    if (written({v}, false) != expected) {
      ADD_FAILURE() << "value " << v << ": " << written({v}, false) << " instead of " << expected;
      break;
    }
  }
  // A line of several weights, each followed by a space (the multi-class rows).
  const std::vector<double> row(values.begin(), values.begin() + 60);
  EXPECT_EQ(written(row, true), printed(row, true));
}

// A writer that fails: the save fails and the folder holds the old model alone, whether the writer
// fails at once or after some lines.
TEST(ModelWriter, AFailedWriteLeavesOnlyTheOldModel) {
  for (const int good_lines : {0, 3}) {
    temp_dir dir;
    const std::string model = dir.write("model.txt", "old model\n");
    const auto failing = [good_lines](std::FILE* file) {
      for (int k = 0; k < good_lines; ++k)
        if (!vesk::write_line(file, std::vector<double>{1.0}, false)) return false;
      return false;
    };
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(trainer_cli::save_model(model.c_str(), failing));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("Cannot write model file " + model), std::string::npos);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"model.txt"});
    EXPECT_EQ(dir.read("model.txt"), "old model\n");
  }
}

}  // namespace
