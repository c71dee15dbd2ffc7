// veskbin as a program: options, messages, exit status, the model file, and round trips through
// veskpredict.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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

// Two examples, one feature each: sparse, nDim = 2.
constexpr const char* two_lines = "+1 1:1\n-1 2:1\n";
// Three examples of three features each: the full matrix needs less memory, so it is dense.
constexpr const char* dense_three = "+1 1:1 2:0.5 3:0.25\n-1 1:-1 2:0.5 3:-0.25\n+1 1:0.5 2:-1 3:1\n";
// Separable only with a bias: every positive example has x > 2, every negative one x < 2.
constexpr const char* needs_bias = "+1 1:3\n+1 1:2.5\n+1 1:4\n-1 1:1\n-1 1:1.5\n-1 1:0.5\n";

constexpr const char* old_model = "old model\n";

std::vector<std::string> file_names(const temp_dir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

program_result veskbin(const std::vector<std::string>& args) { return run_program(VESKBIN_PATH, args); }
program_result veskpredict(const std::vector<std::string>& args) { return run_program(VESKPREDICT_PATH, args); }

struct trained : trainer_test::trained {
  trained(const std::string& data, std::vector<std::string> options)
      : trainer_test::trained(VESKBIN_PATH, data, std::move(options)) {}
};

void expect_binary_model_format(const std::string& model, std::size_t dim) {
  const std::vector<std::string> lines = lines_of(model);
  ASSERT_EQ(lines.size(), dim + 1) << model;
  for (const std::string& line : lines) {
    const std::size_t point = line.find('.');
    ASSERT_NE(point, std::string::npos) << line;
    EXPECT_EQ(line.size() - point - 1, 20u) << "20 digits after the point: " << line;
  }
}

TEST(VeskbinDefaults, TwoLineFileUsesEveryDefaultAndWritesThreeLines) {
  const trained run(two_lines, {});
  ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
  EXPECT_EQ(run.result.err, "");
  const std::string& out = run.result.out;
  EXPECT_EQ(out.find("Input file: "), 0u) << out;
  EXPECT_NE(out.find("Input file statistics:\n   # of examples  : 2\n   dimensionality : 2\n"
                     "   density        : 50.00% (sparse matrix representation used)\n"
                     "Setting:\n   C              : 1.000000\n   bias           : 0\n   # of examples  : 2\n"
                     "   solver         : 1\n   cache size     : 2000\n   # of threads   : 1\n"
                     "   TolAbs         : 0.000000\n   TolRel         : 0.010000\n   QPValue        : 0.000000\n"
                     "   MaxTime        : inf [s]\n   verbosity      : 1\nStarting optimization:\n"),
            std::string::npos)
      << out;
  for (const char* part : {"Stopping condition: 1-Q_D/Q_P <= TolRel(=0.010000) satisfied.\n",
                           "Timing statistics:\n   load_time      : ", "\n   total_time     : ",
                           "[s]\nTraining error: 0.0000%\n"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  EXPECT_TRUE(out.ends_with("Result saved to model file: " + run.dir.file("model.txt") + "\n")) << out;

  const std::string model = run.model();
  expect_binary_model_format(model, 2);
  const auto rows = model_rows(model);
  EXPECT_GT(rows[0][0], 0.0);
  EXPECT_LT(rows[1][0], 0.0);
  EXPECT_EQ(lines_of(model)[2], "0.00000000000000000000") << "no bias without -b";
}

// Each accepted option shows in the settings report.
TEST(VeskbinOptions, AcceptedValuesReachTheSettings) {
  struct option_case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<option_case> cases = {
      {{"-c", "10"}, {"   C              : 10.000000\n"}},
      {{"-b", "1"}, {"   bias           : 1\n"}},
      {{"-n", "2"}, {"   # of examples  : 2\n   solver"}},
      {{"-n", "-1"}, {"   # of examples  : 3\n   solver"}},
      {{"-s", "50"}, {"   cache size     : 50\n"}},
      {{"-m", "0"}, {"   solver         : 0\n"}},
      {{"-p", "3"}, {"   # of threads   : 3\n"}},
      {{"-a", "0.5"}, {"   TolAbs         : 0.500000\n"}},
      {{"-r", "0.2"}, {"   TolRel         : 0.200000\n"}},
      {{"-q", "-3"}, {"   QPValue        : -3.000000\n"}},
      {{"-t", "100"}, {"   MaxTime        : 100.000000 [s]\n"}},
      {{"-v", "1"}, {"   verbosity      : 1\n"}},
      {{"-c", "2", "-c", "3"}, {"   C              : 3.000000\n"}},
      // A value beginning with "-" is compared with the later options: -q takes "-t" (0), -t takes 5.
      {{"-q", "-t", "5"}, {"   QPValue        : 0.000000\n", "   MaxTime        : 5.000000 [s]\n"}},
  };
  for (const option_case& c : cases) {
    const trained run("+1 1:1\n-1 2:1\n+1 1:2\n", c.args);
    const std::string what = ::testing::PrintToString(c.args);
    ASSERT_EQ(run.result.exit_status, 0) << what << run.result.err;
    for (const std::string& s : c.shown) EXPECT_NE(run.result.out.find(s), std::string::npos) << what << run.result.out;
    expect_binary_model_format(run.model(), 2);
  }
}

// Each stopping rule is reported in its words, and the model is written whatever the rule.
TEST(VeskbinStopping, EveryConditionIsReportedAndTheModelWritten) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "Stopping condition: 1-Q_D/Q_P <= TolRel(=0.010000) satisfied.\n"},
      {{"-a", "1e9"}, "Stopping condition: Q_P-Q_D <= TolAbs(=1000000000.000000) satisfied.\n"},
      {{"-q", "1e9"}, "Stopping condition: Q_P <= QPBound(=1000000000.000000) satisfied.\n"},
      {{"-t", "1e-9"}, "Stopping condition: Optimization time (="},
      {{"-s", "1"}, "Stopping condition: Has not converged!\nTiming statistics:\n"},
  };
  for (const auto& [options, condition] : cases) {
    const trained run(two_lines, options);
    EXPECT_EQ(run.result.exit_status, 0) << condition;
    EXPECT_NE(run.result.out.find(condition), std::string::npos) << run.result.out;
    expect_binary_model_format(run.model(), 2);
  }
}

TEST(VeskbinStopping, ExamplesThatCancelConverge) {
  // The first cut of these files is the zero vector (a bias-only cut with -b 1 and no features): its QP
  // is linear, and the run must end at once with a zero gap rather than sweep for ever.
  for (const char* data : {"+1 1:1\n-1 1:1\n", "+1 \n-1 \n"}) {
    for (const char* method : {"0", "1"}) {
      const trained run(data, {"-b", "1", "-m", method});
      EXPECT_EQ(run.result.exit_status, 0) << data;
      EXPECT_NE(run.result.out.find("Stopping condition: Q_P-Q_D <= TolAbs(=0.000000) satisfied."), std::string::npos) << run.result.out;
    }
  }
}

// Every rejected command line: its message, exit status 1, and an existing model left untouched.
TEST(VeskbinErrors, RejectedRunsReportAndKeepTheOldModel) {
  struct error_case {
    std::vector<std::string> args;  // before the two file names
    std::string err;
    std::string data = "+1 1:1\n-1 2:1\n+1 1:2\n";
  };
  const std::string C_msg = "Parameter C must be greater than zero.\n";
  const std::string p_msg = "Argument after parameter -p must be greater than zero and at most 1024.\n";
  const std::string s_msg = "A value after the argument -s must be greater than zero.\n";
  const std::string n_large = "Number of examples in the input file is 3.\n"
                              "A value after argument -n must be less or equal to the number of examples.\n";
  const std::vector<error_case> cases = {
      {{"-c", "0"}, C_msg},
      {{"-c", "-1"}, C_msg},
      {{"-c", "abc"}, C_msg},
      {{"-c", "nan"}, C_msg},
      {{"-c", "inf"}, C_msg},
      {{"-p", "0"}, p_msg},
      {{"-p", "1025"}, p_msg},
      {{"-b", "nan"}, "A value after the argument -b must be a finite number.\n"},
      {{"-b", "inf"}, "A value after the argument -b must be a finite number.\n"},
      {{"-b", "1e999"}, "A value after the argument -b must be a finite number.\n"},
      {{"-n", "0"}, "A value after the argument -n must be greater than zero.\n"},
      // Integers that do not fit 32 bits are refused, not wrapped (4294967297 would be 1).
      {{"-s", "4294967297"}, s_msg},
      {{"-s", "99999999999999999999"}, s_msg},
      {{"-v", "4294967296"}, "A value after the argument -v must be either 0 or 1.\n"},
      {{"-m", "4294967297"}, "A value after the argument -m must be 0 or 1.\n"},
      {{"-n", "4294967297"}, "A value after the argument -n must be greater than zero.\n"},
      {{"-p", "4294967297"}, p_msg},
      {{}, "The input file contains no examples.\n", ""},
      {{"-n", "5"}, n_large},
      {{"-n", "-2"}, n_large},
      {{"-s", "0"}, s_msg},
      {{"-s", "-1"}, s_msg},
      {{"-m", "2"}, "A value after the argument -m must be 0 or 1.\n"},
      {{"-v", "2"}, "A value after the argument -v must be either 0 or 1.\n"},
      {{"-v", "-1"}, "A value after the argument -v must be either 0 or 1.\n"},
      {{"-a", "-1"}, "A value after the argument -a must be a positive scalar.\n"},
      {{"-a", "nan"}, "A value after the argument -a must be a positive scalar.\n"},
      {{"-r", "-0.5"}, "A value after the argument -r must be a positive scalar.\n"},
      {{"-t", "0"}, "A value after the argument -t must be a positive scalar.\n"},
      {{"-t", "-1"}, "A value after the argument -t must be a positive scalar.\n"},
      {{"-f", "-1"}, "A value after the argument -f must be 0 or a positive integer.\n"},
      {{"-f", "4294967297"}, "A value after the argument -f must be 0 or a positive integer.\n"},
      {{"-M", "-1"}, "A value after the argument -M must be 0 or a positive integer.\n"},
      {{"-M", "2147483648"}, "A value after the argument -M must be 0 or a positive integer.\n"},
      {{"-x"}, "Unknown input argument: -x\n"},
      {{"5"}, "Unknown input argument: 5\n"},
      // A value is compared only with the options after its own: -c is not applied, 7 is left over.
      {{"-b", "-c", "7"}, "Unknown input argument: 7\n"},
      {{"-c"}, "You have to specify a value after argument -c\n"},
      {{"-c", "1", "-t"}, "You have to specify a value after argument -t\n"},
      {{"-C"}, "You have to specify a file name after argument -C\n"},
      {{"-C", "no_such_file.txt"}, "Cannot load regularization constants from file no_such_file.txt\n"},
      // Labels of the used examples must be +1 or -1; a text label reads as 0.
      {{}, "Line 2 of the input file has label 2; the labels must be +1 or -1.\nHint: ", "+1 1:1\n2 2:1\n"},
      {{}, "train.txt, line 2: map the two classes to +1 and -1.\n", "+1 1:1\n2 2:1\n"},
      {{}, "Line 1 of the input file has label 0; the labels must be +1 or -1.\n", "abc 1:1\n-1 2:1\n"},
      // The loader's errors are errors of the program too.
      {{}, "Parsing error on line 2 .\nProbably defective input file.\n", "+1 1:1\n-1\n"},
      // The 32-bit positions of the dense cut buffer and of the per-thread cut scratch.
      {{"-s", "2000000000"},
       "Cutting plane buffer full_A (cache size * dimensionality = 6000000000) must be less than 2^32.\n",
       dense_three},
  };
  for (const error_case& c : cases) expect_rejected(VESKBIN_PATH, c.args, c.data, c.err);
}

// The usage text asked for is a success; printed for want of arguments it is not.
TEST(VeskbinErrors, UsageAndArgumentCount) {
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{}, 1}, {{"-h"}, 0}, {{"--help"}, 0}, {{"-h", "train.txt", "model.txt"}, 0}, {{"-v", "1", "-h", "a", "b"}, 0},
      {{"-c", "2", "--help", "a", "b"}, 0},
  };
  for (const auto& [args, status] : cases) {
    const program_result r = veskbin(args);
    EXPECT_EQ(r.exit_status, status) << ::testing::PrintToString(args);
    EXPECT_NE(r.out.find("   usage: veskbin [options] example_file model_file\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-C filename"), std::string::npos);
    EXPECT_EQ(r.err, "");
  }
  const program_result one = veskbin({"train.txt"});
  EXPECT_EQ(one.exit_status, 1);
  EXPECT_EQ(one.err, "Not enough input arguments.\n\n");
  EXPECT_EQ(one.out, "");
}

// Every way a run ends, with its exit status: 0 only when the model file has been written.
TEST(VeskbinErrors, ExitStatusTable) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", two_lines);
  const std::string wide = dir.write("wide.txt", "+1 1:1\n-1 5000000:1\n+1 2:1\n");
  const std::string model = dir.file("model.txt");
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"-v", "0", train, model}, 0},
      {{"-v", "0", "-s", "1", train, model}, 0},     // not converged: the model is still written
      {{"-v", "0", "-t", "1e-9", train, model}, 0},  // time limit
      {{"-h"}, 0},
      {{}, 1},  // usage for want of arguments
      {{train}, 1},
      {{"-v", "0", "-c", "0", train, model}, 1},         // a refused option
      {{"-v", "0", dir.file("missing.txt"), model}, 1},  // an unreadable training file
      {{"-v", "0", train, train}, 1},                    // the model would overwrite the data
      {{"-v", "0", "-c", "1e300", train, model}, 1},     // the solver fails: exit flag -2
      {{"-v", "0", train, dir.file("no_dir/model.txt")}, 1},  // the model cannot be written
      // Wide data that fill one slice need one block of cut scratch, whatever -p asks for.
      {{"-v", "0", "-p", "1024", wide, model}, 0},
  };
  for (const auto& [args, status] : cases)
    EXPECT_EQ(veskbin(args).exit_status, status) << ::testing::PrintToString(args);
  EXPECT_EQ(dir.read("train.txt"), two_lines);
}

// The programs' own errors and the solver's reasons go to standard error; standard output stays
// empty at verbosity 0.
TEST(VeskbinErrors, ErrorsGoToStandardErrorOnly) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-v", "0", "-c", "0"}, "Parameter C must be greater than zero.\n"},
      {{"-v", "0", "-x"}, "Unknown input argument: -x\n"},
      {{"-v", "0", "-c", "1e300"}, "the numbers overflowed in iteration 1"},
      {{"-v", "0", "-c", "1e300"}, "The solver failed in iteration 1; the model file was not written.\n"},
  };
  for (const auto& [options, err] : cases)
    trainer_test::expect_error_on_stderr_only(VESKBIN_PATH, options, two_lines, err);
  trainer_test::expect_error_on_stderr_only(VESKBIN_PATH, {"-v", "0"}, "+1 1:1\n3 2:1\n", "Hint: ");
}

TEST(VeskbinErrors, OptionsAfterTheFileNamesAreFileNames) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", two_lines);
  const program_result r = run_program(VESKBIN_PATH, {train, dir.file("model.txt"), "-c"}, dir.path());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Unknown input argument: " + train + "\n");
  EXPECT_FALSE(dir.exists("-c"));
}

TEST(VeskbinErrors, UnreadableTrainingFileWritesNoModel) {
  temp_dir dir;
  const program_result r = veskbin({dir.file("missing.txt"), dir.file("model.txt")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "fopen error : No such file or directory\nCannot open input file.\nInput file " + dir.file("missing.txt") +
                       ": No such file or directory.\n");
  EXPECT_EQ(r.out, "Input file: " + dir.file("missing.txt") + "\n");
  EXPECT_FALSE(dir.exists("model.txt"));
}

// A run that the solver ends as a failure (exit flag -2) writes no model, at every verbosity.
TEST(VeskbinSolverFailure, NumbersThatOverflowStopAtOnce) {
  temp_dir constants_dir;
  const std::string huge_constants = constants_dir.write("c.txt", "1e300\n1e300\n");
  struct overflow_case {
    std::vector<std::string> args;
    std::string data = two_lines;
  };
  const std::vector<overflow_case> cases = {
      {{}, "+1 1:1e200\n-1 2:1\n"},  // a squared norm beyond the range of a double
      {{"-v", "0"}, "+1 1:1e200\n-1 2:1\n"},
      {{"-m", "0"}, "+1 1:1e200\n-1 2:1\n"},
      {{"-c", "1e300"}},
      {{"-b", "1e300"}, "+1 1:1\n-1 2:1\n+1 1:2\n"},  // the bias components do not cancel
      {{"-C", huge_constants}},
      {{"-c", "1e300"}, dense_three},
  };
  for (const overflow_case& c : cases) {
    expect_rejected(VESKBIN_PATH, c.args, c.data, "The solver failed in iteration 1; the model file was not written.\n");
    expect_rejected(VESKBIN_PATH, c.args, c.data,
                    "Error: the numbers overflowed in iteration 1 (a cutting plane's norm, Q_P or Q_D is not finite); "
                    "scaling the features or a smaller C helps.\n");
  }
}

TEST(VeskbinSolverFailure, SolverBuffersThatCannotBeAllocated) {
  trainer_test::expect_solver_memory_failure(VESKBIN_PATH, two_lines);
}

TEST(VeskbinSolverFailure, FailingCutSlotWritesNoModel) {
  for (const std::uint32_t failing_slot : {0u, 1u}) {
    const auto solve = [failing_slot](training_state& state, const trainer_cli::settings& s) {
      const vesk::training_problem problem{state.data_X, state.data_y, state.nData, 0, nullptr, s.X0};
      test_seams seams;
      seams.slot_allocations_before_failure = static_cast<int>(failing_slot);  // one block per slot
      vesk::training_parameters parameters = trainer_cli::training_parameters(s);
      parameters.seams = &seams;
      const vesk::training_result result = vesk::train_classifier(problem, parameters);
      EXPECT_FALSE(result.refused()) << result.message.data();
      return result.stats;
    };
    const std::string iteration = std::to_string(failing_slot + 1);
    trainer_test::expect_failed_solve_keeps_model("+1 1:1 2:1\n-1 2:1 3:1\n+1 1:2 3:-1\n-1 1:-1\n", solve,
                                                  "The solver failed in iteration " + iteration +
                                                      "; the model file was not written.\n");
  }
}

// Labels beyond -n are never used, so they are not judged.
TEST(VeskbinLabels, OnlyTheUsedExamplesAreChecked) {
  const trained run("+1 1:1\n-1 2:1\n7 1:1\n", {"-n", "2"});
  EXPECT_EQ(run.result.exit_status, 0) << run.result.err;
  expect_binary_model_format(run.model(), 2);
}

TEST(VeskbinVerbosity, SilentRunPrintsNothingAndWritesTheSameModel) {
  const trained loud(dense_three, {});
  const trained silent(dense_three, {"-v", "0"});
  ASSERT_EQ(silent.result.exit_status, 0);
  EXPECT_EQ(silent.result.out, "");
  EXPECT_EQ(silent.result.err, "");
  EXPECT_EQ(silent.model(), loud.model());
}

// Dense data too small for a second slice trains as on one thread, without a word.
TEST(VeskbinThreads, SmallDenseDataTrainsAsOneThread) {
  const trained serial(dense_three, {});
  const trained threaded(dense_three, {"-p", "4"});
  ASSERT_EQ(threaded.result.exit_status, 0) << threaded.result.err;
  EXPECT_EQ(threaded.result.err, "");
  EXPECT_EQ(threaded.model(), serial.model());
}

TEST(VeskbinRegconsts, ConstantsArePrintedAndTooFewAreRejected) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", "+1 1:1\n-1 2:1\n+1 1:2\n");
  const std::string more = dir.write("more.txt", "1\n2\n0.5\n4\n");
  const program_result r = veskbin({"-c", "99", "-C", more, train, dir.file("model.txt")});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("   C              : different for each example; specified in " + more +
                       "\n 1.000000 2.000000 0.500000 4.000000\n   bias"),
            std::string::npos)
      << r.out;

  dir.write("model.txt", old_model);
  const std::string fewer = dir.write("fewer.txt", "1\n2\n");
  const program_result few = veskbin({"-C", fewer, train, dir.file("model.txt")});
  EXPECT_EQ(few.exit_status, 1);
  EXPECT_EQ(few.err, "Number of regularization constants (2) is less than number of examples (3).\n");
  EXPECT_NE(few.out.find("   verbosity      : 1\n"), std::string::npos) << "stops after the settings";
  EXPECT_EQ(dir.read("model.txt"), old_model);
  // With -n 2 the two constants suffice.
  EXPECT_EQ(veskbin({"-n", "2", "-C", fewer, train, dir.file("model.txt")}).exit_status, 0);
}

// The model file is replaced only by a complete write; failures are reported, never success.
TEST(VeskbinModelFile, WriteFailuresAreReported) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", two_lines);

  const program_result no_dir = veskbin({train, dir.file("no_dir/model.txt")});
  EXPECT_EQ(no_dir.exit_status, 1);
  EXPECT_EQ(no_dir.err, "Cannot open model file " + dir.file("no_dir/model.txt") + ": No such file or directory\n");
  EXPECT_EQ(no_dir.out, "") << "refused before loading";

  std::filesystem::create_directory(dir.file("a_folder"));
  const program_result folder = veskbin({"-v", "0", train, dir.file("a_folder")});
  EXPECT_EQ(folder.exit_status, 1);
  EXPECT_EQ(folder.out, "");
  EXPECT_EQ(folder.err, "Cannot open model file " + dir.file("a_folder") + ": Is a directory\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.file("a_folder")));

  const program_result full = veskbin({"-v", "0", train, "/dev/full"});
  EXPECT_EQ(full.exit_status, 1);
  EXPECT_EQ(full.err, "Cannot write model file /dev/full: No space left on device\n");

  // A device is written as it is, never replaced.
  EXPECT_EQ(veskbin({"-v", "0", train, "/dev/null"}).exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/null"));
}

TEST(VeskbinModelFile, ReplacesAnExistingModelKeepingItsModeAndLinks) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", two_lines);
  const std::string real = dir.write("real.txt", old_model);
  chmod(real.c_str(), 0640);
  std::filesystem::create_symlink(real, dir.file("link.txt"));

  ASSERT_EQ(veskbin({"-v", "0", train, dir.file("link.txt")}).exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("link.txt")));
  expect_binary_model_format(dir.read("real.txt"), 2);
  struct stat st{};
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A dangling link is followed too: the model is created where it points.
  std::filesystem::create_symlink("new.txt", dir.file("dangling.txt"));
  ASSERT_EQ(veskbin({"-v", "0", train, dir.file("dangling.txt")}).exit_status, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(dir.file("dangling.txt")));
  expect_binary_model_format(dir.read("new.txt"), 2);
  // No temporary file is left beside the model.
  EXPECT_EQ(file_names(dir), (std::vector<std::string>{"dangling.txt", "link.txt", "new.txt", "real.txt", "train.txt"}));
}

// The model replaces the file it names: a path that is the training file or the -C file, by its
// name, a symbolic link or a hard link, is refused before anything is read.
TEST(VeskbinModelFile, APathToAnInputFileIsRefused) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", two_lines);
  const std::string constants = dir.write("c.txt", "1\n1\n");
  std::filesystem::create_symlink(train, dir.file("link.txt"));
  std::filesystem::create_hard_link(train, dir.file("hard.txt"));
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{train, train}, train},
      {{train, dir.file("link.txt")}, train},
      {{train, dir.file("hard.txt")}, train},
      {{"-C", constants, train, constants}, constants},
  };
  for (const auto& [args, input] : cases) {
    const program_result r = veskbin(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "The model file " + args.back() + " is the input file " + input + "; choose another model file.\n");
    EXPECT_EQ(r.out, "") << "refused before loading";
  }
  EXPECT_EQ(dir.read("train.txt"), two_lines);
  EXPECT_EQ(dir.read("c.txt"), "1\n1\n");
}

// Starts veskbin on a training file whose model (a 3,000,000-feature rule) takes long enough to write
// to be caught, sends `signal_number` once the temporary file shows beside the two files of `dir`,
// and returns the wait status. The child starts with the test's signal dispositions.
int signal_during_the_write(const temp_dir& dir, int signal_number) {
  const std::string train = dir.write("train.txt", "+1 1:1\n-1 3000000:1\n");
  const std::string model = dir.write("model.txt", old_model);
  std::string program = VESKBIN_PATH;
  std::vector<std::string> args = {program, "-v", "0", train, model};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  bool signalled = false;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (!signalled && file_names(dir).size() == 3) {  // the temporary file beside the two
      kill(pid, signal_number);
      signalled = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  EXPECT_TRUE(signalled) << "the write ended before the temporary file was seen";
  return status;
}

// A signal that stops the program while it writes the model removes the partial temporary file; the
// old model stays. SIGQUIT would dump a core: none is written here.
TEST(VeskbinModelFile, StopSignalDuringTheWriteLeavesNoTemporaryFile) {
  rlimit no_core{0, 0};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &saved), 0);
  no_core.rlim_max = saved.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    temp_dir dir;
    const int status = signal_during_the_write(dir, signal_number);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_EQ(file_names(dir), (std::vector<std::string>{"model.txt", "train.txt"}));
    EXPECT_EQ(dir.read("model.txt"), old_model);
  }
  setrlimit(RLIMIT_CORE, &saved);
}

// A signal ignored from the start (as nohup and some schedulers leave SIGTERM) stays ignored during
// the write: the run completes and replaces the model.
TEST(VeskbinModelFile, AnIgnoredSignalStaysIgnoredDuringTheWrite) {
  temp_dir dir;
  struct sigaction ignore{};
  struct sigaction saved{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGTERM, &ignore, &saved), 0);
  const int status = signal_during_the_write(dir, SIGTERM);
  sigaction(SIGTERM, &saved, nullptr);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(file_names(dir), (std::vector<std::string>{"model.txt", "train.txt"}));
  expect_binary_model_format(dir.read("model.txt"), 3000000);
}

// The last line holds the bias X0*W0 that training used, so veskpredict scores the training
// examples with the rule veskbin reported on.
TEST(VeskbinRoundTrip, PredictionsReproduceTheTrainingErrorForEveryBiasValue) {
  for (const char* bias : {"1", "2", "0.5"}) {
    const trained run(needs_bias, {"-b", bias, "-c", "100", "-r", "0.0001"});
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find("Training error: 0.0000%\n"), std::string::npos) << bias << run.result.out;
    const program_result p = veskpredict({"-e", run.dir.file("train.txt"), run.dir.file("model.txt")});
    EXPECT_EQ(p.exit_status, 0) << p.err;
    EXPECT_NE(p.out.find("Classification error: 0.000000%(0/6)\nPer-class errors: +1: 0.000000%(0/3) -1: "
                         "0.000000%(0/3)\n"),
              std::string::npos)
        << "-b " << bias << "\n" << p.out;
  }
}

TEST(VeskbinRoundTrip, GeneratedSetTrainsAndPredicts) {
  temp_dir dir;
  const std::string train = trainer_test::generate(
      dir, "train.txt",
      {"--examples", "2000", "--features", "200", "--nnz", "15", "--noise", "0.02", "--test-examples", "1000",
       "--test-file", dir.file("test.txt")});
  for (const char* method : {"0", "1"}) {
    ASSERT_EQ(veskbin({"-v", "0", "-b", "1", "-c", "10", "-m", method, train, dir.file("model.txt")}).exit_status, 0);
    const program_result p = veskpredict({"-e", dir.file("test.txt"), dir.file("model.txt")});
    ASSERT_EQ(p.exit_status, 0) << p.err;
    EXPECT_LT(trainer_test::classification_error(p.out), 15.0) << "method " << method;
  }
}

}  // namespace
