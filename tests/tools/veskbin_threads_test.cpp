// veskbin -p: one thread is the serial computation byte for byte; several threads give the same
// model file run after run, with the objective of a one-thread run within the tolerance. Also run
// under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "binary_trainer.h"
#include "breakpoint_sort.h"
#include "run_program.h"
#include "temp_dir.h"
#include "threaded_callbacks.h"
#include "trainer_test_util.h"
#include "training_steps.h"
#include "vesk_platform.h"

namespace {

using trainer_test::generate;
using trainer_test::last_progress;

// svmlight_gen --seed 5 --examples 400 --features 12 --nnz 6: sparse, twelve features.
std::vector<std::string> small_set() { return {"--seed", "5", "--examples", "400", "--features", "12", "--nnz", "6"}; }

// The models of the serial computation on small_set with -b 1 (written by the program before the
// worker pool existed): the standard method, the VESK method, and the VESK method with the
// constants 0.5, 0.5, 2, 0.5, 0.5, 2, ...
constexpr const char* model_method_0 =
      "-1.80712206913482154036\n"
      "-0.59096717394332598516\n"
      "1.85082886075400265824\n"
      "-2.03709647148267869454\n"
      "2.39114551759238036510\n"
      "1.92230966765460897783\n"
      "-2.30384372997837960639\n"
      "1.12117468805696196554\n"
      "-0.16138911779615525144\n"
      "0.76042844312972590615\n"
      "1.77610184297799866826\n"
      "2.07908041785376607180\n"
      "0.08295408993222680438\n";
constexpr const char* model_method_1 =
      "-1.68817317737745953288\n"
      "-0.60737185071006960513\n"
      "1.81295032235419784072\n"
      "-1.87765294559117346118\n"
      "2.09190334313313552883\n"
      "1.87688521055397439241\n"
      "-2.20768298495026638051\n"
      "1.13123374808050281004\n"
      "-0.22771124553745136776\n"
      "0.80658462803445341027\n"
      "1.73099785183282506296\n"
      "2.07699076074412314341\n"
      "0.09463911877799939532\n";
constexpr const char* model_constants =
      "-1.70922171026264213545\n"
      "-0.77668265164869021433\n"
      "1.81210265586933405579\n"
      "-1.77404149503285135658\n"
      "2.11242482699857303530\n"
      "1.78781890807403742727\n"
      "-2.35766599434259349621\n"
      "1.20239127181943628031\n"
      "-0.04883272188139263503\n"
      "0.76927784695346901334\n"
      "1.64580124873904720673\n"
      "2.02373285405597869158\n"
      "0.09636349287933546059\n";

TEST(veskbin_threads, OneThreadAndSmallDataTrainTheSerialModelByteForByte) {
  temp_dir dir;
  const std::string data = generate(dir, "train.txt", small_set());
  std::string constants;
  for (int i = 0; i < 400; ++i) constants += i % 3 == 2 ? "2\n" : "0.5\n";
  const std::string C_file = dir.write("C.txt", constants);
  struct run_case {
    std::vector<std::string> options;
    const char* model;
  };
  // -p 8 on 2,400 stored entries: the size rule leaves one slice, which is the serial computation.
  const std::vector<run_case> cases = {
      {{"-m", "0", "-p", "1"}, model_method_0}, {{"-m", "1"}, model_method_1},
      {{"-m", "1", "-p", "8"}, model_method_1}, {{"-C", C_file, "-p", "1"}, model_constants},
      {{"-m", "0", "-p", "8"}, model_method_0},
  };
  for (const run_case& c : cases) {
    std::vector<std::string> args = c.options;
    for (const char* a : {"-v", "0", "-b", "1"}) args.push_back(a);
    args.push_back(data);
    args.push_back(dir.file("model.txt"));
    const program_result r = run_program(VESKBIN_PATH, args);
    const std::string what = ::testing::PrintToString(c.options);
    ASSERT_EQ(r.exit_status, 0) << what << r.err;
    EXPECT_EQ(dir.read("model.txt"), c.model) << what;
  }
}

// 40,000 examples of about 20 stored entries: enough for four slices.
std::vector<std::string> large_set() {
  return {"--seed", "4", "--examples", "40000", "--features", "3000", "--nnz", "25"};
}

TEST(veskbin_threads, SeveralThreadsRepeatTheirModelAndReachTheObjectiveOfOneThread) {
  temp_dir dir;
  const std::string data = generate(dir, "train.txt", large_set());
  // The VESK method: its passes include every pass of the standard method.
  const auto train = [&](const std::string& T, const std::string& model) {
    const program_result r =
        run_program(VESKBIN_PATH, {"-b", "1", "-c", "0.1", "-m", "1", "-p", T, data, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  trainer_test::expect_threads_repeat_and_reach_one_thread_objective(
      dir, train, [](const std::string& T, const program_result& first) {
        const std::string slices = first.out.substr(first.out.find("Data slices: "));
        const long boundaries = std::count(slices.begin(), slices.begin() + slices.find('\n'), ' ') - 2;
        EXPECT_GE(boundaries, 1) << slices;
        EXPECT_LT(boundaries, std::stol(T)) << slices;
      });
}

// -f on one thread and on the workers: planes are forgotten (the report says how many are left),
// the objective is that of keeping every plane, and -p 4 forgets by default as -f 10 asks.
TEST(veskbin_threads, ForgettingPlanesKeepsTheObjective) {
  temp_dir dir;
  const std::string data = generate(dir, "train.txt", large_set());
  const auto train = [&](std::vector<std::string> options, const std::string& model) {
    for (const char* a : {"-b", "1", "-c", "1"}) options.push_back(a);
    options.push_back(data);
    options.push_back(dir.file(model));
    const program_result r = run_program(VESKBIN_PATH, options);
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  const program_result all = train({"-p", "1"}, "all.txt");
  EXPECT_EQ(all.out.find("Cutting planes stored: "), std::string::npos);
  const double Q_P = last_progress(all.out).Q_P;
  struct forget_case {
    std::vector<std::string> options;
    const char* model;
  };
  const forget_case cases[] = {
      {{"-p", "1", "-f", "1"}, "f1.txt"}, {{"-p", "1", "-f", "3"}, "f3.txt"},
      {{"-p", "4"}, "default.txt"},       {{"-p", "4", "-f", "10"}, "f10.txt"},
  };
  for (const forget_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.options));
    const program_result r = train(c.options, c.model);
    EXPECT_NE(r.out.find("Cutting planes stored: "), std::string::npos) << r.out;
    EXPECT_NEAR(last_progress(r.out).Q_P, Q_P, 0.01 * Q_P);
  }
  EXPECT_EQ(dir.read("default.txt"), dir.read("f10.txt"));
  EXPECT_NE(dir.read("f1.txt"), dir.read("all.txt"));
}

// -M 0 keeps every plane by its examples on several slices: the model repeats and reaches the
// objective of one thread, where -M has nothing to keep; the sums differ from the default's.
TEST(veskbin_threads, PlanesKeptByTheirExamplesRepeatTheModelAndReachTheObjective) {
  temp_dir dir;
  const std::string data = generate(dir, "train.txt", large_set());
  const auto train = [&](const std::string& T, const std::string& model) {
    const program_result r = run_program(VESKBIN_PATH, {"-b", "1", "-M", "0", "-p", T, data, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  trainer_test::expect_threads_repeat_and_reach_one_thread_objective(dir, train,
                                                                     [](const std::string&, const program_result&) {});
  const program_result by_default = run_program(VESKBIN_PATH, {"-b", "1", "-p", "8", data, dir.file("default")});
  ASSERT_EQ(by_default.exit_status, 0) << by_default.err;
  EXPECT_NE(dir.read("default"), dir.read("first"));
}

// Dense data of several slices trains on the workers: 8,000 examples of 60 features (480,000 entries).
TEST(veskbin_threads, DenseDataRepeatsItsModelAndReachesTheObjectiveOfOneThread) {
  temp_dir dir;
  const std::string data = generate(dir, "train.txt", {"--seed", "6", "--examples", "8000", "--features", "60", "--dense"});
  const auto train = [&](const std::string& T, const std::string& model) {
    const program_result r = run_program(VESKBIN_PATH, {"-b", "1", "-c", "0.1", "-p", T, data, dir.file(model)});
    EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
    return r;
  };
  trainer_test::expect_threads_repeat_and_reach_one_thread_objective(
      dir, train, trainer_test::expect_dense_data_on_slices);
}

TEST(veskbin_threads, SlicesArePrintedWhenVerboseOnly) {
  temp_dir dir;
  // About 500,000 stored entries: two slices for -p 4.
  const std::string data =
      generate(dir, "train.txt", {"--seed", "4", "--examples", "20000", "--features", "3000", "--nnz", "25"});
  const program_result run = run_program(VESKBIN_PATH, {"-p", "4", data, dir.file("model")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::size_t at = run.out.find("Data slices: ");
  ASSERT_NE(at, std::string::npos) << run.out;
  const std::string line = run.out.substr(at, run.out.find('\n', at) + 1 - at);
  unsigned boundary = 0;
  EXPECT_EQ(std::sscanf(line.c_str(), "Data slices: %u \n", &boundary), 1) << line;
  EXPECT_GT(boundary, 6000u);
  EXPECT_LT(boundary, 14000u);
  EXPECT_EQ(std::count(line.begin(), line.end(), ' '), 3) << line;
  // A quiet run prints nothing: scripts read its standard output.
  const program_result quiet = run_program(VESKBIN_PATH, {"-v", "0", "-p", "4", data, dir.file("quiet")});
  EXPECT_EQ(quiet.exit_status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(dir.read("quiet"), dir.read("model"));

  // Too small for a second slice: none is placed, and the run is the one-thread run.
  const std::string two = dir.write("two.txt", "+1 1:1 3:1\n-1 2:1 4:1\n");
  const program_result many = run_program(VESKBIN_PATH, {"-p", "8", two, dir.file("model2")});
  EXPECT_EQ(many.exit_status, 0) << many.err;
  EXPECT_NE(many.out.find("Data slices: \n"), std::string::npos) << many.out;
  const program_result single = run_program(VESKBIN_PATH, {"-v", "0", two, dir.file("model1")});
  EXPECT_EQ(single.exit_status, 0) << single.err;
  EXPECT_EQ(dir.read("model2"), dir.read("model1"));
}

// The sort of the threaded line search (the solver's sort callback, called on the slices) failing
// from its third call: the run ends with exit flag -2 at once instead of training on with
// unsorted breakpoints.
TEST(veskbin_threads, AFailingSliceSortEndsTheRunAsAFailure) {
  temp_dir dir;
  // About 500,000 stored entries: two slices for -p 4.
  const std::string data =
      generate(dir, "train.txt", {"--seed", "4", "--examples", "20000", "--features", "3000", "--nnz", "25"});
  training_state state;
  ASSERT_EQ(load_svmlight_file(state, data.c_str(), 0, output_sink{}), 0);
  trainer_cli::settings s;
  s.verbosity = 0;
  s.threads = 4;
  ASSERT_TRUE(trainer_cli::take_data_size(state, s));
  const training_team team(state, 4, 1, team_options{.print_slices = false});
  ASSERT_TRUE(team.valid());
  ASSERT_EQ(team.slices(), 2u);
  // The buffers of a threaded sparse run: one block of the cut scratch per slice.
  const auto zeroed = [](auto*& buffer, std::uint64_t count) {
    buffer = vesk_platform::calloc_array<std::remove_reference_t<decltype(*buffer)>>(count);
    return buffer != nullptr;
  };
  state.BufSize = s.BufSize;
  ASSERT_TRUE(zeroed(state.W, state.nDim) && zeroed(state.oldW, state.nDim) && zeroed(state.A0, s.BufSize) &&
              zeroed(state.new_a, 2 * std::uint64_t{state.nDim}) && zeroed(state.sparse_A.slots, s.BufSize));
  fold_labels_into_data(state);

  static std::atomic<int> sorts{0};
  sorts = 0;
  const sort_fn failing_sort = [](double* keys, double* payload, std::uint32_t n, void* user_data) {
    return ++sorts >= 3 ? -1 : qsort_data(keys, payload, n, user_data);
  };
  const vesk_callbacks callbacks{threaded_sparse_compute_W, threaded_update_W, threaded_sparse_add_new_cut,
                                 threaded_sparse_compute_output, failing_sort, vesk_print_null, &state,
                                 nullptr, forget_cuts};
  vesk_settings settings;
  settings.parallel = team.parallel();
  state.parallel = team.parallel();
  const vesk_stats stats = svm_vesk_solver(s.C, state.nData, settings, callbacks);
  state.parallel = nullptr;
  EXPECT_EQ(stats.exitflag, vesk_exit_failure);
  EXPECT_GE(sorts.load(), 3);
  EXPECT_LE(stats.nIter, 3u) << "stopped where the sort failed";
}

}  // namespace
