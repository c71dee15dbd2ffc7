// veskcv as a program: the folds, the table and the best C, the final model against a cold run of
// the trainers, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::binary_objective;
using trainer_test::expect_rejected;
using trainer_test::generate;
using trainer_test::lines_of;
using trainer_test::multiclass_objective;
using trainer_test::read_examples;

// The programs run as separate processes, so the tests judge them by exit status, printed text and
// the files they leave.
program_result veskcv(const std::vector<std::string>& args) { return run_program(VESKCV_PATH, args); }

// ---- Reading the output ---------------------------------------------------------------------------

struct table_row {
  // Read back from the printed decimal text, so it equals a literal such as 0.1 when the table
  // prints that same decimal.
  double C = 0.0;
  // In percent, as printed: 20 means one validation example in five is wrong.
  double mean_error = 0.0;
  // Also in percent, from the column after the mean error.
  double spread = 0.0;
  double mean_Q_P = 0.0;
  unsigned iterations = 0;
  // False when the row ends in " *", the mark of a C for which training stopped short of the
  // tolerance.
  bool converged = true;
};

// The rows of the table, between its header line and the "Best C" line.
std::vector<table_row> table_of(const std::string& out) {
  std::vector<table_row> rows;
  // Set by the header line and cleared by the first line that is not a row, so numbers printed
  // elsewhere in the output are not taken for rows.
  bool in_table = false;
  for (const std::string& line : lines_of(out)) {
    if (line.find("mean error") != std::string::npos) {
      in_table = true;
      continue;
    }
    table_row r;
    double time = 0.0;
    // A row counts when all six conversions succeed. The "%%" in the format matches a printed
    // percent sign. The time is read to prove that the column is there and then dropped, since it
    // changes from run to run.
    if (in_table && std::sscanf(line.c_str(), "%lf %lf%% %lf%% %lf %u %lf", &r.C, &r.mean_error, &r.spread,
                                &r.mean_Q_P, &r.iterations, &time) == 6) {
      // The mark follows the time, where sscanf has already stopped, so it is looked for at the
      // end of the line instead.
      r.converged = !line.ends_with(" *");
      rows.push_back(r);
    } else {
      in_table = false;
    }
  }
  return rows;
}

// Returns 0 after a failed check when the line is absent. Grid values are positive, so 0 matches
// none of them and the caller's comparison fails too. The check is EXPECT because ASSERT needs a
// function that returns void.
double best_C(const std::string& out) {
  double C = 0.0;
  const std::size_t at = out.find("Best C: ");
  EXPECT_NE(at, std::string::npos) << out;
  if (at != std::string::npos) std::sscanf(out.c_str() + at, "Best C: %lf", &C);
  return C;
}

// A progress line "   fold 2/5, C = 0.1: nIter=9 (+5), Q_P=..., Q_D=..., error=...%, tim=..." or
// "   all data, C = 0.1: ...", without its time.
struct progress_line {
  // Also the key by which the tests group the lines of one training along the grid.
  std::string what;  // "fold 2/5" or "all data"
  double C = 0.0;
  // The count along the whole path of this training, including the iterations made for smaller
  // values of C.
  unsigned nIter = 0;
  // The iterations made for this C alone: "nIter=6 (+3)" is 3 carried over and 3 new.
  unsigned added = 0;
  double Q_P = 0.0;
  double Q_D = 0.0;
  // The line up to "tim=", so that two runs can be compared as text, digit for digit.
  std::string untimed;
};

// Lines of neither form are skipped without a failure, so callers check the number of lines, or
// that there are some, when they rely on them.
std::vector<progress_line> progress_of(const std::string& out) {
  std::vector<progress_line> lines;
  for (const std::string& line : lines_of(out)) {
    progress_line p;
    unsigned fold = 0, folds = 0;
    // Set by the %n at the end of the format. sscanf does not count %n in its result, and the
    // result is the same whether or not the comma after Q_D matched. A value above 0 shows that
    // the comma was reached too.
    int rest = 0;
    const char* numbers = ": nIter=%u (+%u), Q_P=%lf, Q_D=%lf,%n";
    // Seven conversions: fold, number of folds, C and the four numbers of the shared tail. A line
    // of the final training fails at the word "fold" before anything is stored, so p is still
    // untouched for the second attempt.
    if (std::sscanf(line.c_str(), ("   fold %u/%u, C = %lf" + std::string(numbers)).c_str(), &fold, &folds, &p.C,
                    &p.nIter, &p.added, &p.Q_P, &p.Q_D, &rest) == 7 && rest > 0) {
      p.what = "fold " + std::to_string(fold) + "/" + std::to_string(folds);
    } else if (std::sscanf(line.c_str(), ("   all data, C = %lf" + std::string(numbers)).c_str(), &p.C, &p.nIter,
                           &p.added, &p.Q_P, &p.Q_D, &rest) == 5 && rest > 0) {
      p.what = "all data";
    } else {
      continue;
    }
    // With no "tim=" in the line, find gives npos and substr keeps the whole line.
    p.untimed = line.substr(0, line.find("tim="));
    lines.push_back(p);
  }
  return lines;
}

// The lines "   fold f: n1 n2 ..." of the verbose report: validation examples per label.
std::vector<std::vector<unsigned>> fold_counts(const std::string& out) {
  std::vector<std::vector<unsigned>> folds;
  for (const std::string& line : lines_of(out)) {
    unsigned f = 0;
    int used = 0;
    // A progress line such as "   fold 1/3, C = 1" also yields a fold number, but the scan stops
    // at the slash, before %n, and used stays 0. That is how the two kinds of line are told apart.
    if (std::sscanf(line.c_str(), "   fold %u:%n", &f, &used) != 1 || used == 0) continue;
    // The reference stays valid while this line is read: the vector grows again at the next fold
    // line at the earliest.
    std::vector<unsigned>& counts = folds.emplace_back();
    const char* p = line.c_str() + used;
    // %n gives the characters taken by one number, and p moves on by that much. For "   fold 1: 4
    // 2", used is first 10, p then reads " 4" and " 2", and the scan fails at the end of the text,
    // leaving {4, 2}.
    for (unsigned n = 0; std::sscanf(p, " %u%n", &n, &used) == 1; p += used) counts.push_back(n);
  }
  return folds;
}

// ---- Folds ------------------------------------------------------------------------------------------

// 7 examples of +1 and 11 of -1, interleaved unevenly; one feature that separates them a little.
std::string uneven_labels() {
  std::string data;
  for (int i = 0; i < 18; ++i) {
    // The multiples of 3 below 18 are six examples, and 17 makes the seventh. The tests below rely
    // on the counts 7 and 11.
    const bool positive = i % 3 == 0 || i == 17;
    // Feature 1 is at least 1.0 for +1 and at most -0.6 for -1 (i = 1), so its sign gives the
    // label. Feature 2 cycles through 0 to 0.2 regardless of the label.
    data += std::string(positive ? "+1" : "-1") + " 1:" + std::to_string(positive ? 1.0 + 0.1 * i : -0.5 - 0.1 * i) +
            " 2:" + std::to_string(0.05 * (i % 5)) + "\n";
  }
  return data;
}

TEST(VeskcvFolds, StratifiedByLabelAndFixedBySeed) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", uneven_labels());
  // 7 is the largest number of folds this set allows, since +1 has seven examples; 8 is refused,
  // as the refusal cases below check.
  for (const unsigned k : {2u, 3u, 7u}) {
    SCOPED_TRACE(k);
    const program_result r = veskcv({"-k", std::to_string(k), "-c", "0.1,1", train});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto folds = fold_counts(r.out);
    ASSERT_EQ(folds.size(), std::size_t{k}) << r.out;
    // Labels in ascending order: -1 (11 examples), then +1 (7). Each fold holds floor or ceil of a
    // label's share, and the folds differ in size by one at most.
    unsigned smallest = 18, largest = 0;
    for (const auto& counts : folds) {
      ASSERT_EQ(counts.size(), 2u);
      // Integer division gives the floor, and adding k - 1 first gives the ceiling. For k = 3, a
      // fold holds 3 or 4 of the eleven and 2 or 3 of the seven. For k = 7, it holds 1 or 2, and
      // exactly 1.
      EXPECT_TRUE(counts[0] == 11 / k || counts[0] == (11 + k - 1) / k) << counts[0];
      EXPECT_TRUE(counts[1] == 7 / k || counts[1] == (7 + k - 1) / k) << counts[1];
      smallest = std::min(smallest, counts[0] + counts[1]);
      largest = std::max(largest, counts[0] + counts[1]);
    }
    // The bounds per label do not imply this one. With k = 2, folds of 5 + 3 and 6 + 4 examples
    // satisfy both labels but differ by 2, so the larger shares of different labels must go to
    // different folds.
    EXPECT_LE(largest - smallest, 1u);
  }
}

TEST(VeskcvFolds, SameSeedSameRunsOtherSeedOtherFolds) {
  temp_dir dir;
  const std::string train = generate(dir, "train.txt", {"--seed", "5", "--examples", "300", "--features", "30"});
  // Returns the progress lines without their times, which are the one part that may differ between
  // two runs of the same seed.
  const auto untimed = [&](const std::string& seed) {
    const program_result r = veskcv({"-R", seed, "-k", "4", "-c", "0.1,1", train});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    std::vector<std::string> lines;
    for (const progress_line& p : progress_of(r.out)) lines.push_back(p.untimed);
    // Four folds times two values of C. No model file is named, so no training on all data adds
    // lines.
    EXPECT_EQ(lines.size(), 8u) << r.out;
    return lines;
  };
  const auto first = untimed("3");
  EXPECT_EQ(untimed("3"), first);
  // Other folds mean other training sets, which show in the printed objectives or errors.
  EXPECT_NE(untimed("4"), first);
}

// The folds of a seed are the same on every platform and in every release: the runs of a small
// uneven set at seed 7, their numbers pinned.
TEST(VeskcvFolds, ASeedGivesTheSameFoldsEverywhere) {
  temp_dir dir;
  const program_result r = veskcv({"-R", "7", "-k", "3", "-c", "0.1,1", dir.write("train.txt", uneven_labels())});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  std::vector<std::string> lines;
  for (const progress_line& p : progress_of(r.out)) lines.push_back(p.untimed);
  // Compared as text, so a change to the shuffle, the order of the lines, the solver's arithmetic
  // or the number format shows here. The iteration counts run on within a fold: fold 1 takes 3 for
  // C = 0.1 and 3 more for C = 1, which prints as 6.
  const std::vector<std::string> expected = {
      "   fold 1/3, C = 0.1: nIter=3 (+3), Q_P=0.282813, Q_D=0.282800, error=0.0000%, ",
      "   fold 1/3, C = 1: nIter=6 (+3), Q_P=0.504986, Q_D=0.500000, error=0.0000%, ",
      "   fold 2/3, C = 0.1: nIter=2 (+2), Q_P=0.413016, Q_D=0.412438, error=0.0000%, ",
      "   fold 2/3, C = 1: nIter=3 (+1), Q_P=1.149744, Q_D=1.143750, error=0.0000%, ",
      "   fold 3/3, C = 0.1: nIter=2 (+2), Q_P=0.480733, Q_D=0.478988, error=0.0000%, ",
      "   fold 3/3, C = 1: nIter=3 (+1), Q_P=1.150011, Q_D=1.143750, error=0.0000%, ",
  };
  EXPECT_EQ(lines, expected) << r.out;
}

// ---- The table and the final model ------------------------------------------------------------------

TEST(VeskcvTable, OneRowPerCAscendingAndTheBestNamed) {
  temp_dir dir;
  const std::string train = generate(dir, "train.txt", {"--seed", "2", "--examples", "400", "--features", "40"});
  // Five values out of order, one of them twice, must come out as four ascending rows.
  const program_result r = veskcv({"-v", "0", "-k", "3", "-c", "10,0.001,1,0.1,1", train});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(progress_of(r.out).empty()) << "no progress lines at -v 0";
  const auto rows = table_of(r.out);
  ASSERT_EQ(rows.size(), 4u) << r.out;
  const std::vector<double> grid = {0.001, 0.1, 1, 10};  // sorted, the repeated 1 once
  const table_row* best = &rows[0];
  for (std::size_t g = 0; g < rows.size(); ++g) {
    EXPECT_EQ(rows[g].C, grid[g]);
    EXPECT_GE(rows[g].mean_error, 0.0);
    EXPECT_LE(rows[g].mean_error, 100.0);
    EXPECT_GE(rows[g].spread, 0.0);
    EXPECT_GT(rows[g].mean_Q_P, 0.0);
    EXPECT_TRUE(rows[g].converged);
    // The strict comparison keeps the earlier row on a tie. Rows ascend in C, so that is the
    // smaller C, the same rule the program must follow.
    if (rows[g].mean_error < best->mean_error) best = &rows[g];
  }
  EXPECT_EQ(best_C(r.out), best->C);
  // Guards the check above: if the first row were the best, a program that named the first C
  // without comparing would pass too.
  EXPECT_GT(best->C, 0.001) << "so small a C predicts one class:\n" << r.out;
}

TEST(VeskcvTable, TieGoesToTheSmallerC) {
  // Two clean clusters: every C of the grid classifies every fold without error.
  std::string data;
  // Even i gives +1 at 1, 3, ... 11 and odd i gives -1 at -2, -4, ... -12, so the sign of the
  // feature is the label.
  for (int i = 0; i < 12; ++i) data += (i % 2 == 0 ? "+1 1:" : "-1 1:-") + std::to_string(1 + i) + "\n";
  temp_dir dir;
  const program_result r = veskcv({"-v", "0", "-k", "3", "-b", "1", "-c", "1,10,100", dir.write("t.txt", data)});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const table_row& row : table_of(r.out)) EXPECT_EQ(row.mean_error, 0.0) << r.out;
  // With all errors equal, the last or the largest C would be just as good by error alone; the
  // smallest has to win.
  EXPECT_EQ(best_C(r.out), 1.0);
}

// Rules whose validation errors are known exactly.
TEST(VeskcvTable, MeanErrorsOfKnownRules) {
  const auto repeated = [](const std::string& line, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += line;
    return text;
  };
  struct known_case {
    const char* name;
    std::string data;
    std::vector<std::string> options;
    double mean_error;  // in percent
  };
  // The counts divide evenly by three folds, so each fold has the same make-up and the mean is
  // exact. In the first case, a fold has one -1 and four +1, which is 1 / 5 = 20%. In the second,
  // it has two of each label, and -b 0 adds no constant that could move a score away from 0.
  const known_case cases[] = {
      // Every rule predicts the majority, +1: each fold's one -1 of five is wrong.
      {"one point, 3 of -1 and 12 of +1", repeated("-1 1:1\n", 3) + repeated("+1 1:1\n", 12), {"-k", "3", "-c", "1"},
       20.0},
      // The +1 examples have no features: their score is exactly 0, which predicts +1.
      {"scores of 0", repeated("+1 \n", 6) + repeated("-1 1:1\n", 6), {"-b", "0", "-k", "3", "-c", "1"}, 0.0},
  };
  for (const known_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    std::vector<std::string> args = c.options;
    // Options go before the file names: the program refuses an option that follows the example
    // file.
    args.insert(args.end(), {"-v", "0", dir.write("t.txt", c.data)});
    const program_result r = veskcv(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto rows = table_of(r.out);
    ASSERT_EQ(rows.size(), 1u) << r.out;
    EXPECT_EQ(rows[0].mean_error, c.mean_error) << r.out;
  }
}

// Every warm-started run reports a lower bound below its objective, and the final model, trained
// along the grid up to the best C, is within the tolerance of a cold run of the trainer at that C.
struct warm_case {
  const char* name;
  // The program that trains the same kind of model from scratch, for comparison with the path.
  const char* trainer;
  std::vector<std::string> generator;
  std::vector<std::string> options;  // of both programs
};

TEST(VeskcvFinalModel, WarmPathMatchesAColdTrainerRun) {
  const warm_case cases[] = {
      {"binary", VESKBIN_PATH, {"--seed", "8", "--examples", "600", "--features", "40", "--noise", "0.1"}, {"-b", "1"}},
      {"binary, method 0", VESKBIN_PATH, {"--seed", "8", "--examples", "600", "--features", "40"}, {"-m", "0"}},
      {"multi-class", VESKMC_PATH, {"--seed", "9", "--examples", "600", "--features", "40", "--classes", "4"}, {}},
      // Planes forgotten along the path: gone for the next C too.
      {"binary, -f 1", VESKBIN_PATH, {"--seed", "8", "--examples", "600", "--features", "40", "--noise", "0.1"},
       {"-b", "1", "-f", "1"}},
      {"multi-class, -f 2", VESKMC_PATH, {"--seed", "9", "--examples", "600", "--features", "40", "--classes", "4"},
       {"-f", "2"}},
  };
  for (const warm_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    const std::string train = generate(dir, "train.txt", c.generator);
    std::vector<std::string> args = c.options;
    // The grid starts so low that the best C lies above its first value, which leaves the final
    // model at least one smaller C to start from.
    args.insert(args.end(), {"-k", "3", "-c", "0.0001,0.01,1,100", train, dir.file("cv.model")});
    const program_result r = veskcv(args);
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const auto lines = progress_of(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    // A training seen for the first time starts at 0, so its first line must show nIter equal to
    // the added count.
    std::map<std::string, unsigned> iterations;  // of each training's path so far
    for (const progress_line& p : lines) {
      // Q_D is a lower bound on the optimum and Q_P is the objective of a rule, so the order holds
      // whether or not the run has converged.
      EXPECT_LE(p.Q_D, p.Q_P) << p.untimed;
      // Planes kept from the smaller C carry their count along. A restart for a new C would print
      // nIter equal to added and fail here on the second line of a fold.
      EXPECT_EQ(p.nIter, iterations[p.what] + p.added) << p.untimed;
      iterations[p.what] = p.nIter;
    }
    // So small a C leaves the rule near zero, where every training example costs C: a fold's Q_P
    // is about C times the size of its training set.
    const auto validation = fold_counts(r.out);
    ASSERT_EQ(validation.size(), 3u) << r.out;
    const auto data = read_examples(train);
    const auto examples = static_cast<double>(data.size());
    for (const progress_line& p : lines) {
      if (p.what == "all data" || p.C != 0.0001) continue;
      // In "fold 2/3", character 5 is the fold digit, and '2' - '1' gives index 1. This reads one
      // digit, which is enough for the three folds used here.
      const auto& counts = validation.at(p.what[5] - '1');
      // A fold trains on what it does not validate. If it validates 200 of 600 examples, it trains
      // on 400, and Q_P must be within 1% of 0.0001 * 400 = 0.04.
      const double training_set = examples - std::accumulate(counts.begin(), counts.end(), 0.0);
      EXPECT_NEAR(p.Q_P, 0.0001 * training_set, 0.01 * 0.0001 * training_set) << p.untimed;
    }

    const double C = best_C(r.out);
    ASSERT_GT(C, 0.0001) << "the final model is to be warm-started:\n" << r.out;
    // The final training comes after the folds and stops at the best C, so its last line describes
    // the model that is written.
    ASSERT_EQ(lines.back().what, "all data");
    ASSERT_EQ(lines.back().C, C);
    EXPECT_GT(lines.back().nIter, lines.back().added) << "started from the cuts of the smaller C";

    std::vector<std::string> cold = c.options;
    // to_string writes six decimals, which is exact for the values this grid can yield here: 0.01
    // becomes "0.010000" and reads back as the same double.
    cold.insert(cold.end(), {"-v", "0", "-c", std::to_string(C), train, dir.file("cold.model")});
    const program_result cold_run = run_program(c.trainer, cold);
    ASSERT_EQ(cold_run.exit_status, 0) << cold_run.err;

    const bool binary = std::string(c.trainer) == VESKBIN_PATH;
    // The value of the constant feature. The cases that pass -b all pass 1, so finding the option
    // is enough.
    const double X0 = std::ranges::count(c.options, "-b") != 0 ? 1.0 : 0.0;
    const auto objective = [&](const std::string& model) {
      // The binary objective takes one cost per example, hence a vector filled with the same C.
      return binary ? binary_objective(model, data, std::vector<double>(data.size(), C), X0)
                    : multiclass_objective(model, data, C);
    };
    const double warm = objective(dir.read("cv.model"));
    const double cold_objective = objective(dir.read("cold.model"));
    // The objective is computed afresh from the file and the data. The small tolerance leaves room
    // for the rounding of the printed Q_P.
    EXPECT_NEAR(warm, lines.back().Q_P, 1e-6 * warm) << "the model is the rule of the last report";
    EXPECT_LE(lines.back().Q_D, warm);
    // Each run stops within TolRel = 1% of its own objective, above the same optimum.
    EXPECT_LE(std::fabs(warm - cold_objective), 0.01 * std::max(warm, cold_objective));
    // The layout of the trainer's file: as many lines, as many numbers on each, each as "%.20f".
    const auto shape = [](const std::string& model) {
      // Numbers on each line, in order; comparing these vectors compares the line count and the
      // row lengths at once.
      std::vector<std::size_t> numbers;
      for (const auto& row : trainer_test::model_rows(model)) numbers.push_back(row.size());
      return numbers;
    };
    EXPECT_EQ(shape(dir.read("cv.model")), shape(dir.read("cold.model")));
    const std::string first = lines_of(dir.read("cv.model")).at(0);
    const std::size_t dot = first.find('.');
    // When the number stands alone on its line there is no space, find gives npos, and min picks
    // the end of the line. The distance counts the point and 20 digits, so 21.
    EXPECT_EQ(std::min(first.find(' ', dot), first.size()) - dot, 21u) << "20 decimals: " << first;
  }
}

TEST(VeskcvFinalModel, FullBufferStopsReportsAndStillWrites) {
  temp_dir dir;
  const std::string train = generate(dir, "train.txt", {"--seed", "4", "--examples", "300", "--features", "30"});
  // Room for six planes is too little to converge at C = 100, but enough to go on and write a
  // model.
  const program_result r = veskcv({"-S", "6", "-k", "2", "-c", "0.1,100", train, dir.file("model.txt")});
  // A full buffer is a warning on standard error, not a failure of the run.
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("the cutting-plane buffer is full; Has not converged!"), std::string::npos) << r.err;
  const auto rows = table_of(r.out);
  ASSERT_EQ(rows.size(), 2u);
  // Row 1 is C = 100, since the rows ascend.
  EXPECT_FALSE(rows[1].converged) << r.out;
  // nIter runs on from C = 0.1 to C = 100, so the limit holds for the path as a whole and not for
  // each C anew.
  for (const progress_line& p : progress_of(r.out)) EXPECT_LE(p.nIter, 6u);
  EXPECT_TRUE(dir.exists("model.txt"));
}

TEST(VeskcvFinalModel, AModelFileThatCannotBeCreatedIsRefusedFirst) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", uneven_labels());
  // The directory "missing" does not exist, so the file cannot be created inside it.
  const program_result r = veskcv({"-k", "2", train, dir.file("missing/model.txt")});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Cannot open model file " + dir.file("missing/model.txt") + ": No such file or directory\n");
  EXPECT_EQ(r.out, "") << "refused before the folds train";
}

// ---- Refusals -------------------------------------------------------------------------------------------

TEST(VeskcvRefusals, BadOptionsDataAndArguments) {
  const std::string binary = uneven_labels();
  // Two examples of each class, one fewer than the three folds asked for in one case. Class
  // numbers also make this a multi-class problem, which -b does not accept.
  const std::string three_classes = "1 1:1\n2 2:1\n3 3:1\n1 1:2\n2 2:2\n3 3:2\n";
  struct refusal {
    std::vector<std::string> options;
    std::string data;
    std::string err;
  };
  const std::string bad_grid = "The value after the argument -c must be a comma-separated list of finite positive";
  // The huge numbers guard against cutting to 32 bits: 4294967298 is 2^32 + 2 and would become a
  // valid 2, and 4294967297 would become 1. "1e999" overflows a double, and "nan" is neither above
  // nor below 0, so a test for values of at most 0 would let it through.
  const refusal cases[] = {
      {{"-c", "0"}, binary, bad_grid},
      {{"-c", "-1"}, binary, bad_grid},
      {{"-c", "1,,10"}, binary, bad_grid},
      {{"-c", "1,"}, binary, bad_grid},
      {{"-c", "1,ten"}, binary, bad_grid},
      {{"-c", "10x"}, binary, bad_grid},
      {{"-c", "inf"}, binary, bad_grid},
      {{"-c", "nan"}, binary, bad_grid},
      {{"-c", "1e999"}, binary, bad_grid},
      {{"-k", "1"}, binary, "A value after the argument -k must be an integer of at least 2.\n"},
      {{"-k", "0"}, binary, "A value after the argument -k must be an integer of at least 2.\n"},
      {{"-k", "4294967298"}, binary, "A value after the argument -k must be an integer of at least 2.\n"},
      {{"-R", "4294967297"}, binary, "A value after the argument -R must be an integer of 32 bits.\n"},
      {{"-k", "8"}, binary, "Label 1 has 7 examples, fewer than the 8 folds.\n"},
      {{"-k", "3"}, three_classes, "Label 1 has 2 examples, fewer than the 3 folds.\n"},
      {{"-s", "0"}, binary, "A value after the argument -s must be greater than zero.\n"},
      {{"-S", "0"}, binary, "A value after the argument -s must be greater than zero.\n"},
      {{"-b", "1"}, three_classes, "The bias feature (-b) applies to binary labels (+1 and -1) only.\n"},
      {{"-n", "5"}, binary, "Unknown input argument: -n\n"},
      {{"-r", "-1"}, binary, "A value after the argument -r must be a positive scalar.\n"},
      {{"-f", "-1"}, binary, "A value after the argument -f must be 0 or a positive integer.\n"},
      {{"-M", "-1"}, binary, "A value after the argument -M must be 0 or a positive integer.\n"},
      {{}, "1 1:1\n0 1:2\n", "; the labels must be +1 and -1, or class numbers 1, 2, 3, ...\nHint: "},
      {{}, "1 1:1\n-1 1:2\n2 1:3\n", "Line 2 of the input file has label -1; the labels must be +1 and -1"},
  };
  for (const refusal& c : cases) expect_rejected(VESKCV_PATH, c.options, c.data, c.err);
}

// The trainer's limits are checked once for the whole problem, before any fold trains: its message,
// once, as a line, whatever the folds at once.
TEST(VeskcvRefusals, TheTrainersLimitsOnceForAllFolds) {
  struct limit {
    std::string data;
    const char* cache_size;
    std::string err;
  };
  // Both cache sizes fit in 32 bits, but the products do not: 2000000000 * 3 = 6000000000, and 3
  // classes * 3 features * 500000000 = 4500000000, against 2^32 = 4294967296. A 32-bit product
  // would wrap to 1705032704 in the first case and look acceptable.
  const limit cases[] = {
      {"+1 1:1 2:2 3:1\n-1 1:-1 2:1 3:2\n+1 1:2 2:1 3:1\n-1 1:-2 2:-1 3:1\n", "2000000000",
       "Cutting plane buffer full_A (cache size * dimensionality = 6000000000) must be less than 2^32.\n"},
      {"1 1:1 2:2 3:1\n2 1:-1 2:1 3:2\n3 1:2 2:1 3:1\n1 1:-2 2:-1 3:1\n2 1:1 2:1 3:1\n3 1:1 2:1 3:2\n",
       "500000000",
       "Cutting plane buffer full_A (number of classes * dimensionality * cache size = 4500000000) must be less than "
       "2^32.\n"},
  };
  for (const limit& c : cases) {
    temp_dir dir;
    const std::string train = dir.write("train.txt", c.data);
    const program_result r =
        run_program(VESKCV_PATH, {"-v", "0", "-k", "2", "-p", "4", "-s", c.cache_size, train, dir.file("model")});
    EXPECT_EQ(r.exit_status, 1);
    // Compared whole, not searched for: a message repeated by a second fold would fail here.
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(dir.exists("model"));
  }
}

TEST(VeskcvRefusals, CommandLineShape) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", uneven_labels());
  struct shape {
    std::vector<std::string> args;
    std::string err;
  };
  // Once the example file is read from the command line, one more name may follow, and a later
  // "-k" or "-v" is refused as an unknown argument.
  const shape cases[] = {
      {{"-k", "3"}, "Not enough input arguments."},
      {{train, "model.txt", "extra"}, "Unknown input argument: extra\n"},
      {{train, "-k", "3"}, "Unknown input argument: -k\n"},
      {{train, "-v"}, "Unknown input argument: -v\n"},
      {{"-k"}, "You have to specify a value after argument -k\n"},
  };
  for (const shape& c : cases) {
    const program_result r = run_program(VESKCV_PATH, c.args, dir.path());
    EXPECT_EQ(r.exit_status, 1) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Read before the run, since opening the training file as the model file would empty it.
  const std::string data = dir.read("train.txt");
  const program_result over_input = veskcv({train, train});
  EXPECT_EQ(over_input.exit_status, 1);
  EXPECT_NE(over_input.err.find("is the input file"), std::string::npos) << over_input.err;
  EXPECT_EQ(dir.read("train.txt"), data) << "the training file is left as it was";
  // One of the refused command lines names model.txt; it must be refused before that file is
  // created.
  EXPECT_FALSE(dir.exists("model.txt"));
  for (const char* help : {"-h", "--help"}) {
    // Help that was asked for goes to standard output with status 0, while a call without
    // arguments ends with status 1.
    const program_result usage = veskcv({help});
    EXPECT_EQ(usage.exit_status, 0) << help;
    EXPECT_NE(usage.out.find("usage: veskcv [options] example_file [model_file]"), std::string::npos);
    // The path forgets idle planes by default whatever -p is, unlike veskbin and veskmc.
    EXPECT_NE(usage.out.find("0 keeps every plane (default 10)\n"), std::string::npos) << usage.out;
  }
  EXPECT_EQ(veskcv({}).exit_status, 1) << "usage for want of arguments";
}

}  // namespace
