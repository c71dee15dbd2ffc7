/*
 * Runs load_regconsts on files written to a temporary directory and checks its return code, the
 * constants and count it hands back, and the exact text it prints. The fixture presets both
 * results to marker values, so a refused load can be shown to have left them alone. Each load
 * overwrites the captured text, so a test checks one load before starting the next.
 */
#include "regconsts_loader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fifo_writer.h"
#include "library_output.h"
#include "loader_fixtures.h"
#include "temp_dir.h"
#include "vesk_platform.h"

namespace {

class LoadRegconsts : public ::testing::Test {
 protected:
  // Loads `contents` from a file; its progress is left in out, its errors in err.
  int load(const std::string& contents, int verb = 0) { return load_path(dir.write("consts.txt", contents), verb); }
  // Capture has to begin before the call, and both streams are collected before returning, so a
  // second load in the same test starts with fresh captures.
  int load_path(const std::string& path, int verb = 0) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = load_regconsts(path.c_str(), &vec_C, &count, verb, output);
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  // The marker is a member of the fixture and was never allocated, so vec_C is released only once
  // a load has replaced it.
  void TearDown() override {
    if (vec_C != untouched) vesk_platform::free(vec_C);
  }
  std::vector<double> constants() const { return first(vec_C, count); }

  temp_dir dir;
  std::string out;
  std::string err;
  output_sink output = standard_streams;  // of the loads
  // These three are initialized in declaration order: the marker's address must exist before vec_C
  // copies it.
  double untouched_block = 0.0;
  double* const untouched = &untouched_block;
  double* vec_C = untouched;
  std::uint32_t count = 12345;
};

TEST_F(LoadRegconsts, OneConstantPerLine) {
  ASSERT_EQ(load("0.5\n2\n1e1\n"), 0);
  EXPECT_EQ(constants(), (std::vector<double>{0.5, 2.0, 10.0}));
  EXPECT_EQ(out, "");
}

TEST_F(LoadRegconsts, LenientLines) {
  // The -0 line passes as 0.0 because the two compare equal, so its sign is not checked.
  ASSERT_EQ(load("1 trailing text\n\n0\n-0\n3"), 0);  // blank line gives 0; no final newline needed
  EXPECT_EQ(constants(), (std::vector<double>{1.0, 0.0, 0.0, 0.0, 3.0}));
}

TEST_F(LoadRegconsts, EmptyFile) {
  // No constants is still a success: the count becomes 0 and vec_C no longer holds the marker.
  ASSERT_EQ(load(""), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_NE(vec_C, untouched);
}

TEST_F(LoadRegconsts, VerboseProgress) {
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "1\n";
  const std::string path = dir.write("consts.txt", lines);
  ASSERT_EQ(load_path(path, 1), 0);
  EXPECT_EQ(out, "Input file: " + path +
                     "\nCounting regularization constants... 1000 EOF.\n"
                     "Reading regularization constants... 1000 EOF.\n");
}

// A negative, infinite or NaN constant would make the objective unbounded or meaningless.
TEST_F(LoadRegconsts, RejectsConstantsThatAreNotFiniteAndAtLeastZero) {
  for (const char* bad : {"-0.5", "-1e-300", "nan", "inf", "-inf", "1e400"}) {
    EXPECT_EQ(load(std::string("1\n2\n") + bad + "\n4\n"), -1) << bad;
    EXPECT_EQ(err, "Invalid regularization constant on line 3 (negative, infinite or not a number).\nInput file " +
                       dir.file("consts.txt") + ", line 3.\n")
        << bad;
    EXPECT_EQ(vec_C, untouched);
    EXPECT_EQ(count, 12345u);
  }
}

TEST_F(LoadRegconsts, FilesThatCannotBeRead) {
  EXPECT_EQ(load_path(dir.file("absent.txt")), -1);
  EXPECT_EQ(err, "fopen error : No such file or directory\nCannot open input file.\nInput file " + dir.file("absent.txt") +
                     ": No such file or directory.\n");
  // A directory fails with the reading message, not the opening one.
  EXPECT_EQ(load_path(dir.path()), -1);
  EXPECT_EQ(err, "Error while reading input file.\nInput file " + dir.path() + ": Is a directory.\n");
  EXPECT_EQ(vec_C, untouched);
}

// A pipe is kept by the counting pass for the reading pass; a file that changes between the two
// passes is refused.
TEST_F(LoadRegconsts, FilesReadOnceOrChanged) {
  const std::string pipe_path = dir.file("pipe.txt");
  {
    const fifo_writer pipe(pipe_path, "1\n2\n");
    ASSERT_EQ(load_path(pipe_path), 0) << err;
  }
  EXPECT_EQ(constants(), (std::vector<double>{1.0, 2.0}));
  // Releases the first result and restores the marker, so the next load can be checked for leaving
  // vec_C alone.
  vesk_platform::free(vec_C);
  vec_C = untouched;

  const std::string path = dir.write("consts.txt", "1\n2\n");
  {
    const changed_between_passes change(path, "1\n2\n3\n", output);
    EXPECT_EQ(load_path(path, 1), -1);
  }
  EXPECT_EQ(err, "Input file changed between the two passes (line 3).\nInput file " + path + ", line 3.\n");
  EXPECT_EQ(vec_C, untouched);
}

}  // namespace
