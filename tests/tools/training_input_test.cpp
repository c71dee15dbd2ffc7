// How veskbin and veskmc read their training files: compressed files, pipes and standard input,
// lines of any length, tabs as separators, and the line that names the file after an error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compressed.h"
#include "run_program.h"
#include "temp_dir.h"
#include "trainer_test_util.h"

namespace {

using trainer_test::lines_of;

struct compressed_form {
  const char* suffix;
  std::string (*compress)(const std::string&);
};
const std::vector<compressed_form> compressed_forms = {{".gz", gzip_of}, {".xz", xz_of}, {".bz2", bzip2_of}};

// `program` with `args` run by the shell with `input` piped into its standard input.
program_result run_with_piped_input(const char* program, const std::string& input,
                                    const std::vector<std::string>& args) {
  std::string command = "cat \"$0\" | \"$1\"";
  std::vector<std::string> shell_args = {"-c", "", input, program};
  for (std::size_t i = 0; i < args.size(); ++i) {
    command += " \"$" + std::to_string(i + 2) + "\"";
    shell_args.push_back(args[i]);
  }
  shell_args[1] = command;
  return run_program("/bin/sh", shell_args);
}

struct trainer_case {
  const char* name;
  const char* program;
  std::vector<std::string> data_options;  // of svmlight_gen
};

const std::vector<trainer_case> trainers = {
    {"veskbin", VESKBIN_PATH, {"--seed", "11", "--examples", "300", "--features", "50", "--nnz", "6"}},
    {"veskmc", VESKMC_PATH, {"--seed", "12", "--examples", "300", "--features", "40", "--nnz", "6", "--classes", "3"}},
};

// The model of the plain file, from every compressed form, through a pipe and from standard input:
// the same bytes.
TEST(TrainingInput, CompressedFilesAndPipesTrainTheModelOfThePlainFile) {
  for (const trainer_case& t : trainers) {
    SCOPED_TRACE(t.name);
    temp_dir dir;
    const std::string plain = trainer_test::generate(dir, "train.txt", t.data_options);
    const std::string text = dir.read("train.txt");
    const program_result base = run_program(t.program, {"-v", "0", plain, dir.file("plain.model")});
    ASSERT_EQ(base.exit_status, 0) << base.err;
    const std::string model = dir.read("plain.model");
    ASSERT_FALSE(model.empty());

    for (const compressed_form& f : compressed_forms) {
      const std::string path = dir.write(std::string("train.txt") + f.suffix, f.compress(text));
      const program_result r = run_program(t.program, {"-v", "0", path, dir.file("c.model")});
      EXPECT_EQ(r.exit_status, 0) << f.suffix << r.err;
      EXPECT_EQ(dir.read("c.model"), model) << f.suffix;
    }
    const program_result piped = run_with_piped_input(t.program, plain, {"-v", "0", "-", dir.file("pipe.model")});
    EXPECT_EQ(piped.exit_status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
    EXPECT_EQ(dir.read("pipe.model"), model);
    // Standard input that is the file itself, left by the shell after the line it read: the training
    // file is the rest, from where the shell left it, on every pass.
    const std::string with_head = dir.write("with_head.txt", "a line the shell reads\n" + text);
    const program_result rest = run_program(
        "/bin/sh", {"-c", "{ read -r line; \"$0\" -v 0 - \"$1\"; } < \"$2\"", t.program, dir.file("rest.model"), with_head});
    EXPECT_EQ(rest.exit_status, 0) << rest.err;
    EXPECT_EQ(dir.read("rest.model"), model);
  }
}

// The constants of -C, too: compressed, through a pipe, and with a line longer than a million
// characters, they give the model of the plain file of short lines.
TEST(TrainingInput, ConstantsFileIsReadLikeTheTrainingFile) {
  temp_dir dir;
  const std::string train = dir.write("train.txt", "+1 1:1\n-1 2:1\n+1 1:0.5 2:0.25\n");
  const std::string constants = "0.5\n2\n1\n";
  const program_result base = run_program(VESKBIN_PATH, {"-v", "0", "-C", dir.write("c.txt", constants), train,
                                                         dir.file("plain.model")});
  ASSERT_EQ(base.exit_status, 0) << base.err;
  const std::string model = dir.read("plain.model");

  const std::string long_first = "0.5" + std::string(1'500'000, ' ') + "\n2\n1\n";
  for (const std::string& path :
       {dir.write("c.txt.gz", gzip_of(constants)), dir.write("c.txt.bz2", bzip2_of(constants)),
        dir.write("long.txt", long_first)}) {
    const program_result r = run_program(VESKBIN_PATH, {"-v", "0", "-C", path, train, dir.file("c.model")});
    EXPECT_EQ(r.exit_status, 0) << path << r.err;
    EXPECT_EQ(dir.read("c.model"), model) << path;
  }
  const program_result piped =
      run_with_piped_input(VESKBIN_PATH, dir.file("c.txt"), {"-v", "0", "-C", "-", train, dir.file("pipe.model")});
  EXPECT_EQ(piped.exit_status, 0) << piped.err;
  EXPECT_EQ(dir.read("pipe.model"), model);
}

// A line of about 3,000,000 characters is one example, whose last feature sets the dimension; it
// once came in pieces, each taken as an example (veskmc even made a class of one).
TEST(TrainingInput, LongLinesAreOneExampleEach) {
  std::string features;
  int last = 0;
  while (features.size() < 3'000'000) features.append(" ").append(std::to_string(++last)).append(":0.5");
  for (const trainer_case& t : trainers) {
    SCOPED_TRACE(t.name);
    const bool binary = std::string(t.name) == "veskbin";
    const std::string data = std::string(binary ? "+1" : "2") + features + "\n" + (binary ? "-1" : "1") + " 1:1\n";
    const trainer_test::trained run(t.program, data, {});
    ASSERT_EQ(run.result.exit_status, 0) << run.result.err;
    EXPECT_NE(run.result.out.find("   # of examples  : 2\n"), std::string::npos) << run.result.out.substr(0, 400);
    EXPECT_EQ(lines_of(run.model()).size(), static_cast<std::size_t>(last) + (binary ? 1 : 0));
  }
}

// The bytes with one bit of the byte at `at` flipped.
std::string bit_flipped(std::string bytes, std::size_t at) {
  bytes[at] = static_cast<char>(bytes[at] ^ 0x10);
  return bytes;
}

// A file whose compressed data end early, are damaged, or are not in the format its name claims, is
// an error that names it; no model is written and an existing one stays.
TEST(TrainingInput, DamagedCompressedFilesAreRefused) {
  const std::string text = "+1 1:1\n-1 2:1\n";
  struct damaged_case {
    const char* name;
    std::string contents;
    std::string err;
  };
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "+1 1:1 2:0.5\n-1 2:1 3:0.25\n";
  const std::string gz = gzip_of(many);
  // Damage that decodes to a faulty line long before the decoder sees it, at the check of the data
  // (gzip's sum is at the end of the member, bzip2's block sum at the start of the block) after more
  // text than one read decodes.
  const std::string zero_based = "+1 1:1\n-1 0:1\n" + many + many + many;
  const std::string damaged_gz = gzip_of(zero_based);
  const std::vector<damaged_case> cases = {
      {"train.txt.gz", bit_flipped(damaged_gz, damaged_gz.size() - 8), ": corrupt gzip data.\n"},
      {"train.txt.bz2", bit_flipped(bzip2_of(zero_based), 10), ": corrupt bzip2 data.\n"},
      {"train.txt.gz", gz.substr(0, gz.size() / 2), ": truncated gzip data (the file ends before the data do).\n"},
      {"train.txt.gz", gz.substr(0, gz.size() - 3), ": truncated gzip data (the file ends before the data do).\n"},
      {"train.txt.xz", text, ": not xz data.\n"},
      {"train.txt.bz2", gzip_of(text), ": not bzip2 data.\n"},
  };
  for (const trainer_case& t : trainers) {
    for (const damaged_case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + " " + c.name);
      temp_dir dir;
      dir.write("model.txt", "old model\n");
      const std::string path = dir.write(c.name, c.contents);
      const program_result r = run_program(t.program, {"-v", "0", path, dir.file("model.txt")});
      EXPECT_EQ(r.exit_status, 1);
      EXPECT_NE(r.err.find("Error while reading input file.\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("Input file " + path + c.err), std::string::npos) << r.err;
      EXPECT_EQ(dir.read("model.txt"), "old model\n");
    }
  }
}

// After the messages of an error in a training file, one line names the file and the line, with
// what to do where the text shows the cause.
TEST(TrainingInput, ErrorsNameTheFileAndHintAtTheCause) {
  struct hint_case {
    const char* name;
    std::string data;
    std::string last_line;  // of standard error, after "Input file <path>"
  };
  const std::vector<hint_case> cases = {
      {"empty_line", "+1 1:1\n\n-1 2:1\n", ", line 2: the line is empty; remove empty lines.\n"},
      {"no_newline", "+1 1:1\n-1 2:1", ", line 2: the last line has no newline; end it with one.\n"},
      {"zero_based", "+1 0:1 1:1\n-1 2:1\n", ", line 1: indices start at 1; the file looks zero-based.\n"},
      {"zero_based_last", "+1 1:1\n-1 0:1\n", ", line 2: indices start at 1; the file looks zero-based.\n"},
      {"qid", "+1 qid:1 1:1\n-1 qid:1 2:1\n",
       ", line 1: qid: fields are read as features of index 0, but indices start at 1; remove them.\n"},
      {"not_ascending", "+1 2:1 1:1\n", ", line 1.\n"},
      {"gzip_without_ending", gzip_of("+1 1:1\n-1 2:1\n"),
       ", line 1: the file holds gzip data; give it a name ending in .gz.\n"},
      {"zstd", std::string("\x28\xb5\x2f\xfd\x01\x02\n", 7),
       ", line 1: the file holds zstd data, a format not read here; decompress it first.\n"},
  };
  for (const trainer_case& t : trainers) {
    for (const hint_case& c : cases) {
      SCOPED_TRACE(std::string(t.name) + " " + c.name);
      const trainer_test::trained run(t.program, c.data, {"-v", "0"});
      EXPECT_EQ(run.result.exit_status, 1);
      const std::string expected = "Input file " + run.dir.file("train.txt") + c.last_line;
      EXPECT_TRUE(run.result.err.ends_with(expected)) << run.result.err;
      EXPECT_NE(run.result.err.find("Parsing error on line "), std::string::npos) << run.result.err;
      EXPECT_FALSE(run.dir.exists("model.txt"));
      // Loaded on workers, the file gives the same messages.
      const trainer_test::trained on_workers(t.program, c.data, {"-v", "0", "-p", "3"});
      EXPECT_EQ(on_workers.result.exit_status, 1);
      EXPECT_EQ(on_workers.result.err, run.result.err.substr(0, run.result.err.size() - expected.size()) +
                                           "Input file " + on_workers.dir.file("train.txt") + c.last_line);
    }
  }
}

TEST(TrainingInput, ReadErrorsAndMissingFilesNameTheFile) {
  temp_dir dir;
  const program_result folder = run_program(VESKBIN_PATH, {"-v", "0", dir.path(), dir.file("model.txt")});
  EXPECT_EQ(folder.exit_status, 1);
  EXPECT_TRUE(folder.err.ends_with("Error while reading input file.\nInput file " + dir.path() + ": Is a directory.\n"))
      << folder.err;
  const program_result missing = run_program(VESKMC_PATH, {"-v", "0", dir.file("missing.txt"), dir.file("model.txt")});
  EXPECT_EQ(missing.exit_status, 1);
  EXPECT_TRUE(missing.err.ends_with("Input file " + dir.file("missing.txt") + ": No such file or directory.\n"))
      << missing.err;
}

// A tab separates as a space does: a file written with tabs trains the model of the same file written
// with spaces, without a word.
TEST(TrainingInput, TabsSeparateAsSpacesDo) {
  for (const trainer_case& t : trainers) {
    SCOPED_TRACE(t.name);
    const bool binary = std::string(t.name) == "veskbin";
    const std::string a = binary ? "+1" : "1";
    const std::string b = binary ? "-1" : "2";
    const trainer_test::trained spaces(t.program, a + " 1:1 3:0.5\n" + b + " 2:1 3:1\n" + a + " 1:1  3:1\n" + b +
                                                      " 2:1 \n",
                                       {"-v", "0"});
    const trainer_test::trained tabs(t.program, a + "\t1:1\t3:0.5\n" + b + " 2:1\t3:1\n" + a + " 1:1 \t3:1\n" + b +
                                                    " 2:1\t\n",
                                     {"-v", "0"});
    EXPECT_EQ(tabs.result.exit_status, 0) << tabs.result.err;
    EXPECT_EQ(tabs.result.err, "");
    EXPECT_EQ(tabs.dir.read("model.txt"), spaces.dir.read("model.txt"));
  }
}

}  // namespace
