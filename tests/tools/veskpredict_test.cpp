// veskpredict as a user runs it: arguments, files written inline, standard output, standard error,
// exit status and the prediction file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"

namespace {

constexpr const char* usage_title = "VESKPREDICT: Predict labels by linear classication rule\n";

// Binary rule w = (1, -1), w0 = 0.5 as veskbin writes it.
constexpr const char* binary_model =
    "1.00000000000000000000\n-1.00000000000000000000\n0.50000000000000000000\n";
// Scores 1.5, 0 (label -1: an error), -2.5 (indices 7, 0 and -5 are outside the rule), 0.5 (label 2:
// second class, never an error) and -2.5 (label 1: an error).
constexpr const char* binary_examples =
    "+1 1:2 2:1\n"
    "-1 1:1 2:1.5\n"
    "-1 -5:8 0:9 2:3 7:4\n"
    "2 \n"
    "1 1:-3\n";
constexpr const char* binary_labels = "+1\n+1\n-1\n+1\n-1\n";
constexpr const char* binary_report =
    "Classification error: 40.000000%(2/5)\n"
    "Per-class errors: +1: 50.000000%(1/2) -1: 33.333333%(1/3)\n";

// Dimension 2, three classes: class c's weights are column c.
constexpr const char* multiclass_model = "1 0 0 \n0 1 1 \n";
// Scores (2,5,5) -> 2 (first maximum), (-1,-1,-1) -> 1, (0,0,0) -> 1 (index 9 is outside), (1,0,0) -> 1
// with label 0 and (0,1,1) -> 2 with label 7 (labels outside 1..3: errors of no class), (1,0,0) -> 1.
constexpr const char* multiclass_examples =
    "1 1:2 2:5\n"
    "3 1:-1 2:-1\n"
    "2 9:1\n"
    "0 1:1\n"
    "7 2:1\n"
    "1 1:1\n";
constexpr const char* multiclass_labels = "2\n1\n1\n1\n2\n1\n";
constexpr const char* multiclass_report =
    "Classification error: 83.333333%(5/6)\n"
    "Per-class errors: 1: 50.000000%(1/2) 2: 100.000000%(1/1) 3: 100.000000%(1/1) \n";

// Every test runs in a directory holding these files, named relative to it.
class veskpredict : public testing::Test {
 protected:
  void SetUp() override {
    dir.write("ex.txt", binary_examples);
    dir.write("bin.model", binary_model);
    dir.write("mc.txt", multiclass_examples);
    dir.write("mc.model", multiclass_model);
  }
  program_result run(const std::vector<std::string>& args) const { return run_program(VESKPREDICT_PATH, args, dir.path()); }
  temp_dir dir;
};

TEST_F(veskpredict, predictions_of_both_rule_kinds_and_output_types) {
  struct prediction_case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<prediction_case> cases = {
      {{"ex.txt", "bin.model"}, binary_labels},
      {{"-t", "1", "ex.txt", "bin.model"},
       "1.50000000000000000000\n0.00000000000000000000\n-2.50000000000000000000\n0.50000000000000000000\n"
       "-2.50000000000000000000\n"},
      {{"-e", "ex.txt", "bin.model"}, std::string(binary_labels) + binary_report},
      {{"mc.txt", "mc.model"}, multiclass_labels},
      {{"-t", "1", "mc.txt", "mc.model"},
       "2.00000000000000000000 5.00000000000000000000 5.00000000000000000000 \n"
       "-1.00000000000000000000 -1.00000000000000000000 -1.00000000000000000000 \n"
       "0.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n"
       "1.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n"
       "0.00000000000000000000 1.00000000000000000000 1.00000000000000000000 \n"
       "1.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n"},
      {{"-e", "-t", "0", "mc.txt", "mc.model"}, std::string(multiclass_labels) + multiclass_report},
      // A repeated option overrides the earlier one.
      {{"-t", "1", "-v", "1", "-v", "0", "-t", "0", "ex.txt", "bin.model"}, binary_labels},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const program_result r = run(c.args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(veskpredict, one_number_is_a_binary_rule_of_dimension_zero) {
  dir.write("const.model", "0.25\n");
  const program_result r = run({"-t", "1", "-e", "ex.txt", "const.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out,
            "0.25000000000000000000\n0.25000000000000000000\n0.25000000000000000000\n0.25000000000000000000\n"
            "0.25000000000000000000\n"
            "Classification error: 40.000000%(2/5)\n"
            "Per-class errors: +1: 0.000000%(0/2) -1: 66.666667%(2/3)\n");
}

TEST_F(veskpredict, verbose_report_with_and_without_an_output_file) {
  const std::string settings =
      "Verbosity: 1\nOutput type: 0\nPrint error: 1\nExample file: ex.txt\nModel file: bin.model\n";
  const std::string model =
      "Analysing model file... done.\nNumber of lines: 3\nNumber of columns: 1\n"
      "Model file contains binary classification rule.\nReading model file...done.\n";
  const std::string totals = "Number of examples: 5\nMaximal dimensionality: 7\n";

  program_result r = run({"-v", "1", "-e", "-o", "pred.txt", "ex.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, settings + "Output file: pred.txt\n" + model + "Classifying...done.\n" + totals + binary_report);
  EXPECT_EQ(dir.read("pred.txt"), binary_labels);

  // Without -o the predictions come between the messages on standard output.
  r = run({"-v", "1", "-e", "ex.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, settings + "Output file: stdout\n" + model + "Outputs:\n" + binary_labels + totals + binary_report);

  r = run({"-v", "1", "-o", "pred.txt", "mc.txt", "mc.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.out.find("Number of lines: 2\nNumber of columns: 3\n"
                       "Model file contains multi-class classification rule.\nReading model file...done.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(dir.read("pred.txt"), multiclass_labels);
}

// Every failure: its message on standard error, exit status 0, and only what was complete before it
// on standard output.
TEST_F(veskpredict, failures_report_and_exit_with_status_zero) {
  dir.write("empty.model", "");
  dir.write("blank.model", "\n\n");
  dir.write("mixed.model", "1 2 \n3\n");
  dir.write("blank_line.model", "1\n\n2\n");
  dir.write("no_final_newline.txt", "+1 1:2\n-1 2:1");
  dir.write("bad_third_line.txt", "+1 1:2\n-1 2:1\n1\n+1 1:1\n");
  struct failure_case {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  };
  const std::string no_such_file = "fopen error : No such file or directory\n";
  const std::vector<failure_case> cases = {
      {{"ex.txt"}, "Not enough input arguments.\n\n", ""},
      {{"ex.txt", "bin.model", "-e"}, "Unknown input argument: ex.txt\n", ""},
      {{"-x", "ex.txt", "bin.model"}, "Unknown input argument: -x\n", ""},
      {{"-ee", "ex.txt", "bin.model"}, "Unknown input argument: -ee\n", ""},
      {{"e", "ex.txt", "bin.model"}, "Unknown input argument: e\n", ""},
      {{"-v", "ex.txt", "bin.model"}, "You have to specify a value after argument -v\n", ""},
      {{"-t", "ex.txt", "bin.model"}, "You have to specify a value after argument -t\n", ""},
      {{"-o", "ex.txt", "bin.model"}, "You have to specify a string after argument -o\n", ""},
      {{"-v", "2", "ex.txt", "bin.model"}, "A value after the argument -v must be either 0 or 1.\n", ""},
      {{"-t", "-1", "ex.txt", "bin.model"}, "A value after the argument -t must be either 0 or 1.\n", ""},
      {{"-t", "4294967296", "ex.txt", "bin.model"}, "A value after the argument -t must be either 0 or 1.\n", ""},
      {{"ex.txt", "missing.model"}, "Cannot open model file.\n" + no_such_file, ""},
      {{"ex.txt", "empty.model"}, "Error: Model file empty.model is empty.\n", ""},
      {{"ex.txt", "blank.model"}, "Error: Model file blank.model contains no numbers.\n", ""},
      {{"ex.txt", "mixed.model"}, "Error: Model file contains lines with different number of colums.\n", ""},
      {{"ex.txt", "blank_line.model"}, "Error: Model file contains lines with different number of colums.\n", ""},
      {{"missing.txt", "bin.model"}, "Cannot open input file.\n" + no_such_file, ""},
      {{"-o", "no_dir/pred.txt", "ex.txt", "bin.model"}, "Cannot open output file no_dir/pred.txt.\n" + no_such_file, ""},
      {{"-o", "/dev/full", "ex.txt", "bin.model"}, "Error: writing to /dev/full failed: No space left on device\n", ""},
      {{"-o", "ex.txt", "ex.txt", "bin.model"}, "Output file ex.txt is the example file or the model file.\n", ""},
      {{"-o", "./bin.model", "ex.txt", "bin.model"}, "Output file ./bin.model is the example file or the model file.\n", ""},
      {{"no_final_newline.txt", "bin.model"}, "Parsing error on line 2 .\nProbably defective input file.\n", "+1\n"},
      {{"-e", "bad_third_line.txt", "bin.model"}, "Parsing error on line 3 .\nProbably defective input file.\n", "+1\n-1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const program_result r = run(c.args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, c.out);
  }
  // The inputs that -o named are intact.
  EXPECT_EQ(dir.read("ex.txt"), binary_examples);
  EXPECT_EQ(dir.read("bin.model"), binary_model);
}

TEST_F(veskpredict, usage_text_exits_with_status_zero) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-h"}, {"-h", "ex.txt", "bin.model"},
                                                {"-e", "-h", "ex.txt", "bin.model"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const program_result r = run(args);
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out.rfind(usage_title, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("   usage: veskpredict [options] example_file model_file\n"), std::string::npos);
    EXPECT_NE(r.out.find("veskpredict -e -o prediction_file test_file model_file"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(veskpredict, prediction_file_keeps_the_lines_before_a_parse_error) {
  dir.write("pred.txt", "old contents\n");
  dir.write("bad_second_line.txt", "+1 1:2\n\n+1 1:1\n");
  const program_result r = run({"-o", "pred.txt", "bad_second_line.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, "Parsing error on line 2 .\nProbably defective input file.\n");
  EXPECT_EQ(dir.read("pred.txt"), "+1\n");
}

// A multi-class line longer than the example line buffer is still one line of the model.
TEST_F(veskpredict, model_lines_longer_than_the_line_buffer) {
  constexpr int classes = 600'000;
  std::string first_row, second_row;
  for (int c = 1; c <= classes; ++c) {
    first_row += c == classes ? "1 " : "0 ";
    second_row += "0 ";
  }
  dir.write("wide.model", first_row + "\n" + second_row + "\n");
  dir.write("one.txt", "600000 1:1\n");
  const program_result r = run({"one.txt", "wide.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "600000\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
