// veskmc -p: one thread is the serial computation byte for byte; several threads give the same
// model file run after run, the objective of a one-thread run within the tolerance, and a dual value
// that never exceeds the objective of the model written. Also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::generate;
using trainer_test::last_progress;

// The models of the serial computation on svmlight_gen --seed 6 --examples 300 --features 6 --nnz 2
// --classes 3 (written by the program before the worker pool existed), for each method.
constexpr const char* model_method_0 =
      "1.15746538175573920881 -1.61234646378645840592 0.45488108203071958568 \n"
      "-0.84822874576335682839 1.66270692025640043354 -0.81447817449304349413 \n"
      "2.35274718182276698641 -0.96664446786286306601 -1.38610271395990403143 \n"
      "1.00468145343266734848 -0.69804464333128957154 -0.30663681010137744387 \n"
      "-1.75788141805745046220 1.68450141066926195599 0.07338000738818935276 \n"
      "-0.29590132191390117189 2.28499543995122111895 -1.98909411803731983603 \n";
constexpr const char* model_method_1 =
      "1.08672706779780825492 -1.61241227215323212896 0.52568520435542354097 \n"
      "-0.86473111792906798279 1.69599071530552425457 -0.83125959737645638281 \n"
      "2.33874349711761952975 -0.93471111433577958039 -1.40403238278184039345 \n"
      "1.00566148566567070688 -0.71987589471366575378 -0.28578559095200545270 \n"
      "-1.78138341547856171587 1.72281328788676857400 0.05857012759179273248 \n"
      "-0.28049038597179609678 2.24235235600681903634 -1.96186197003502305058 \n";

TEST(veskmc_threads, OneThreadAndSmallDataTrainTheSerialModelByteForByte) {
  temp_dir dir;
  const std::string data = generate(
      dir, "train.txt", {"--seed", "6", "--examples", "300", "--features", "6", "--nnz", "2", "--classes", "3"});
  struct run_case {
    std::vector<std::string> options;
    const char* model;
  };
  const std::vector<run_case> cases = {
      {{"-m", "0", "-p", "1"}, model_method_0}, {{"-m", "1"}, model_method_1},
      {{"-m", "1", "-p", "8"}, model_method_1},  // too small for a second slice
  };
  for (const run_case& c : cases) {
    std::vector<std::string> args = c.options;
    for (const std::string& a : {std::string("-v"), std::string("0"), data, dir.file("model.txt")}) args.push_back(a);
    const program_result r = run_program(VESKMC_PATH, args);
    const std::string what = ::testing::PrintToString(c.options);
    ASSERT_EQ(r.exit_status, 0) << what << r.err;
    EXPECT_EQ(dir.read("model.txt"), c.model) << what;
  }
}

// 0.5*||W||^2 + C * sum_i max(0, max_{j != y_i} 1 + w_j.x_i - w_y_i.x_i) from the model and data files.
double multiclass_objective(const std::string& data, const std::string& model, double C) {
  const std::vector<std::vector<double>> rows = trainer_test::model_rows(model);  // rows[feature][class]
  double objective = 0.0;
  for (const std::vector<double>& row : rows)
    for (const double w : row) objective += 0.5 * w * w;
  std::istringstream lines(data);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    int label = 0;
    in >> label;
    std::vector<double> score(rows.front().size(), 0.0);
    for (std::string pair; in >> pair;) {
      const std::size_t colon = pair.find(':');
      const std::size_t feature = std::stoul(pair.substr(0, colon)) - 1;
      const double value = std::stod(pair.substr(colon + 1));
      for (std::size_t c = 0; c < score.size(); ++c) score[c] += rows[feature][c] * value;
    }
    double loss = 0.0;
    for (std::size_t c = 0; c < score.size(); ++c)
      if (static_cast<int>(c) + 1 != label) loss = std::max(loss, 1.0 + score[c] - score[label - 1]);
    objective += C * loss;
  }
  return objective;
}

TEST(veskmc_threads, SeveralThreadsRepeatTheirModelAndReachTheObjectiveOfOneThread) {
  temp_dir dir;
  // 20,000 examples of about 10 stored entries and 5 classes: enough work for five slices.
  const std::string data = generate(
      dir, "train.txt", {"--seed", "8", "--examples", "20000", "--features", "1000", "--nnz", "10", "--classes", "5"});
  const std::string text = dir.read("train.txt");
  // The VESK method: its passes include every pass of the standard method.
  const auto train = [&](const std::string& T, const std::string& model) {
    const program_result r = run_program(VESKMC_PATH, {"-c", "0.1", "-m", "1", "-p", T, data, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  trainer_test::expect_threads_repeat_and_reach_one_thread_objective(
      dir, train, [&](const std::string& T, const program_result& first) {
        EXPECT_NE(first.out.find("   # of threads   : " + T + "\n"), std::string::npos);
        const double objective = multiclass_objective(text, dir.read("first"), 0.1);
        EXPECT_NEAR(last_progress(first.out).Q_P, objective, 1e-6 * objective);
        EXPECT_LE(last_progress(first.out).Q_D, objective);
      });
}

TEST(veskmc_threads, SmallDenseDataTrainsAsOneThread) {
  temp_dir dir;
  const std::string data = dir.write("dense.txt", "1 1:1 2:0.5\n2 1:-1 2:1\n3 1:0.25 2:-1\n1 1:2 2:0.5\n");
  const program_result threaded = run_program(VESKMC_PATH, {"-p", "4", data, dir.file("four")});
  const program_result single = run_program(VESKMC_PATH, {"-v", "0", data, dir.file("one")});
  ASSERT_EQ(threaded.exit_status, 0) << threaded.err;
  ASSERT_EQ(single.exit_status, 0) << single.err;
  EXPECT_NE(threaded.out.find("Full matrix representation used.\n"), std::string::npos) << threaded.out;
  EXPECT_EQ(threaded.err, "");
  EXPECT_EQ(dir.read("four"), dir.read("one"));
}

// Dense data of several slices trains on the workers: 6,000 examples of 40 features (240,000
// entries, 5 classes).
TEST(veskmc_threads, DenseDataRepeatsItsModelAndReachesTheObjectiveOfOneThread) {
  temp_dir dir;
  const std::string data = generate(
      dir, "train.txt", {"--seed", "3", "--examples", "6000", "--features", "40", "--dense", "--classes", "5"});
  const auto train = [&](const std::string& T, const std::string& model) {
    const program_result r = run_program(VESKMC_PATH, {"-c", "0.1", "-p", T, data, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  trainer_test::expect_threads_repeat_and_reach_one_thread_objective(
      dir, train, trainer_test::expect_dense_data_on_slices);
}

}  // namespace
