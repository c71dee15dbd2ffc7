// The loader on several workers against the loader on one thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "library_output.h"
#include "line_input.h"
#include "loader_fixtures.h"
#include "svmlight_loader.h"
#include "temp_dir.h"
#include "training_state.h"

namespace {

training_state state;

// Everything a load leaves: its result, its text and the arrays it filled.
struct load_result {
  int rc = 0;
  std::string out;
  std::string err;
  bool sparse = false;
  std::vector<std::uint32_t> jc;
  std::vector<std::uint32_t> ir;
  std::vector<double> pr;
  std::vector<double> y;
};

void expect_same(const load_result& got, const load_result& expected) {
  EXPECT_EQ(got.rc, expected.rc);
  EXPECT_EQ(got.out, expected.out);
  EXPECT_EQ(got.err, expected.err);
  if (expected.rc != 0) return;  // a failed load's arrays are only released
  EXPECT_EQ(got.sparse, expected.sparse);
  EXPECT_TRUE(got.jc == expected.jc && got.ir == expected.ir) << "positions differ";
  EXPECT_TRUE(got.pr == expected.pr && got.y == expected.y) << "values differ";
}

load_result result_of(int rc, const std::string& out, const std::string& err) {
  load_result r;
  r.rc = rc;
  r.out = out;
  r.err = err;
  if (state.data_X == nullptr) return r;
  const std::size_t N = mxGetN(state.data_X);
  r.sparse = mxIsSparse(state.data_X) != 0;
  const std::size_t values = r.sparse ? mxGetNZMAX(state.data_X) : N * mxGetM(state.data_X);
  if (r.sparse) {
    r.jc = indices(mxGetJc(state.data_X), N + 1);
    r.ir = indices(mxGetIr(state.data_X), values);
  }
  r.pr = first(mxGetPr(state.data_X), values);
  if (state.data_y != nullptr) r.y = first(state.data_y, N);
  return r;
}

class LoadSvmlightOnWorkers : public ::testing::Test {
 protected:
  void TearDown() override { release_training_state(state); }

  // Loads the file, or a part of it, verbosely on `threads` workers.
  static load_result load(const std::string& path, std::uint32_t threads, const svmlight_part* part = nullptr) {
    release_training_state(state);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = part != nullptr ? load_svmlight_part(state, path.c_str(), *part, 1, standard_streams, threads)
                                   : load_svmlight_file(state, path.c_str(), 1, standard_streams, threads);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    return result_of(rc, out, err);
  }

  temp_dir dir;
};

// `count` lines of a few features each, some long enough to cross the reader's 256 KiB blocks.
std::string mixed_lines(int count) {
  std::string s;
  for (int i = 1; i <= count; ++i) {
    std::ostringstream line;
    line << (i % 2 == 0 ? "+1" : "-1");
    const int features = i % 700 == 0 ? 40'000 : 1 + i % 5;
    for (int j = 1; j <= features; ++j) line << ' ' << j * 3 + i % 3 << ':' << 0.25 * (i % 9) - j;
    s += line.str() + "\n";
  }
  return s;
}

// Line `line` (from 1) of `text` replaced by `with`.
std::string with_line(const std::string& text, int line, const std::string& with) {
  std::size_t begin = 0;
  for (int i = 1; i < line; ++i) begin = text.find('\n', begin) + 1;
  const std::size_t end = text.find('\n', begin) + 1;
  return text.substr(0, begin) + with + text.substr(end);
}

// Whatever the number of workers, the load is the one-thread load: the same matrix bit for bit and
// the same text, the first fault in file order being the one reported.
TEST_F(LoadSvmlightOnWorkers, LoadWhatOneThreadLoads) {
  const std::string lines = mixed_lines(3500);
  const std::string tab = "+1\t1:1\t2:1 \t3:1\n";
  struct file_case {
    const char* name;
    std::string contents;
  };
  const file_case cases[] = {
      {"Sparse", lines},
      {"Dense", repeated_lines(2345) + "-1 1:0.5\n"},
      {"Tabs", with_line(with_line(lines, 2000, tab), 3100, tab)},
      {"DefectAfterTabs", with_line(with_line(lines, 1200, tab), 3300, "-1\t2:1\t1:1\n")},
      {"DefectFirstPass", with_line(lines, 2800, "\n")},
      {"DefectSecondPass", with_line(lines, 1500, "+1 5:1 2:1\n")},
      // The second-pass fault comes first in the file, but the first pass stops at the later one.
      {"DefectsInBothPasses", with_line(with_line(lines, 3000, "1\n"), 300, "+1 1:nan\n")},
      {"DefectsInOnePass", with_line(with_line(lines, 3400, "+1 4:1 4:2\n"), 2100, "+1 0:1 2:1\n")},
      {"NoFinalNewline", lines + "+1 1:1"},
      {"Empty", ""},
  };
  for (const file_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.write("train.svm", c.contents);
    const load_result serial = load(path, 1);
    for (const std::uint32_t T : {2u, 3u, 8u}) {
      SCOPED_TRACE(T);
      expect_same(load(path, T), serial);
    }
  }
}

// A tab separates on the workers as a space does: a file written with tabs loads, on workers, what
// the file written with spaces loads on one thread.
TEST_F(LoadSvmlightOnWorkers, TabsSeparateAsSpacesDo) {
  const std::string lines = mixed_lines(3000);
  std::string tabbed = lines;
  std::replace(tabbed.begin(), tabbed.end(), ' ', '\t');
  const load_result spaced = load(dir.write("train.svm", lines), 1);
  ASSERT_EQ(spaced.rc, 0) << spaced.err;
  expect_same(load(dir.write("train.svm", tabbed), 4), spaced);
}

// A part that does not start the file is read on workers too, its lines numbered in the whole file.
TEST_F(LoadSvmlightOnWorkers, PartIsThePartOnOneThread) {
  const auto agree = [](bool ok, const svmlight_sizes& own, svmlight_sizes& whole, svmlight_sizes& layout, void*) {
    whole = own;
    layout = own;
    return ok;
  };
  const std::string lines = mixed_lines(3000);
  for (const std::string& contents : {lines, with_line(lines, 2500, "+1 3:1 1:1\n"), with_line(lines, 2200, "\n")}) {
    const std::string path = dir.write("train.svm", contents);
    svmlight_part part{{line_start_at_or_after(path.c_str(), 20'000), -1}, agree, nullptr};
    ASSERT_GT(part.bytes.begin, 0);
    expect_same(load(path, 4, &part), load(path, 1, &part));
  }
}

}  // namespace
