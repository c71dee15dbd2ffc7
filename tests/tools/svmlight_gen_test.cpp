// The generator of synthetic data: valid SVM^light text, the requested shape, the same bytes from the
// same seed, and clear failures.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib_svmlight_format.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

// The generator runs inside `dir`, so bare names in `args` such as train.txt land there and
// dir.read finds them.
program_result generate(const temp_dir& dir, const std::vector<std::string>& args) {
  return run_program(SVMLIGHT_GEN_PATH, args, dir.path());
}

// Totals over one file: `features` counts index:value pairs, not distinct indices, so features /
// examples is the mean number of pairs per line.
struct file_shape {
  long examples = 0;
  long features = 0;
  std::set<int> labels;
  int max_index = 0;
};

// Parses every line as the readers do and checks the invariants that the loaders rely on.
file_shape check_file(const std::string& text) {
  file_shape shape;
  // Checked on the whole text because getline yields the same lines with or without a final
  // newline, and the loop adds one to each.
  EXPECT_TRUE(text.empty() || text.back() == '\n');
  std::vector<std::int32_t> idx(line_buffer_size);
  std::vector<double> val(line_buffer_size);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line += '\n';
    std::int32_t label = 0;
    const int count = svmlight_format_parse_line(line.c_str(), &label, idx.data(), val.data());
    EXPECT_GT(count, 0) << line;
    for (int k = 0; k < count; ++k) {
      // Indices start at 1 and rise strictly: after index 3 a second 3 fails, since 3 > 3 is
      // false. This order is also why the last index of a line is its largest.
      EXPECT_TRUE(k == 0 ? idx[k] >= 1 : idx[k] > idx[k - 1]) << line;
      EXPECT_NE(val[k], 0.0) << line;
    }
    if (count > 0) shape.max_index = std::max(shape.max_index, idx[count - 1]);
    ++shape.examples;
    shape.features += count;
    shape.labels.insert(label);
  }
  return shape;
}

TEST(svmlight_gen, writes_the_requested_shape) {
  temp_dir dir;
  ASSERT_EQ(generate(dir, {"--examples", "2000", "--features", "500", "--nnz", "20", "train.txt"}).exit_status, 0);
  file_shape s = check_file(dir.read("train.txt"));
  EXPECT_EQ(s.examples, 2000);
  EXPECT_LE(s.max_index, 500);
  // 2000 examples with --nnz 20 should hold about 40000 pairs; the tolerance of 1.0 per example
  // accepts 38000 to 42000.
  EXPECT_NEAR(static_cast<double>(s.features) / s.examples, 20.0, 1.0);
  EXPECT_EQ(s.labels, (std::set<int>{-1, 1}));
  // The labels were parsed to integers, which cannot show whether a plus sign was written, so the
  // raw first character is checked.
  EXPECT_TRUE(dir.read("train.txt")[0] == '+' || dir.read("train.txt")[0] == '-');  // written +1 and -1

  ASSERT_EQ(generate(dir, {"--dense", "--classes", "4", "--examples", "300", "--features", "7", "--test-examples",
                           "50", "--test-file", "test.txt", "train.txt"})
                .exit_status,
            0);
  s = check_file(dir.read("train.txt"));
  EXPECT_EQ(s.examples, 300);
  // Dense output holds every feature in every example, 2100 pairs here, and check_file has already
  // required each value to be nonzero.
  EXPECT_EQ(s.features, 300 * 7);
  EXPECT_EQ(s.labels, (std::set<int>{1, 2, 3, 4}));
  EXPECT_EQ(check_file(dir.read("test.txt")).examples, 50);
}

TEST(svmlight_gen, same_seed_same_bytes_and_test_file_independent_of_train_file) {
  temp_dir dir;
  const std::vector<std::string> shape = {"--examples", "500", "--features", "1000", "--nnz", "15", "--zipf", "1.3"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = shape;
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  ASSERT_EQ(generate(dir, with({"--seed", "5", "a.txt"})).exit_status, 0);
  // Differs from the a.txt run only in the test options, so equal training files show that asking
  // for a test file does not disturb the training data.
  ASSERT_EQ(generate(dir, with({"--seed", "5", "--test-examples", "100", "--test-file", "t.txt", "b.txt"})).exit_status, 0);
  ASSERT_EQ(generate(dir, with({"--seed", "6", "c.txt"})).exit_status, 0);
  EXPECT_EQ(dir.read("a.txt"), dir.read("b.txt"));
  EXPECT_NE(dir.read("a.txt"), dir.read("c.txt"));
  // t.txt has 100 examples against 500, so the whole files would differ by length alone; comparing
  // equal-length beginnings shows that the test data do not simply repeat the start of the
  // training data.
  EXPECT_NE(dir.read("a.txt").substr(0, 2000), dir.read("t.txt").substr(0, 2000));
}

TEST(svmlight_gen, bad_options_and_unwritable_files_fail) {
  temp_dir dir;
  // Besides malformed values, the list covers options that conflict or need each other: 11
  // nonzeros do not fit in 10 features, and --test-examples and --test-file each fail alone. The
  // last two differ in when they fail: no_dir/x.txt cannot be opened, while /dev/full opens and
  // then refuses the data written to it.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--examples", "ten", "x.txt"},
      {"--examples", "-1", "x.txt"},
      {"--features", "0", "x.txt"},
      {"--nnz", "0", "x.txt"},
      {"--nnz", "11", "--features", "10", "x.txt"},
      {"--classes", "1", "x.txt"},
      {"--noise", "1.5", "x.txt"},
      {"--zipf", "-1", "x.txt"},
      {"--test-examples", "5", "x.txt"},
      {"--test-file", "t.txt", "x.txt"},
      {"--bogus", "1", "x.txt"},
      {"x.txt", "y.txt"},
      {"--seed"},
      {"no_dir/x.txt"},
      {"/dev/full"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const program_result r = generate(dir, args);
    EXPECT_NE(r.exit_status, 0);
    EXPECT_NE(r.err, "");
  }
  EXPECT_EQ(generate(dir, {"--help"}).exit_status, 0);
}

}  // namespace
