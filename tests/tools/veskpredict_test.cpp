// veskpredict as a user runs it: arguments, files written inline, standard output, standard error,
// exit status and the prediction file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using namespace std::string_literals;

constexpr const char* usage_title = "VESKPREDICT: Predict labels by linear classification rule\n";

// Binary rule w = (1, -1), w0 = 0.5 as veskbin writes it.
constexpr const char* binary_model =
    "1.00000000000000000000\n-1.00000000000000000000\n0.50000000000000000000\n";
// Scores 1.5, 0 (label -1: an error), -2.5 (index 7 is outside the rule), 0.5 (label 2: second
// class, never an error) and -2.5 (label 1: an error).
constexpr const char* binary_examples =
    "+1 1:2 2:1\n"
    "-1 1:1 2:1.5\n"
    "-1 2:3 7:4\n"
    "2 \n"
    "1 1:-3\n";
constexpr const char* binary_labels = "+1\n+1\n-1\n+1\n-1\n";
constexpr const char* binary_report =
    "Classification error: 40.000000%(2/5)\n"
    "Per-class errors: +1: 50.000000%(1/2) -1: 33.333333%(1/3)\n";
// What the run says of that file on standard error: index 7 on line 3 and, with -e, the label 2.
constexpr const char* binary_beyond_warning =
    "Warning: 1 feature with an index beyond the model's dimension 2 ignored.\n";
constexpr const char* binary_label_warning =
    "Warning: only the labels +1 and -1 are counted as errors; 1 example had another label.\n";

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
constexpr const char* multiclass_beyond_warning =
    "Warning: 1 feature with an index beyond the model's dimension 2 ignored.\n";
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
  // Runs `args` and checks everything the run shows.
  void expect_run(const std::vector<std::string>& args, int exit_status, const std::string& out,
                  const std::string& err) const {
    SCOPED_TRACE(testing::PrintToString(args));
    const program_result r = run(args);
    EXPECT_EQ(r.exit_status, exit_status);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
  }
  temp_dir dir;
};

TEST_F(veskpredict, predictions_of_both_rule_kinds_and_output_types) {
  struct prediction_case {
    std::vector<std::string> args;
    std::string out;
    std::string err = "";
  };
  dir.write("tabs.txt", "+1 1:2\t2:1\n+1 1:2\t\n-1\t1:-3 2:1\n-1 1:1 \t 2:3\n");
  const std::string both_warnings = std::string(binary_beyond_warning) + binary_label_warning;
  dir.write("no_examples.txt", "");
  dir.write("one_example.txt", "1 1:2\n");
  const std::vector<prediction_case> cases = {
      {{"ex.txt", "bin.model"}, binary_labels, binary_beyond_warning},
      {{"-t", "1", "ex.txt", "bin.model"},
       "1.50000000000000000000\n0.00000000000000000000\n-2.50000000000000000000\n0.50000000000000000000\n"
       "-2.50000000000000000000\n",
       binary_beyond_warning},
      {{"-e", "ex.txt", "bin.model"}, std::string(binary_labels) + binary_report, both_warnings},
      {{"mc.txt", "mc.model"}, multiclass_labels, multiclass_beyond_warning},
      {{"-t", "1", "mc.txt", "mc.model"},
       "2.00000000000000000000 5.00000000000000000000 5.00000000000000000000 \n"
       "-1.00000000000000000000 -1.00000000000000000000 -1.00000000000000000000 \n"
       "0.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n"
       "1.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n"
       "0.00000000000000000000 1.00000000000000000000 1.00000000000000000000 \n"
       "1.00000000000000000000 0.00000000000000000000 0.00000000000000000000 \n",
       multiclass_beyond_warning},
      {{"-e", "-t", "0", "mc.txt", "mc.model"}, std::string(multiclass_labels) + multiclass_report,
       multiclass_beyond_warning},
      // A tab separates as a space does.
      {{"-t", "1", "tabs.txt", "bin.model"},
       "1.50000000000000000000\n2.50000000000000000000\n-3.50000000000000000000\n-1.50000000000000000000\n"},
      // The share of a class without examples is no number, and says so.
      {{"-e", "no_examples.txt", "bin.model"},
       "Classification error: n/a (0/0)\nPer-class errors: +1: n/a (0/0) -1: n/a (0/0)\n"},
      {{"-e", "one_example.txt", "bin.model"},
       "+1\nClassification error: 0.000000%(0/1)\nPer-class errors: +1: 0.000000%(0/1) -1: n/a (0/0)\n"},
      {{"-e", "one_example.txt", "mc.model"},
       "1\nClassification error: 0.000000%(0/1)\nPer-class errors: 1: 0.000000%(0/1) 2: n/a (0/0) 3: n/a (0/0) \n"},
      // A repeated option overrides the earlier one.
      {{"-t", "1", "-v", "1", "-v", "0", "-t", "0", "ex.txt", "bin.model"}, binary_labels, binary_beyond_warning},
  };
  for (const auto& c : cases) expect_run(c.args, 0, c.out, c.err);
}

TEST_F(veskpredict, one_number_is_a_binary_rule_of_dimension_zero) {
  dir.write("const.model", "0.25\n");
  const program_result r = run({"-t", "1", "-e", "ex.txt", "const.model"});
  EXPECT_EQ(r.exit_status, 0);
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
  const std::string warnings = std::string(binary_beyond_warning) + binary_label_warning;

  program_result r = run({"-v", "1", "-e", "-o", "pred.txt", "ex.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.err, warnings);
  EXPECT_EQ(r.out, settings + "Output file: pred.txt\n" + model + "Classifying...done.\n" + totals + binary_report);
  EXPECT_EQ(dir.read("pred.txt"), binary_labels);

  // Without -o the predictions come between the messages on standard output.
  r = run({"-v", "1", "-e", "ex.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, settings + "Output file: stdout\n" + model + "Outputs:\n" + binary_labels + totals + binary_report);
  EXPECT_EQ(r.err, warnings);

  // With -o - standard output holds the predictions alone, and the messages move to standard error.
  r = run({"-v", "1", "-e", "-o", "-", "ex.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, binary_labels);
  EXPECT_EQ(r.err, settings + "Output file: -\n" + model + "Classifying...done.\n" + totals + binary_report + warnings);
  EXPECT_FALSE(dir.exists("-"));

  r = run({"-v", "1", "-o", "pred.txt", "mc.txt", "mc.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_NE(r.out.find("Number of lines: 2\nNumber of columns: 3\n"
                       "Model file contains multi-class classification rule.\nReading model file...done.\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(dir.read("pred.txt"), multiclass_labels);

  // An error stays on standard error whatever the verbosity; standard output holds what came before.
  dir.write("nan.model", "1\nnan\n0\n");
  r = run({"-v", "1", "-e", "ex.txt", "nan.model"});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "Verbosity: 1\nOutput type: 0\nPrint error: 1\nExample file: ex.txt\nModel file: nan.model\n"
                   "Output file: stdout\n"
                       "Analysing model file... done.\nNumber of lines: 3\nNumber of columns: 1\n"
                       "Model file contains binary classification rule.\nReading model file...");
  EXPECT_EQ(r.err, "Error: Model file nan.model holds a number that is not finite on line 2.\n");
}

// A binary prediction is an error when the printed label differs from a label +1 or -1, whatever the
// score: a NaN score prints -1, so it is an error of +1 and right for -1.
TEST_F(veskpredict, a_nan_score_is_judged_by_its_printed_label) {
  dir.write("nan.txt", "+1 1:nan\n-1 2:nan\n+1 1:inf 2:inf\n-1 1:-1\n+1 1:1\n");
  program_result r = run({"-e", "nan.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "-1\n-1\n-1\n-1\n+1\n"
            "Classification error: 40.000000%(2/5)\n"
            "Per-class errors: +1: 66.666667%(2/3) -1: 0.000000%(0/2)\n");
  EXPECT_EQ(r.err, "");
  r = run({"-t", "1", "nan.txt", "bin.model"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "nan");
}

// A multi-class example whose scores are all NaN (or minus infinity) has no largest score: it gets
// the class of the example before it (class 1 for the first), as veskpredict has always done.
TEST_F(veskpredict, a_multiclass_example_without_a_largest_score_keeps_the_class_before) {
  dir.write("nan.txt", "1 1:nan\n2 2:1\n2 1:nan\n3 2:-inf\n");
  const program_result r = run({"nan.txt", "mc.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "1\n2\n2\n2\n");
}

// Every failure: its message on standard error, exit status 1, and only what was complete before it
// on standard output.
TEST_F(veskpredict, failures_report_on_standard_error_and_exit_with_status_one) {
  dir.write("empty.model", "");
  dir.write("blank.model", "\n\n");
  dir.write("mixed.model", "1 2 \n3\n");
  dir.write("blank_line.model", "1\n\n2\n");
  dir.write("nan.model", "nan\n0\n");
  dir.write("inf.model", "1\n-inf\n0\n");
  dir.write("huge.model", "1e999\n");
  dir.write("mc_inf.model", "1 0 \n0 inf \n");
  // As `head -c` leaves a model file: the last number cut, without its newline.
  dir.write("cut.model", "1.00000000000000000000\n-1.00000000000000000000\n0.500000");
  dir.write("cut_mc.model", "1 0 0 \n0 1 1 ");
  dir.write("no_final_newline.txt", "+1 1:2\n-1 2:1");
  dir.write("bad_third_line.txt", "+1 1:2\n-1 2:1\n1\n+1 1:1\n");
  dir.write("empty_line.txt", "+1 1:2\n\n");
  dir.write("crlf_empty_line.txt", "+1 1:2\r\n\r\n");
  dir.write("big_label.txt", "+1 1:2\n4294967297 1:1\n");
  dir.write("big_index.txt", "+1 4294967297:1\n");
  dir.write("nul.txt", "+1 1:2\n-1 1:1\0 2:1\n"s);
  dir.write("packed.txt", "\x1f\x8b\x08\0\0\0\0\0\x02\x03x\n"s);
  dir.write("packed_xz.txt", "\xfd" "7zXZ\0\0\x04\n"s);
  dir.write("packed_bz2.txt", "BZh91AY&SY\n");
  dir.write("packed_zstd.txt", "\x28\xb5\x2f\xfd\n");
  dir.write("not_gzip.gz", binary_examples);
  // What scikit-learn writes by default: indices from 0.
  dir.write("zero_based.txt", "1 0:1 1:2\n-1 0:-1\n");
  dir.write("zero_based_mc.txt", "1 1:2\n2 0:1 1:2\n");
  dir.write("qid.txt", "1 qid:3 1:2\n");
  dir.write("negative_index.txt", "1 1:2\n-1 -5:8 2:1\n");
  // Damage that decodes to a faulty line long before gzip's sum, at the end, shows it; and an intact file
  // with the same line, whose fault is the line's.
  std::string zero_based_many = "1 1:2\n-1 0:-1\n";
  for (int i = 0; i < 30'000; ++i) zero_based_many += "+1 1:2 2:1\n";
  std::string damaged = gzip_of(zero_based_many);
  damaged[damaged.size() - 8] = static_cast<char>(damaged[damaged.size() - 8] ^ 0x10);
  dir.write("damaged.txt.gz", damaged);
  dir.write("zero_based.txt.gz", gzip_of(zero_based_many));
  struct failure_case {
    std::vector<std::string> args;
    std::string err;
    std::string out;
  };
  const std::string no_such_file = "fopen error : No such file or directory\n";
  const std::string parse_error_1 = "Parsing error on line 1 .\nProbably defective input file.\n";
  const std::string parse_error_2 = "Parsing error on line 2 .\nProbably defective input file.\n";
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
      {{"ex.txt", "mixed.model"}, "Error: Model file contains lines with different number of columns.\n", ""},
      {{"ex.txt", "blank_line.model"}, "Error: Model file contains lines with different number of columns.\n", ""},
      {{"ex.txt", "nan.model"}, "Error: Model file nan.model holds a number that is not finite on line 1.\n", ""},
      {{"ex.txt", "inf.model"}, "Error: Model file inf.model holds a number that is not finite on line 2.\n", ""},
      {{"ex.txt", "huge.model"}, "Error: Model file huge.model holds a number that is not finite on line 1.\n", ""},
      {{"mc.txt", "mc_inf.model"}, "Error: Model file mc_inf.model holds a number that is not finite on line 2.\n", ""},
      {{"ex.txt", "cut.model"}, "Error: Model file cut.model does not end with a newline; it looks cut short.\n", ""},
      {{"mc.txt", "cut_mc.model"}, "Error: Model file cut_mc.model does not end with a newline; it looks cut short.\n",
       ""},
      {{"missing.txt", "bin.model"},
       "Cannot open input file.\n" + no_such_file + "Input file missing.txt: No such file or directory.\n", ""},
      {{"-o", "no_dir/pred.txt", "ex.txt", "bin.model"}, "Cannot open output file no_dir/pred.txt.\n" + no_such_file, ""},
      {{"-o", "/dev/full", "ex.txt", "bin.model"}, "Error: writing to /dev/full failed: No space left on device\n", ""},
      {{"-o", "ex.txt", "ex.txt", "bin.model"}, "Output file ex.txt is the example file or the model file.\n", ""},
      {{"-o", "./bin.model", "ex.txt", "bin.model"}, "Output file ./bin.model is the example file or the model file.\n", ""},
      // Standard input can feed one of the two files only.
      {{"-e", "-", "-"}, "The example file and the model file cannot both be standard input.\n", ""},
      // A parse error, and then the file, the line and how to mend it where the text tells the cause.
      {{"no_final_newline.txt", "bin.model"},
       parse_error_2 + "Input file no_final_newline.txt, line 2: the last line has no newline; end it with one.\n",
       "+1\n"},
      {{"-e", "bad_third_line.txt", "bin.model"},
       "Parsing error on line 3 .\nProbably defective input file.\n"
       "Input file bad_third_line.txt, line 3: the line holds only a label; write a space after it (an example "
       "without features).\n",
       "+1\n-1\n"},
      {{"empty_line.txt", "bin.model"},
       parse_error_2 + "Input file empty_line.txt, line 2: the line is empty; remove empty lines.\n", "+1\n"},
      {{"crlf_empty_line.txt", "bin.model"},
       parse_error_2 + "Input file crlf_empty_line.txt, line 2: the line is empty; remove empty lines.\n", "+1\n"},
      {{"big_label.txt", "bin.model"},
       parse_error_2 + "Input file big_label.txt, line 2: a label or an index does not fit in 32 bits.\n", "+1\n"},
      {{"big_index.txt", "bin.model"},
       parse_error_1 + "Input file big_index.txt, line 1: a label or an index does not fit in 32 bits.\n", ""},
      // Indices below 1, refused as the trainers refuse them.
      {{"zero_based.txt", "bin.model"},
       "Parsing error on line 1 .\nFeature index below 1.\nProbably defective input file.\n"
       "Input file zero_based.txt, line 1: indices start at 1; the file looks zero-based.\n",
       ""},
      {{"-e", "zero_based_mc.txt", "mc.model"},
       "Parsing error on line 2 .\nFeature index below 1.\nProbably defective input file.\n"
       "Input file zero_based_mc.txt, line 2: indices start at 1; the file looks zero-based.\n",
       "1\n"},
      {{"zero_based.txt.gz", "bin.model"},
       "Parsing error on line 2 .\nFeature index below 1.\nProbably defective input file.\n"
       "Input file zero_based.txt.gz, line 2: indices start at 1; the file looks zero-based.\n",
       "+1\n"},
      {{"damaged.txt.gz", "bin.model"}, "Error: reading damaged.txt.gz failed: corrupt gzip data\n", "+1\n"},
      {{"qid.txt", "bin.model"},
       "Parsing error on line 1 .\nFeature index below 1.\nProbably defective input file.\n"
       "Input file qid.txt, line 1: qid: fields are read as features of index 0, but indices start at 1; remove "
       "them.\n",
       ""},
      {{"negative_index.txt", "bin.model"},
       "Parsing error on line 2 .\nFeature index below 1.\nProbably defective input file.\n"
       "Input file negative_index.txt, line 2.\n",
       "+1\n"},
      {{"nul.txt", "bin.model"},
       parse_error_2 + "Input file nul.txt, line 2: the line holds a NUL character; the file looks binary.\n", "+1\n"},
      // Compressed data in a file whose name does not say so.
      {{"packed.txt", "bin.model"},
       parse_error_1 + "Input file packed.txt, line 1: the file holds gzip data; give it a name ending in .gz.\n", ""},
      {{"packed_xz.txt", "bin.model"},
       parse_error_1 + "Input file packed_xz.txt, line 1: the file holds xz data; give it a name ending in .xz.\n", ""},
      {{"packed_bz2.txt", "bin.model"},
       parse_error_1 + "Input file packed_bz2.txt, line 1: the file holds bzip2 data; give it a name ending in .bz2.\n",
       ""},
      {{"packed_zstd.txt", "bin.model"},
       parse_error_1 +
           "Input file packed_zstd.txt, line 1: the file holds zstd data, a format not read here; decompress it first.\n",
       ""},
      {{"not_gzip.gz", "bin.model"}, "Error: reading not_gzip.gz failed: not gzip data\n", ""},
  };
  for (const auto& c : cases) expect_run(c.args, 1, c.out, c.err);
  // The inputs that -o named are intact.
  EXPECT_EQ(dir.read("ex.txt"), binary_examples);
  EXPECT_EQ(dir.read("bin.model"), binary_model);
}

// -h anywhere among the options prints the usage text and succeeds; no arguments at all is a failure.
TEST_F(veskpredict, usage_text) {
  struct usage_case {
    std::vector<std::string> args;
    int exit_status;
  };
  const std::vector<usage_case> cases = {
      {{}, 1}, {{"-h"}, 0}, {{"--help"}, 0}, {{"-h", "ex.txt", "bin.model"}, 0}, {{"-e", "-h", "ex.txt", "bin.model"}, 0},
      {{"-e", "--help", "ex.txt", "bin.model"}, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const program_result r = run(c.args);
    EXPECT_EQ(r.exit_status, c.exit_status);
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
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err,
            "Parsing error on line 2 .\nProbably defective input file.\n"
            "Input file bad_second_line.txt, line 2: the line is empty; remove empty lines.\n");
  EXPECT_EQ(dir.read("pred.txt"), "+1\n");
}

// Warnings after a complete run, on standard error only; the predictions and the report are those of
// a run without them.
TEST_F(veskpredict, warnings_about_the_example_file) {
  dir.write("labels.txt", "1 1:2\n0 1:1\n2 1:-1\n-1 1:-1\n");
  dir.write("beyond.txt", "+1 1:1 3:1 4:1\n-1 2:1\n-1 5:2\n");
  dir.write("clean.txt", "+1 1:2 2:1\n-1 1:-3 # comment\n+1 1:1 2:1\r\n");
  struct warning_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const std::vector<warning_case> cases = {
      // Features that the rule has no weight for, one warning for the whole file.
      {{"beyond.txt", "bin.model"}, "+1\n-1\n+1\n",
       "Warning: 3 features with an index beyond the model's dimension 2 ignored.\n"},
      {{"beyond.txt", "mc.model"}, "1\n2\n1\n",
       "Warning: 3 features with an index beyond the model's dimension 2 ignored.\n"},
      {{"-e", "labels.txt", "bin.model"},
       "+1\n+1\n-1\n-1\nClassification error: 0.000000%(0/4)\n"
       "Per-class errors: +1: 0.000000%(0/1) -1: 0.000000%(0/3)\n",
       "Warning: only the labels +1 and -1 are counted as errors; 2 examples had other labels.\n"},
      // Without -e no error is counted, so the labels do not matter.
      {{"labels.txt", "bin.model"}, "+1\n+1\n-1\n-1\n", ""},
      {{"-e", "clean.txt", "bin.model"},
       "+1\n-1\n+1\nClassification error: 0.000000%(0/3)\nPer-class errors: +1: 0.000000%(0/2) -1: 0.000000%(0/1)\n",
       ""},
  };
  for (const auto& c : cases) expect_run(c.args, 0, c.out, c.err);
}

// A compressed file (by its name's ending), standard input and a named pipe are read as the plain
// file is: the same predictions, report and warnings.
TEST_F(veskpredict, compressed_files_and_pipes_predict_as_the_plain_file) {
  const program_result plain = run({"-e", "-t", "1", "ex.txt", "bin.model"});
  ASSERT_EQ(plain.exit_status, 0);
  const std::string program = std::string("'") + VESKPREDICT_PATH + "'";
  const std::vector<std::string> commands = {
      "gzip -c ex.txt > ex.txt.gz && exec " + program + " -e -t 1 ex.txt.gz bin.model",
      "xz -c ex.txt > ex.txt.xz && exec " + program + " -e -t 1 ex.txt.xz bin.model",
      "bzip2 -c ex.txt > ex.txt.bz2 && exec " + program + " -e -t 1 ex.txt.bz2 bin.model",
      "cat ex.txt | exec " + program + " -e -t 1 - bin.model",
      "mkfifo fifo && { cat ex.txt > fifo & } && exec " + program + " -e -t 1 fifo bin.model",
      // The model is read twice: from a pipe it is kept in memory.
      "mkfifo model_fifo && { cat bin.model > model_fifo & } && exec " + program + " -e -t 1 ex.txt model_fifo",
  };
  for (const std::string& command : commands) {
    SCOPED_TRACE(command);
    const program_result r = run_program("/bin/sh", {"-c", command}, dir.path());
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, plain.out);
    EXPECT_EQ(r.err, plain.err);
  }
  // A truncated file is a failure after the predictions of its complete lines.
  const program_result r =
      run_program("/bin/sh", {"-c", "gzip -c ex.txt | head -c 40 > cut.gz && exec " + program + " cut.gz bin.model"},
                  dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: reading cut.gz failed: truncated gzip data (the file ends before the data do)\n");
  EXPECT_EQ(std::string(binary_labels).rfind(r.out, 0), 0u) << r.out;
}

// A line of 3,000,000 characters is one example, however long: its last feature counts, and the
// next line is the next example.
TEST_F(veskpredict, a_long_example_line_is_one_example) {
  std::string line = "-1";
  for (int k = 0; k < 750'000; ++k) line += " 3:0";  // beyond the rule's dimension 2
  line += " 1:-9\n";
  ASSERT_GT(line.size(), 3'000'000u);
  dir.write("long.txt", line + "+1 1:2\n");
  const program_result r = run({"-t", "1", "-e", "long.txt", "bin.model"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out,
            "-8.50000000000000000000\n2.50000000000000000000\n"
            "Classification error: 0.000000%(0/2)\nPer-class errors: +1: 0.000000%(0/1) -1: 0.000000%(0/1)\n");
  EXPECT_EQ(r.err, "Warning: 750000 features with an index beyond the model's dimension 2 ignored.\n");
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
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "600000\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
