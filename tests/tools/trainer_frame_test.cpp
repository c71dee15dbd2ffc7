// The frame that every trainer runs, checked on each of them: --version and --help, the checks of
// the model file before anything is read, "-" as the model file, and the hint on scaling.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_program.h"
#include "temp_dir.h"
#include "vesk_version.h"

namespace {

constexpr const char* binary_data = "+1 1:1\n-1 2:1\n+1 1:2\n-1 2:2\n";
constexpr const char* classes_data = "1 1:1\n2 2:1\n3 3:1\n1 1:2\n";

struct trainer {
  const char* name;
  const char* path;
  std::vector<std::string> options;  // small enough for the tiny files
  const char* data;
};

const std::vector<trainer>& trainers() {
  static const std::vector<trainer> all = {
      {"veskbin", VESKBIN_PATH, {}, binary_data},
      {"veskmc", VESKMC_PATH, {}, classes_data},
      {"veskcv", VESKCV_PATH, {"-k", "2", "-c", "1"}, binary_data},
  };
  return all;
}

program_result run(const trainer& t, std::vector<std::string> args, const std::string& train,
                   const std::string& model) {
  std::vector<std::string> all = t.options;
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(train);
  all.push_back(model);
  return run_program(t.path, all);
}

TEST(TrainerFrame, VersionAndHelpInEveryProgram) {
  std::vector<std::pair<const char*, const char*>> programs = {{"veskpredict", VESKPREDICT_PATH},
                                                               {"svmlight_gen", SVMLIGHT_GEN_PATH}};
  for (const trainer& t : trainers()) programs.emplace_back(t.name, t.path);
  for (const auto& [name, path] : programs) {
    // Among the options too, where a program has -v.
    std::vector<std::vector<std::string>> requests = {{"--version"}};
    if (std::string(name) != "svmlight_gen") requests.push_back({"-v", "1", "--version", "a", "b"});
    for (const std::vector<std::string>& args : requests) {
      const program_result r = run_program(path, args);
      EXPECT_EQ(r.exit_status, 0) << name;
      EXPECT_EQ(r.out, std::string(name) + " (vesk) " + VESK_VERSION + "\n");
      EXPECT_EQ(r.err, "");
    }
    const program_result help = run_program(path, {"--help"});
    EXPECT_EQ(help.exit_status, 0) << name;
    EXPECT_NE(help.out.find(std::string("usage: ") + name + " "), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("--version"), std::string::npos) << help.out;
  }
}

// A model file that cannot be created is refused before loading, naming the file; nothing is
// created. A regular input file is never replaced by the model, while a device as both is no data
// at all: the file holds no examples.
TEST(TrainerFrame, ModelFilesThatCannotBeWrittenAreRefusedFirst) {
  for (const trainer& t : trainers()) {
    SCOPED_TRACE(t.name);
    temp_dir dir;
    const std::string train = dir.write("train.txt", t.data);
    std::filesystem::create_directory(dir.file("folder"));
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("no_dir/model.txt"), "Cannot open model file " + dir.file("no_dir/model.txt") +
                                           ": No such file or directory\n"},
        {dir.file("folder"), "Cannot open model file " + dir.file("folder") + ": Is a directory\n"},
        {train + "/model.txt", "Cannot open model file " + train + "/model.txt: Not a directory\n"},
        {train, "The model file " + train + " is the input file " + train + "; choose another model file.\n"},
    };
    for (const auto& [model, err] : cases) {
      const program_result r = run(t, {}, train, model);
      EXPECT_EQ(r.exit_status, 1) << model;
      EXPECT_EQ(r.err, err);
      EXPECT_EQ(r.out, "") << "refused before loading";
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("folder")));
    EXPECT_EQ(dir.read("train.txt"), t.data);
    const program_result null = run(t, {}, "/dev/null", "/dev/null");
    EXPECT_EQ(null.exit_status, 1);
    EXPECT_EQ(null.err, "The input file contains no examples.\n");
  }
}

// "-" as the model file: standard output holds the model alone, byte for byte the file's, and
// the run's messages go to standard error.
TEST(TrainerFrame, DashAsTheModelFileIsStandardOutput) {
  for (const trainer& t : trainers()) {
    SCOPED_TRACE(t.name);
    temp_dir dir;
    const std::string train = dir.write("train.txt", t.data);
    const program_result to_file = run(t, {}, train, dir.file("model.txt"));
    ASSERT_EQ(to_file.exit_status, 0) << to_file.err;
    const program_result to_stdout = run(t, {}, train, "-");
    ASSERT_EQ(to_stdout.exit_status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, dir.read("model.txt"));
    EXPECT_NE(to_stdout.err.find("Result saved to model file: -\n"), std::string::npos) << to_stdout.err;
    EXPECT_FALSE(dir.exists("-"));
  }
}

// "-" as the example file is standard input (veskcv took it for an unknown option).
TEST(TrainerFrame, DashAsTheExampleFileIsStandardInput) {
  for (const trainer& t : trainers()) {
    SCOPED_TRACE(t.name);
    temp_dir dir;
    const std::string train = dir.write("train.txt", t.data);
    ASSERT_EQ(run(t, {"-v", "0"}, train, dir.file("from_file")).exit_status, 0);
    std::string command = t.path;
    for (const std::string& o : t.options) command += " " + o;
    command += " -v 0 - '" + dir.file("from_stdin") + "' < '" + train + "'";
    const program_result r = run_program("/bin/sh", {"-c", command});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(dir.read("from_stdin"), dir.read("from_file"));
  }
}

// Runs stopped by a limit hint once, on standard error, that scaled features train faster; a run
// that converges says nothing.
TEST(TrainerFrame, RunsStoppedByALimitHintAtScaling) {
  const std::string time_hint =
      "Hint: the training stopped at its time limit; scaling the features (each to [-1, 1], say) usually makes it "
      "much faster.\n";
  const std::string buffer_hint =
      "Hint: the training stopped with a full cutting-plane buffer; scaling the features (each to [-1, 1], say) "
      "usually makes it much faster.\n";
  for (const trainer& t : trainers()) {
    SCOPED_TRACE(t.name);
    temp_dir dir;
    const std::string train = dir.write("train.txt", t.data);
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-v", "0"}, ""},
        {{"-v", "0", "-t", "1e-9"}, time_hint},
        {{"-v", "0", "-s", "1"}, buffer_hint},
    };
    for (const auto& [options, err] : cases) {
      const program_result r = run(t, options, train, dir.file("model.txt"));
      EXPECT_EQ(r.exit_status, 0) << r.err;
      if (std::string(t.name) == "veskcv" && !err.empty()) {
        EXPECT_NE(r.err.find(err), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(err), r.err.rfind(err)) << "once";
      } else {
        EXPECT_EQ(r.err, err);
      }
    }
  }
}

}  // namespace
