// The programs' model writer: a write that fails is reported and leaves the old model alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "trainer_test_util.h"

namespace {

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
