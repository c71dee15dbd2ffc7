// veskmc as a program: options, messages, exit status, the model file, and round trips through
// veskpredict.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data_callbacks.h"
#include "run_program.h"
#include "temp_dir.h"
#include "test_seams.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::expect_rejected;
using trainer_test::lines_of;
using trainer_test::model_rows;

// One example per class, each on its own feature: sparse, nY = 3, nDim = 3.
constexpr const char* three_classes = "1 1:1\n2 2:1\n3 3:1\n";

// Runs the program with exactly these arguments and creates no files, for tests that need their
// own directory, several runs, or a run with no files at all.
program_result veskmc(const std::vector<std::string>& args) { return run_program(VESKMC_PATH, args); }
program_result veskpredict(const std::vector<std::string>& args) { return run_program(VESKPREDICT_PATH, args); }

// Fixes the program to VESKMC_PATH, so a test gives only the data text and the options. The run
// happens in the constructor; tests then read result, dir and model().
struct trained : trainer_test::trained {
  trained(const std::string& data, std::vector<std::string> options)
      : trainer_test::trained(VESKMC_PATH, data, std::move(options)) {}
};

// nDim lines of nY numbers, each "%.20f " (20 digits, then one space), the line ended by "\n".
void expect_multiclass_model_format(const std::string& model, std::size_t dim, std::size_t classes) {
  const std::vector<std::string> lines = lines_of(model);
  // A fatal check in this helper returns from the helper alone. The calling test goes on, so a
  // caller that indexes into the model afterwards does not have its shape guaranteed by this call.
  ASSERT_EQ(lines.size(), dim) << model;
  EXPECT_TRUE(model.ends_with(" \n"));
  for (const std::string& line : lines) {
    std::size_t numbers = 0;
    // Each pass takes one number and the space after it, so the loop ends cleanly only if the
    // line's last character is a space. A doubled space would give an empty number, which has no
    // 20 decimals and fails the check below.
    for (std::size_t start = 0; start < line.size(); ++numbers) {
      const std::size_t space = line.find(' ', start);
      ASSERT_NE(space, std::string::npos) << "every number is followed by a space: " << line;
      const std::string number = line.substr(start, space - start);
      // Counts the characters after the point: "-0.50000000000000000000" has 23 characters with
      // the point at index 2, and 23 - 2 - 1 = 20.
      EXPECT_EQ(number.size() - number.find('.') - 1, 20u) << number;
      start = space + 1;
    }
    EXPECT_EQ(numbers, classes) << line;
  }
}

TEST(VeskmcDefaults, ThreeClassesGiveThreeColumns) {
  const trained run(three_classes, {});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  const std::string& out = run.result.out;
  // One search for the whole block checks the order of the lines and their neighbours as well as
  // the values. The density is 3 stored entries out of 3 * 3 = 9, or 33.33%.
  EXPECT_NE(out.find("Input file statistics:\n   # of examples  : 3\n   # of classes   : 3\n   dimensionality : 3\n"
                     "   density        : 33.33% (sparse matrix representation used)\n"
                     "Setting:\n   C              : 1.000000\n   # of examples  : 3\n   solver         : 1\n"
                     "   cache size     : 2000\n   # of threads   : 1\n"
                     "   TolAbs         : 0.000000\n   TolRel         : 0.010000\n"
                     "   QPValue        : 0.000000\n   MaxTime        : inf [s]\n   verbosity      : 1\n"
                     "Starting optimization:\n"),
            std::string::npos)
      << out;
  // The values after these headings vary from run to run or depend on the solver, so only the
  // headings are looked for.
  for (const char* part : {"Stopping condition: ", "Timing statistics:\n   load_time      : ", "Training error: "})
    EXPECT_NE(out.find(part), std::string::npos) << part;
  EXPECT_TRUE(out.ends_with("Result saved to model file: " + run.dir.file("model.txt") + "\n")) << out;
  expect_multiclass_model_format(run.model(), 3, 3);
  // Each class wins on its own feature.
  const auto rows = model_rows(run.model());
  // A row is a feature and a column is a class, both counted from 0. Feature j + 1 occurs only in
  // the example of class j + 1, so the largest weight of each row must lie on the diagonal.
  for (std::size_t j = 0; j < 3; ++j)
    for (std::size_t c = 0; c < 3; ++c) {
      // The comparison is strict, and a weight is not greater than itself.
      if (c == j) continue;
      EXPECT_GT(rows[j][j], rows[j][c]) << j << " " << c;
    }
}

TEST(VeskmcDefaults, FirstNExamplesDecideTheClassCount) {
  // The classes come from the labels of the used examples, here 1 and 2, while the dimensionality
  // still comes from the whole file. Feature 3 occurs only in the unused third example, yet the
  // model keeps its row: 3 rows of 2 columns.
  const trained run(three_classes, {"-n", "2"});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find("   # of classes   : 2\n"), std::string::npos);
  expect_multiclass_model_format(run.model(), 3, 2);
}

// With every label 1 the rule is zero and the model has one column: veskpredict reads it as a
// binary rule of dimension nDim - 1 whose last weight is the bias.
TEST(VeskmcDefaults, OneClassGivesTheOneColumnModelReadAsBinary) {
  const trained run("1 1:1\n1 2:1\n1 1:2 2:1\n", {});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_NE(run.result.out.find("   # of classes   : 1\n"), std::string::npos);
  // Two features give two rows of one number. Comparing the text also rules out a negative zero,
  // which would be printed with a minus sign.
  EXPECT_EQ(run.model(), "0.00000000000000000000 \n0.00000000000000000000 \n");
  const program_result p = veskpredict({"-v", "1", run.dir.file("train.txt"), run.dir.file("model.txt")});
  EXPECT_EQ(p.exit_status, 0) << p.err;
  EXPECT_NE(p.out.find("Model file contains binary classification rule.\n"), std::string::npos) << p.out;
}

TEST(VeskmcOptions, AcceptedValuesReachTheSettings) {
  struct option_case {
    std::vector<std::string> args;
    std::string shown;
  };
  // Some texts run on into the next line to fix where they match: "# of examples  : 3" stands in
  // the statistics and in the settings, but only in the settings does the solver line follow it.
  // The two -q cases differ in what comes after the option: -3 is taken as its value, whereas -t
  // leaves QPValue at 0 and is still read as an option of its own.
  const std::vector<option_case> cases = {
      {{"-c", "10"}, "   C              : 10.000000\n"},
      {{"-n", "-1"}, "   # of examples  : 3\n   solver"},
      {{"-s", "50"}, "   cache size     : 50\n"},
      {{"-m", "0"}, "   solver         : 0\n"},
      {{"-a", "0.5"}, "   TolAbs         : 0.500000\n"},
      {{"-r", "0.2"}, "   TolRel         : 0.200000\n"},
      {{"-q", "-3"}, "   QPValue        : -3.000000\n"},
      {{"-t", "100"}, "   MaxTime        : 100.000000 [s]\n"},
      {{"-q", "-t", "5"}, "   QPValue        : 0.000000\n   MaxTime        : 5.000000 [s]\n"},
      {{"-p", "3"}, "   cache size     : 2000\n   # of threads   : 3\n"},
  };
  for (const option_case& c : cases) {
    const trained run(three_classes, c.args);
    const std::string what = ::testing::PrintToString(c.args);
    // A fatal failure ends the test and skips the remaining cases; the text in what tells which
    // options were being tried.
    ASSERT_EQ(run.result.exit_status, 0) << what << run.result.err;
    EXPECT_NE(run.result.out.find(c.shown), std::string::npos) << what << run.result.out;
    expect_multiclass_model_format(run.model(), 3, 3);
  }
}

// The last two cases reach the 32-bit limits by different products. Label 2147483647 with 3
// features makes W 3 * 2147483647 = 6442450941 entries. In the other case W has only 2 * 3 = 6
// entries, but a cache of 1000000000 planes brings the buffer to 6000000000, above 2^32 =
// 4294967296.
TEST(VeskmcErrors, RejectedRunsReportAndKeepTheOldModel) {
  struct error_case {
    std::vector<std::string> args;
    std::string err;
    // Cases that test only an option leave this out and get valid data, so the option alone causes
    // the rejection. The case with an empty string trains on an empty file.
    std::string data = three_classes;
  };
  const std::string bad_label = "; the labels must be class numbers 1, 2, 3, ...\n";
  // 4294967297 is 2^32 + 1 and 4294967296 is 2^32. Cut to 32 bits they would become 1 and 0, which
  // -s and -v accept, so these cases fail if a value is narrowed before its range is checked. The
  // nan case needs a test that C is greater than zero, because nan also compares false with "less
  // than or equal to zero".
  const std::vector<error_case> cases = {
      {{"-c", "0"}, "Parameter C must be greater than zero.\n"},
      {{"-c", "nan"}, "Parameter C must be greater than zero.\n"},
      {{"-s", "4294967297"}, "A value after the argument -s must be greater than zero.\n"},
      {{"-v", "4294967296"}, "A value after the argument -v must be either 0 or 1.\n"},
      {{"-n", "0"}, "A value after the argument -n must be greater than zero.\n"},
      {{}, "The input file contains no examples.\n", ""},
      {{"-n", "4"},
       "Number of examples in the input file is 3.\n"
       "A value after argument -n must be less or equal to the number of examples.\n"},
      {{"-s", "0"}, "A value after the argument -s must be greater than zero.\n"},
      {{"-m", "2"}, "A value after the argument -m must be 0 or 1.\n"},
      {{"-v", "2"}, "A value after the argument -v must be either 0 or 1.\n"},
      {{"-t", "0"}, "A value after the argument -t must be a positive scalar.\n"},
      {{"-f", "-3"}, "A value after the argument -f must be 0 or a positive integer.\n"},
      {{"-m"}, "You have to specify a value after argument -m\n"},
      {{"-p", "0"}, "Argument after parameter -p must be greater than zero and at most 1024.\n"},
      // -p comes after -c in the order of the options, so its name is -c's value here, not an option.
      {{"-c", "-p", "2"}, "Parameter C must be greater than zero.\n"},
      {{"-p", "-s", "2"}, "Argument after parameter -p must be greater than zero and at most 1024.\n"},
      // Options of veskbin only.
      {{"-C", "c.txt"}, "Unknown input argument: -C\n"},
      {{"-b", "1"}, "Unknown input argument: -b\n"},
      {{"-M", "0"}, "Unknown input argument: -M\n"},
      // Labels of the used examples must be class numbers; a text label reads as 0.
      {{}, "Line 2 of the input file has label 0" + bad_label + "Hint: ", "1 1:1\n0 2:1\n"},
      {{}, "train.txt, line 2: class numbers start at 1.\n", "1 1:1\n0 2:1\n"},
      {{}, "Line 1 of the input file has label -3" + bad_label, "-3 1:1\n2 2:1\n"},
      {{}, "Line 3 of the input file has label 0" + bad_label, "1 1:1\n2 2:1\nabc 1:1\n"},
      // The class blocks of W are addressed with 32-bit positions.
      {{}, "Matrix W (number of classes * dimensionality = 6442450941) must be less than 2^32.\n",
       "2147483647 3:1\n1 1:1\n"},
      {{"-s", "1000000000"},
       "Cutting plane buffer full_A (number of classes * dimensionality * cache size = 6000000000) must be less "
       "than 2^32.\n",
       "1 1:1 2:1 3:1\n2 1:1 2:-1 3:1\n"},
  };
  for (const error_case& c : cases) expect_rejected(VESKMC_PATH, c.args, c.data, c.err);
}

// A label other than 0 gets no hint: it is not a numbering from 0.
TEST(VeskmcErrors, OnlyLabelZeroGetsTheHint) {
  // The absence of a text is checked here, so the run is made directly and its whole error output
  // searched.
  const trained run("-3 1:1\n2 2:1\n", {});
  EXPECT_EQ(run.result.exit_status, 1);
  EXPECT_EQ(run.result.err.find("Hint:"), std::string::npos) << run.result.err;
}

TEST(VeskmcErrors, UsageAndArgumentCount) {
  // The usage text is printed in every case, but the status differs: 1 when there are no
  // arguments, 0 when help is asked for, even with other arguments after -h.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1}, {{"-h"}, 0}, {{"--help"}, 0}, {{"-h", "a", "b"}, 0}};
  for (const auto& [args, status] : cases) {
    const program_result r = veskmc(args);
    EXPECT_EQ(r.exit_status, status) << ::testing::PrintToString(args);
    EXPECT_NE(r.out.find("   usage: veskmc [options] example_file model_file\n"), std::string::npos) << r.out;
    // -C is not an option of this program, so its help must not list it.
    EXPECT_EQ(r.out.find("-C filename"), std::string::npos);
  }
  EXPECT_EQ(veskmc({"train.txt"}).err, "Not enough input arguments.\n\n");
}

TEST(VeskmcVerbosity, SilentRunPrintsNothingAndWritesTheModel) {
  const trained run(three_classes, {"-v", "0"});
  ASSERT_EQ(run.result.exit_status, 0);
  EXPECT_EQ(run.result.out, "");
  EXPECT_EQ(run.result.err, "");
  expect_multiclass_model_format(run.model(), 3, 3);
}

TEST(VeskmcModelFile, WriteFailureIsReported) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", three_classes);
  // On Linux /dev/full can be opened, but writing to it fails with "No space left on device". This
  // reaches the error path of writing, while the missing directory below fails already at opening
  // and gives a different message.
  const program_result full = veskmc({"-v", "0", train, "/dev/full"});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "Cannot write model file /dev/full: No space left on device\n");
  const program_result no_dir = veskmc({"-v", "0", train, dir.file("no_dir/model.txt")});
  EXPECT_EQ(no_dir.exit_status, 1);
  EXPECT_EQ(no_dir.out, "");
  EXPECT_EQ(no_dir.err, "Cannot open model file " + dir.file("no_dir/model.txt") + ": No such file or directory\n");
}

TEST(VeskmcModelFile, APathToTheTrainingFileIsRefused) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", three_classes);
  // The link has another path but leads to the same file, so comparing the two names as text would
  // not detect it.
  std::filesystem::create_symlink(train, dir.file("link.txt"));
  for (const std::string& model : {train, dir.file("link.txt")}) {
    const program_result r = veskmc({train, model});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "The model file " + model + " is the input file " + train + "; choose another model file.\n");
  }
  // Opening the model for writing would have truncated the examples, so the refusal has to come
  // before that.
  EXPECT_EQ(dir.read("train.txt"), three_classes);
}

// A run that the solver ends as a failure (exit flag -2) writes no model, at every verbosity.
TEST(VeskmcSolverFailure, NumbersThatOverflowStopAtOnce) {
  // The inputs are finite and pass the option and data checks; the overflow arises in the
  // computation. For example, 1e200 squared is 1e400, beyond the largest double of about 1.8e308.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "1 1:1e200\n2 2:1\n"},
      {{"-v", "0", "-m", "0"}, "1 1:1e200\n2 2:1\n"},
      {{"-c", "1e300"}, three_classes},
  };
  for (const auto& [args, data] : cases) {
    // Each call looks for one text, so every case is run twice: once for the final message and
    // once for the error that names the cause. Both are expected even with -v 0.
    expect_rejected(VESKMC_PATH, args, data, "The solver failed in iteration 1; the model file was not written.\n");
    expect_rejected(VESKMC_PATH, args, data, "Error: the numbers overflowed in iteration 1");
  }
}

TEST(VeskmcSolverFailure, SolverBuffersThatCannotBeAllocated) {
  trainer_test::expect_solver_memory_failure(VESKMC_PATH, three_classes);
}

TEST(VeskmcSolverFailure, FailingCutSlotWritesNoModel) {
  // Trains inside the test process, because the failure is set through a pointer in the
  // parameters. The seams object is local and must live until train_classifier returns.
  const auto solve = [](training_state& state, const trainer_cli::settings& s) {
    const vesk::training_problem problem{state.data_X, state.data_y, state.nData, largest_class_label(state)};
    test_seams seams;
    seams.slot_allocations_before_failure = 0;
    vesk::training_parameters parameters = trainer_cli::training_parameters(s);
    parameters.seams = &seams;
    const vesk::training_result result = vesk::train_classifier(problem, parameters);
    // The problem itself is valid, so the failure must come back in the statistics of a solve that
    // was started, not as a refusal.
    EXPECT_FALSE(result.refused()) << result.message.data();
    return result.stats;
  };
  trainer_test::expect_failed_solve_keeps_model(three_classes, solve,
                                                "The solver failed in iteration 1; the model file was not written.\n");
}

// A k-class set, sparse and dense, trained by both methods and scored on its test set with the
// per-class report.
TEST(VeskmcRoundTrip, GeneratedSetsTrainAndPredict) {
  temp_dir dir;
  struct shape {
    // More than a label for messages: the expected representation and dimensionality below are
    // chosen by comparing this name with "dense", so renaming a shape changes what is expected.
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<shape> shapes = {
      {"sparse", {"--features", "100", "--nnz", "10"}},
      {"dense", {"--features", "8", "--dense"}},
  };
  for (const shape& sh : shapes) {
    std::vector<std::string> options = sh.options;
    for (const char* o : {"--examples", "1500", "--classes", "4", "--noise", "0.02", "--test-examples", "500"})
      options.push_back(o);
    options.push_back("--test-file");
    options.push_back(dir.file("test.txt"));
    const std::string train = trainer_test::generate(dir, "train.txt", options);
    // Both methods write to the same model path, so the second run also replaces an existing
    // model.
    for (const char* method : {"0", "1"}) {
      const std::string what = std::string(sh.name) + " method " + method;
      const program_result t = veskmc({"-m", method, "-c", "10", train, dir.file("model.txt")});
      ASSERT_EQ(t.exit_status, 0) << what << t.err;
      const std::string representation = std::string(sh.name) == "dense" ? "full" : "sparse";
      EXPECT_NE(t.out.find("(" + representation + " matrix representation used)"), std::string::npos) << what;
      expect_multiclass_model_format(dir.read("model.txt"), sh.name == std::string("dense") ? 8 : 100, 4);

      const program_result p = veskpredict({"-e", dir.file("test.txt"), dir.file("model.txt")});
      ASSERT_EQ(p.exit_status, 0) << what << p.err;
      // A loose bound that still shows learning: a uniform random guess among four classes is
      // wrong 75% of the time on average.
      EXPECT_LT(trainer_test::classification_error(p.out), 25.0) << what;
      const std::size_t per_class = p.out.find("Per-class errors: 1: ");
      ASSERT_NE(per_class, std::string::npos) << p.out;
      // The search starts at the report, so a similar text earlier in the output cannot satisfy
      // it. Each class is sought from the same position, so their order is not checked.
      for (const char* c : {" 2: ", " 3: ", " 4: "})
        EXPECT_NE(p.out.find(c, per_class), std::string::npos) << c << p.out;
    }
  }
}

}  // namespace
