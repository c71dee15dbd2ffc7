// Model files: the weights written as printf's "%.20f" writes them, byte for byte; what is written
// reads back as the same rule; the reader refuses what veskpredict refuses, naming the fault and its
// line; a write that fails leaves the old model alone and says why.
#include "model_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "compressed.h"
#include "temp_dir.h"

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

std::vector<std::string> names_in(const temp_dir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  return names;
}

// Weights whose "%.20f" holds every digit that strtod needs to give them back.
constexpr double weights[] = {0.5, -1.25, 3.0e-3, 123.456789, -0.0, 7.0};

// Binary with a bias and without (its bias line 0), multi-class of three classes: the trainer's W
// written, then read back into the same numbers; a rule read and written again is the same text.
TEST(ModelFile, WhatIsWrittenReadsBackAsTheSameRule) {
  struct round_trip {
    const char* name;
    std::uint32_t nY;  // 0 binary
    double bias;
  };
  for (const round_trip& c : {round_trip{"binary, bias", 0, -0.75}, round_trip{"binary, no bias", 0, 0.0},
                              round_trip{"multi-class", 3, 0.0}}) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir.file("model.txt");
    const std::uint32_t nDim = c.nY == 0 ? 6 : 2;
    const auto written = vesk::save_model_file(path.c_str(), [&](std::FILE* file) {
      return c.nY == 0 ? vesk::write_binary_model(weights, c.bias, file)
                       : vesk::write_multiclass_model(weights, nDim, c.nY, file);
    });
    ASSERT_TRUE(written.ok()) << std::strerror(written.error);
    vesk::linear_model model;
    vesk::model_read_status status;
    ASSERT_TRUE(vesk::read_model_file(path.c_str(), model, status)) << vesk::model_fault_message(status, "model.txt");
    EXPECT_EQ(model.nDim, nDim);
    EXPECT_EQ(model.nY, c.nY);
    EXPECT_EQ(model.W0, c.bias);
    // Row j of the file is feature j of every class: the trainer's class c starts at c * nDim.
    const std::size_t classes = c.nY == 0 ? 1 : c.nY;
    for (std::size_t j = 0; j < nDim; ++j)
      for (std::size_t k = 0; k < classes; ++k) EXPECT_EQ(model.W[j * classes + k], weights[k * nDim + j]);

    const std::string text = dir.read("model.txt");
    ASSERT_TRUE(vesk::save_model_file(path.c_str(), [&](std::FILE* file) { return vesk::write_model(model, file); }).ok());
    EXPECT_EQ(dir.read("model.txt"), text);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"model.txt"});
  }
}

TEST(ModelFile, TheTextIsThePrintfOfEveryWeight) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&text, &size);
  ASSERT_NE(file, nullptr);
  const double W[] = {1.0, 2.0, 3.0, 4.0};  // two classes of two features
  EXPECT_TRUE(vesk::write_multiclass_model(W, 2, 2, file));
  EXPECT_TRUE(vesk::write_binary_model(std::span(W, 1), 0.5, file));
  std::fclose(file);
  EXPECT_EQ(std::string(text, size),
            "1.00000000000000000000 3.00000000000000000000 \n2.00000000000000000000 4.00000000000000000000 \n"
            "1.00000000000000000000\n0.50000000000000000000\n");
  std::free(text);
}

struct refusal {
  const char* name;
  std::string text;
  vesk::model_fault fault;
  std::size_t line;
  std::string message;  // for the file "m.txt"
};

TEST(ModelFile, TheReaderRefusesWhatVeskpredictRefuses) {
  using vesk::model_fault;
  const std::string mismatch = "Error: Model file contains lines with different number of columns.\n";
  const std::vector<refusal> cases = {
      {"empty", "", model_fault::empty, 0, "Error: Model file m.txt is empty.\n"},
      {"blank lines only", "\n \n", model_fault::no_numbers, 0, "Error: Model file m.txt contains no numbers.\n"},
      {"fewer numbers on line 2", "1 2 \n3\n", model_fault::column_mismatch, 2, mismatch},
      {"blank line in the middle", "1\n\n2\n", model_fault::column_mismatch, 2, mismatch},
      {"text line", "1\nabc\n", model_fault::column_mismatch, 2, mismatch},
      {"NaN on line 3", "1\n2\nnan\n", model_fault::not_finite, 3,
       "Error: Model file m.txt holds a number that is not finite on line 3.\n"},
      {"beyond a double", "1e999 2 \n", model_fault::not_finite, 1,
       "Error: Model file m.txt holds a number that is not finite on line 1.\n"},
      {"last line cut", "1\n-1\n0.5", model_fault::cut_short, 3,
       "Error: Model file m.txt does not end with a newline; it looks cut short.\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string path = dir.write("m.txt", c.text);
    vesk::linear_model model;
    vesk::model_read_status status;
    EXPECT_FALSE(vesk::read_model_file(path.c_str(), model, status));
    EXPECT_EQ(status.fault, c.fault);
    EXPECT_EQ(status.line, c.line);
    EXPECT_EQ(vesk::model_fault_message(status, "m.txt"), c.message);
  }
}

// What the package needs to say more than veskpredict: the counts, and a blank line told from text.
TEST(ModelFile, AMismatchTellsTheCountsAndWhetherTheLineIsBlank) {
  temp_dir dir;
  vesk::linear_model model;
  vesk::model_read_status status;
  EXPECT_FALSE(vesk::read_model_file(dir.write("m.txt", "1 2 \n3 4 \n5\n").c_str(), model, status));
  EXPECT_EQ(status.line, 3u);
  EXPECT_EQ(status.numbers, 1u);
  EXPECT_EQ(status.expected, 2u);
  EXPECT_FALSE(status.blank);
  EXPECT_FALSE(vesk::read_model_file(dir.write("m.txt", "1\n \t\n").c_str(), model, status));
  EXPECT_TRUE(status.blank);
}

TEST(ModelFile, AFileThatCannotBeReadIsNamedWithItsReason) {
  temp_dir dir;
  vesk::linear_model model;
  vesk::model_read_status status;
  EXPECT_FALSE(vesk::read_model_file(dir.file("missing.txt").c_str(), model, status));
  EXPECT_EQ(status.fault, vesk::model_fault::cannot_open);
  EXPECT_EQ(vesk::model_fault_message(status, "missing.txt"),
            "Cannot open model file.\nfopen error : " + std::string(std::strerror(ENOENT)) + "\n");
  // A compressed model is read as veskpredict reads it; damaged data are a read failure.
  const std::string gz = dir.write("m.txt.gz", gzip_of("0.5\n1\n"));
  ASSERT_TRUE(vesk::read_model_file(gz.c_str(), model, status)) << vesk::model_fault_message(status, "m.txt.gz");
  EXPECT_EQ(model.W[0], 0.5);
  EXPECT_EQ(model.W0, 1.0);
  dir.write("m.txt.gz", "0.5\n1\n");
  EXPECT_FALSE(vesk::read_model_file(gz.c_str(), model, status));
  EXPECT_EQ(status.fault, vesk::model_fault::read_failed);
  EXPECT_EQ(vesk::model_fault_message(status, "m.txt.gz").rfind("Error: reading m.txt.gz failed: ", 0), 0u);
}

// A failed write: the writer's own failure after some lines, a full device, a folder that is a
// file, a folder that does not exist. The old model stays, no temporary file is left, and the
// status says which file and why.
TEST(ModelFile, AFailedWriteLeavesTheOldModelAndSaysWhy) {
  temp_dir dir;
  const std::string model = dir.write("model.txt", "old model\n");
  dir.write("plain", "");
  const auto some_lines_then_fail = [](std::FILE* file) { return vesk::write_binary_model(weights, 1.0, file) && false; };
  const auto good = [](std::FILE* file) { return vesk::write_binary_model(weights, 1.0, file); };
  struct failed_write {
    const char* name;
    std::string path;
    std::function<bool(std::FILE*)> lines;
    vesk::model_write_fault fault;
    int error;  // 0: any
  };
  const std::vector<failed_write> cases = {
      {"the lines fail", model, some_lines_then_fail, vesk::model_write_fault::cannot_write, 0},
      {"full device", "/dev/full", good, vesk::model_write_fault::cannot_write, ENOSPC},
      {"folder is a file", dir.file("plain/model.txt"), good, vesk::model_write_fault::cannot_open, ENOTDIR},
      {"no folder", dir.file("missing/model.txt"), good, vesk::model_write_fault::cannot_open, ENOENT},
  };
  for (const failed_write& c : cases) {
    SCOPED_TRACE(c.name);
    const vesk::model_write_status status = vesk::save_model_file(c.path.c_str(), c.lines);
    EXPECT_EQ(status.fault, c.fault);
    if (c.error != 0) {
      EXPECT_EQ(status.error, c.error) << std::strerror(status.error);
    }
    EXPECT_EQ(status.name, c.path);
    EXPECT_EQ(dir.read("model.txt"), "old model\n");
    EXPECT_EQ(names_in(dir).size(), 2u) << "a temporary file was left";
    if (c.fault == vesk::model_write_fault::cannot_open) {
      EXPECT_FALSE(vesk::model_file_creatable(c.path.c_str()).ok());
    }
  }
  EXPECT_TRUE(vesk::model_file_creatable(model.c_str()).ok());
  EXPECT_TRUE(vesk::model_file_creatable("/dev/null").ok());
}

// The program's hook creates the temporary file in the target's folder; the name is gone once the
// model has replaced the old one, which keeps its mode.
TEST(ModelFile, TheTemporaryFileComesFromTheHookAndReplacesTheModel) {
  temp_dir dir;
  const std::string model = dir.write("model.txt", "old model\n");
  ASSERT_EQ(chmod(model.c_str(), 0640), 0);
  std::string created;
  const auto create = [](char* name, void* context) {
    *static_cast<std::string*>(context) = name;
    return mkstemp(name);
  };
  const vesk::model_write_options options{1, create, &created};
  ASSERT_TRUE(vesk::save_model_file(model.c_str(), [](std::FILE* file) { return vesk::write_binary_model(weights, 1.0, file); },
                                    options)
                  .ok());
  EXPECT_EQ(std::filesystem::path(created).parent_path(), std::filesystem::path(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(created));
  EXPECT_EQ(dir.read("model.txt").rfind("0.50000000000000000000\n", 0), 0u);
  struct stat st{};
  ASSERT_EQ(stat(model.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
