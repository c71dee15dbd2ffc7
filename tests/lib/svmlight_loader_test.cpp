/*
 * Runs the svmlight loader on small files and checks the matrix, the labels and the exact text it
 * prints. A load goes over the input twice: the first pass measures examples, dimensionality and
 * non-zeros, from which a sparse or full matrix is chosen, and the second pass stores the entries.
 * The tests share one training state, so the fixture releases it before each load and after each
 * test. Further tests cover defective lines, unreadable files, input that changes between the
 * passes and the agreement between parts of a shared file. The layout choice is also tested on its
 * own, with sizes alone.
 */
#include "svmlight_loader.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "compressed.h"
#include "fifo_writer.h"
#include "library_output.h"
#include "loader_fixtures.h"
#include "temp_dir.h"
#include "training_state.h"

namespace {

// The training state of these tests; the callbacks reach it through user_data.
training_state state;

// Tests write a file through dir, set threads if they need more than one, call load or load_path,
// and then inspect state, out and err.
class LoadSvmlight : public ::testing::Test {
 protected:
  void SetUp() override {
    release_training_state(state);
  }
  void TearDown() override { release_training_state(state); }

  // Loads `contents` from a file, replacing what an earlier load left; its progress is left in out,
  // its errors in err.
  int load(const std::string& contents, int verb = 0) { return load_path(dir.write("train.svm", contents), verb); }
  int load_path(const std::string& path, int verb = 0) {
    // Drops the previous load's arrays first, so a test can load several times and a null data_X
    // afterwards means that this load created no matrix.
    release_training_state(state);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int rc = load_svmlight_file(state, path.c_str(), verb, output, threads);
    // Both captures are ended on each call, since GoogleTest allows only one active capturer per
    // stream and the next load starts new ones.
    err = testing::internal::GetCapturedStderr();
    out = testing::internal::GetCapturedStdout();
    return rc;
  }
  // Examples are the columns of data_X, so its column count gives the number of labels to read
  // from the bare data_y array.
  std::vector<double> labels() const { return first(state.data_y, mxGetN(state.data_X)); }

  temp_dir dir;
  std::string out;
  std::string err;
  output_sink output = standard_streams;  // of the loads
  std::uint32_t threads = 1;
};

// Thread counts of the loads that must behave as the one-thread load: several ranges per line of a
// small file (empty ranges, ranges inside a line) as well as a few.
constexpr std::uint32_t some_threads[] = {1, 2, 5};

TEST_F(LoadSvmlight, SparseWhenItNeedsLessMemory) {
  // Sparse storage is estimated at 3 * 12 = 36 bytes and full storage at 3 * 2 * 8 = 48, so sparse
  // wins.
  ASSERT_EQ(load("+1 1:0.5 3:1\n-1 2:2\n"), 0);
  EXPECT_EQ(out, "");
  ASSERT_EQ(mxIsSparse(state.data_X), 1);
  EXPECT_EQ(mxGetM(state.data_X), 3u);
  EXPECT_EQ(mxGetN(state.data_X), 2u);
  EXPECT_EQ(mxGetNZMAX(state.data_X), 3u);
  EXPECT_EQ(indices(mxGetJc(state.data_X), 3), (std::vector<std::uint32_t>{0, 2, 3}));
  // Indices start at 1 in the file and at 0 in the matrix: features 1, 3 and 2 become rows 0, 2
  // and 1.
  EXPECT_EQ(indices(mxGetIr(state.data_X), 3), (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(first(mxGetPr(state.data_X), 3), (std::vector<double>{0.5, 1.0, 2.0}));
  EXPECT_EQ(labels(), (std::vector<double>{1.0, -1.0}));
}

TEST_F(LoadSvmlight, FullWhenItNeedsLessMemory) {
  // Two non-zeros take 2 * 12 = 24 bytes sparse, but only 2 * 1 * 8 = 16 full.
  ASSERT_EQ(load("1 1:1 2:1\n"), 0);
  ASSERT_EQ(mxIsSparse(state.data_X), 0);
  EXPECT_EQ(first(mxGetPr(state.data_X), 2), (std::vector<double>{1.0, 1.0}));

  ASSERT_EQ(load("1 1:1 2:2 3:3\n2 1:4 3:6\n"), 0);  // 5 non-zeros: 60 bytes sparse, 48 full
  ASSERT_EQ(mxIsSparse(state.data_X), 0);
  // Full storage runs example by example; the second example has no feature 2, so its middle value
  // is 0.
  EXPECT_EQ(first(mxGetPr(state.data_X), 6), (std::vector<double>{1, 2, 3, 4, 0, 6}));
  EXPECT_EQ(labels(), (std::vector<double>{1.0, 2.0}));
}

TEST_F(LoadSvmlight, EqualEstimatesGiveSparse) {
  ASSERT_EQ(load("1 1:1 2:1 3:1\n-1 3:2\n"), 0);  // 4 * 12 bytes = 3 * 2 * 8 bytes
  EXPECT_EQ(mxIsSparse(state.data_X), 1);
}

TEST_F(LoadSvmlight, ExamplesWithoutFeatures) {
  // The space after the label matters: "+1 " is an example without features, while a label
  // followed directly by the newline is a parsing error, as the LabelOnly case shows.
  ASSERT_EQ(load("+1 \n-1 2:2\n+1 \n"), 0);
  ASSERT_EQ(mxIsSparse(state.data_X), 1);
  EXPECT_EQ(mxGetM(state.data_X), 2u);
  // Examples 0 and 2 are empty, so their start equals the next one; the single entry belongs to
  // example 1.
  EXPECT_EQ(indices(mxGetJc(state.data_X), 4), (std::vector<std::uint32_t>{0, 0, 1, 1}));
  EXPECT_EQ(indices(mxGetIr(state.data_X), 1), (std::vector<std::uint32_t>{1}));

  ASSERT_EQ(load("1 1:1\n1 \n"), 0);  // the empty line leaves the dimensionality alone
  EXPECT_EQ(mxGetM(state.data_X), 1u);
}

TEST_F(LoadSvmlight, LabelsAreIntegers) {
  ASSERT_EQ(load("1.5 1:1\nabc 1:1\n-7 1:1\n"), 0);
  // The fraction of 1.5 is dropped, and a label that is no number counts as 0 without failing the
  // load.
  EXPECT_EQ(labels(), (std::vector<double>{1.0, 0.0, -7.0}));
}

TEST_F(LoadSvmlight, EmptyFileGivesNoExamples) {
  // An empty file is a successful load: the matrix exists with no rows and no columns, and the
  // label array is still allocated.
  ASSERT_EQ(load(""), 0);
  EXPECT_EQ(mxGetN(state.data_X), 0u);
  EXPECT_EQ(mxGetM(state.data_X), 0u);
  EXPECT_NE(state.data_y, nullptr);
}

TEST_F(LoadSvmlight, VerboseReport) {
  ASSERT_EQ(load("+1 1:0.5 3:1\n-1 2:2\n", 1), 0);
  // The density is 3 of 2 * 3 = 6 positions, and the estimates of 36 and 48 bytes both print as
  // 0.000 MB.
  EXPECT_EQ(out,
            "Analysing input data... 2 EOF.\n"
            "Data statistics:\n"
            "# of examples: 2\n"
            "dimensionality: 3\n"
            "nnz: 3, density: 50.000000%\n"
            "Memory requirements for sparse matrix: 0.000 MB\n"
            "Memory requirements for full matrix: 0.000 MB\n"
            "Sparse matrix representation used.\n"
            "Reading examples... 2 EOF.\n"
            "Leaving svmlight reading function.\n");
  ASSERT_EQ(load("1 1:1 2:1\n", 1), 0);
  EXPECT_NE(out.find("Full matrix representation used.\n"), std::string::npos);
}

TEST_F(LoadSvmlight, ProgressCountsEveryThousandLines) {
  struct progress_case {
    int lines;
    const char* counts;
  };
  // The closing count is left out if the last thousand already printed it, so 2000 lines give
  // "2000" once, while 2500 and 999 lines add their own total. Both passes print the same counts.
  for (const progress_case& c : {progress_case{2500, " 1000 2000 2500 EOF.\n"},
                                 progress_case{2000, " 1000 2000 EOF.\n"}, progress_case{999, " 999 EOF.\n"}}) {
    ASSERT_EQ(load(repeated_lines(c.lines), 1), 0);
    EXPECT_NE(out.find(std::string("Analysing input data...") + c.counts), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("Reading examples...") + c.counts), std::string::npos) << out;
  }
}

// One defective file with the two parts of its expected error text; the file name goes between
// them, because the temporary directory is known only at run time.
struct failure_case {
  const char* name;
  const char* contents;
  // The wording tells the passes apart: "Probably defective" comes from the first and "Defective"
  // from the second. So "1 0:1" fails in the first pass, where 0 is the last index, but "1 0:1
  // 2:1" fails only in the second.
  const char* message;
  const char* named;  // the last line: "Input file <path>" and this
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

// Adds a parameter to the existing fixture; TestWithParam would bring in a second Test base class.
class LoadSvmlightFailure : public LoadSvmlight, public ::testing::WithParamInterface<failure_case> {};

TEST_P(LoadSvmlightFailure, PrintsTheReasonAndNamesTheFile) {
  for (const std::uint32_t T : some_threads) {
    SCOPED_TRACE(T);
    // The same text is expected for each thread count, so splitting the file must not change which
    // line is reported.
    threads = T;
    EXPECT_EQ(load(GetParam().contents), -1);
    // The parentheses build a std::string first, since two plain character pointers cannot be
    // added.
    EXPECT_EQ(err, GetParam().message + ("Input file " + dir.file("train.svm")) + GetParam().named);
    EXPECT_EQ(out, "");
  }
}

// Indices are checked before anything is stored: the first pass sees only the last index of a line,
// the second pass every index.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoadSvmlightFailure,
    ::testing::Values(
        failure_case{"LabelOnly", "1 1:1\n1\n", "Parsing error on line 2 .\nProbably defective input file.\n", ", line 2.\n"},
        failure_case{"BlankLine", "1 1:1\n\n1 2:1\n", "Parsing error on line 2 .\nProbably defective input file.\n",
                     ", line 2: the line is empty; remove empty lines.\n"},
        failure_case{"NoFinalNewline", "1 1:1\n-1 2:1", "Parsing error on line 2 .\nProbably defective input file.\n",
                     ", line 2: the last line has no newline; end it with one.\n"},
        failure_case{"NoFinalNewlineAfterTabs", "1\t1:1\n-1\t2:1",
                     "Parsing error on line 2 .\nProbably defective input file.\n",
                     ", line 2: the last line has no newline; end it with one.\n"},
        failure_case{"IndexTooLarge", "1 4294967297:1\n", "Parsing error on line 1 .\nProbably defective input file.\n",
                     ", line 1.\n"},
        failure_case{"LastIndexZero", "1 1:1\n1 0:1\n",
                     "Parsing error on line 2 .\nFeature index below 1.\nProbably defective input file.\n",
                     ", line 2: indices start at 1; the file looks zero-based.\n"},
        failure_case{"LastIndexNegative", "1 -3:1\n",
                     "Parsing error on line 1 .\nFeature index below 1.\nProbably defective input file.\n", ", line 1.\n"},
        failure_case{"InnerIndexNegative", "1 1:1\n1 -5:1 2:1\n",
                     "Parsing error on line 2 .\nFeature index below 1.\nDefective input file.\n", ", line 2.\n"},
        failure_case{"InnerIndexZero", "1 1:1\n1 0:1 2:1\n",
                     "Parsing error on line 2 .\nFeature index below 1.\nDefective input file.\n",
                     ", line 2: indices start at 1; the file looks zero-based.\n"},
        failure_case{"Qid", "1 qid:4 1:1\n", "Parsing error on line 1 .\nFeature index below 1.\nDefective input file.\n",
                     ", line 1: qid: fields are read as features of index 0, but indices start at 1; remove them.\n"},
        failure_case{"Descending", "1 1:1\n1 1:1\n1 9:1 2:1\n",
                     "Parsing error on line 3 .\nFeature indices not in ascending order.\nDefective input file.\n",
                     ", line 3.\n"},
        failure_case{"Repeated", "1 2:1 2:3\n",
                     "Parsing error on line 1 .\nFeature indices not in ascending order.\nDefective input file.\n",
                     ", line 1.\n"},
        // strtod reads these; training cannot use them, so the second pass refuses them.
        failure_case{"NanValue", "1 1:1\n-1 1:nan 2:1\n",
                     "Parsing error on line 2 .\nFeature value is not a finite number.\nDefective input file.\n",
                     ", line 2.\n"},
        failure_case{"InfiniteValue", "1 1:1 3:-inf\n",
                     "Parsing error on line 1 .\nFeature value is not a finite number.\nDefective input file.\n",
                     ", line 1.\n"},
        failure_case{"OverflowingValue", "1 1:1e999\n",
                     "Parsing error on line 1 .\nFeature value is not a finite number.\nDefective input file.\n",
                     ", line 1.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LoadSvmlight, FilesThatCannotBeRead) {
  EXPECT_EQ(load_path(dir.file("absent.svm")), -1);
  EXPECT_EQ(err, "fopen error : No such file or directory\nCannot open input file.\nInput file " + dir.file("absent.svm") +
                     ": No such file or directory.\n");
  // The load failed before it had any sizes, so no matrix was created.
  EXPECT_EQ(state.data_X, nullptr);

  EXPECT_EQ(load_path(dir.path()), -1);  // a directory opens, but reading it fails
  EXPECT_EQ(err, "Error while reading input file.\nInput file " + dir.path() + ": Is a directory.\n");
  EXPECT_EQ(state.data_X, nullptr);

  // Plain text under a .gz name is refused rather than read as an ordinary file.
  EXPECT_EQ(load_path(dir.write("train.svm.gz", "1 1:1\n")), -1);
  EXPECT_EQ(err, "Error while reading input file.\nInput file " + dir.file("train.svm.gz") + ": not gzip data.\n");

  // A flipped bit of gzip's sum, at the end, behind a faulty line and more text than one read decodes:
  // the damage is the error, not the line.
  std::string text = "1 1:1\n1 0:1\n";
  while (text.size() < 1'000'000) text += "-1 2:1\n";
  std::string damaged = gzip_of(text);
  damaged[damaged.size() - 8] = static_cast<char>(damaged[damaged.size() - 8] ^ 0x10);
  EXPECT_EQ(load_path(dir.write("damaged.svm.gz", damaged)), -1);
  EXPECT_EQ(err, "Error while reading input file.\nInput file " + dir.file("damaged.svm.gz") + ": corrupt gzip data.\n");
}

// The other parts of a shared file wait in the agreement between the passes: a part that cannot
// open its file, or whose first pass fails, takes part in it as failed; a part whose peers failed
// stops after it.
TEST_F(LoadSvmlight, PartTakesPartInTheAgreementWhateverHappens) {
  // Records what the loader passed to the callback; others_ok is an input that lets a test play a
  // failed peer.
  struct agreement {
    int calls = 0;
    bool reported_ok = true;
    bool others_ok = true;
  };
  // The lambda captures nothing and reaches its record through context. In the three loads below
  // it returns false, because either the part itself or its peer has failed.
  const auto agree = [](bool ok, const svmlight_sizes&, svmlight_sizes& whole, svmlight_sizes& layout, void* context) {
    auto& seen = *static_cast<agreement*>(context);
    ++seen.calls;
    seen.reported_ok = ok;
    whole = {};
    layout = {};
    return ok && seen.others_ok;
  };
  const auto load_part = [&](const std::string& path, agreement& seen) {
    release_training_state(state);
    // The byte range keeps its defaults; only the callback and its context are set.
    const svmlight_part part{{}, agree, &seen};
    testing::internal::CaptureStderr();
    const int rc = load_svmlight_part(state, path.c_str(), part, 0, standard_streams);
    err = testing::internal::GetCapturedStderr();
    return rc;
  };
  agreement absent;
  EXPECT_EQ(load_part(dir.file("absent.svm"), absent), -1);
  // Exactly one call, even though the file never opened: without it the other parts would go on
  // waiting.
  EXPECT_EQ(absent.calls, 1);
  EXPECT_FALSE(absent.reported_ok);
  EXPECT_NE(err.find("absent.svm: No such file or directory."), std::string::npos) << err;

  agreement defective;
  // The blank second line makes the first pass fail, so the part has to report itself as failed.
  EXPECT_EQ(load_part(dir.write("bad.svm", "+1 1:1\n\n"), defective), -1);
  EXPECT_EQ(defective.calls, 1);
  EXPECT_FALSE(defective.reported_ok);

  // The fields are calls, reported_ok and others_ok: this part is fine, but its peer is not.
  agreement peer_failed{0, true, false};
  EXPECT_EQ(load_part(dir.write("good.svm", "+1 1:1\n-1 2:1\n"), peer_failed), -1);
  EXPECT_EQ(peer_failed.calls, 1);
  EXPECT_TRUE(peer_failed.reported_ok);
  // The part read its own lines without fault, yet no matrix is created once the agreement has
  // failed.
  EXPECT_EQ(state.data_X, nullptr);
}

// A pipe cannot be read twice: the first pass keeps what it reads for the second.
TEST_F(LoadSvmlight, PipeIsReadOnce) {
  const std::string path = dir.file("pipe.svm");
  {
    // The writer lives only for the duration of the load. The text is that of
    // SparseWhenItNeedsLessMemory, so the same arrays are expected.
    const fifo_writer pipe(path, "+1 1:0.5 3:1\n-1 2:2\n");
    ASSERT_EQ(load_path(path), 0) << err;
  }
  EXPECT_EQ(indices(mxGetIr(state.data_X), 3), (std::vector<std::uint32_t>{0, 2, 1}));
  EXPECT_EQ(first(mxGetPr(state.data_X), 3), (std::vector<double>{0.5, 1.0, 2.0}));
  EXPECT_EQ(labels(), (std::vector<double>{1.0, -1.0}));
}

// One file that reads differently in the second pass: first_pass is what gets measured,
// second_pass is what the storing pass then meets.
struct change_case {
  const char* name;
  const char* first_pass;
  const char* second_pass;
  const char* message;
  // Too few lines or non-zeros can be noticed only after the whole input has been read, so those
  // cases name no line and end with a full stop.
  const char* named;  // the last line: "Input file <path>" and this
  // Workers check each range against its own first-pass sizes, so a change may show on an earlier
  // line than a single reader finds it (null: the same messages).
  const char* message_on_workers = nullptr;
  // Used only together with message_on_workers; a case sets both or neither.
  const char* named_on_workers = nullptr;
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

class LoadSvmlightChange : public LoadSvmlight, public ::testing::WithParamInterface<change_case> {};

// Whatever the second pass finds, it never stores beyond the sizes measured by the first (the
// sanitizer builds watch the writes); the matrix is left for the caller to release.
TEST_P(LoadSvmlightChange, IsRefused) {
  const change_case& c = GetParam();
  for (const std::uint32_t T : some_threads) {
    SCOPED_TRACE(T);
    threads = T;
    // Written again for each thread count, because the previous round replaced the contents.
    const std::string path = dir.write("changing.svm", c.first_pass);
    {
      // The change is in force only inside this block. It is given the same output sink that
      // load_path passes to the loader.
      const changed_between_passes change(path, c.second_pass, output);
      EXPECT_EQ(load_path(path, 1), -1);
    }
    const bool differs = T > 1 && c.message_on_workers != nullptr;
    EXPECT_EQ(err, (differs ? c.message_on_workers : c.message) + ("Input file " + path) +
                       (differs ? c.named_on_workers : c.named));
    // Unlike a first-pass failure, a refusal here comes after the matrix was created; the next
    // load_path or TearDown releases it.
    EXPECT_NE(state.data_X, nullptr);
  }
}

// The sparse and the full matrix need separate index cases: in LargerIndexInFullMatrix, feature 3
// of a matrix with two rows would land beyond the column's own values.
INSTANTIATE_TEST_SUITE_P(
    BetweenPasses, LoadSvmlightChange,
    ::testing::Values(
        change_case{"MoreLines", "1 1:1 2:1\n", "1 1:1 2:1\n1 1:1\n",
                    "Input file changed between the two passes (line 2).\n", ", line 2.\n"},
        change_case{"MoreNonZeros", "1 1:1\n1 2:1\n", "1 1:1 2:1\n1 2:1\n",
                    "Input file changed between the two passes (line 2).\n", ", line 2.\n",
                    "Input file changed between the two passes (line 1).\n", ", line 1.\n"},
        change_case{"LargerIndex", "1 1:1\n1 2:1\n", "1 1:1\n1 3:1\n",
                    "Input file changed between the two passes (line 2).\n", ", line 2.\n"},
        change_case{"LargerIndexInFullMatrix", "1 1:1 2:1\n", "1 1:1 3:1\n",
                    "Input file changed between the two passes (line 1).\n", ", line 1.\n"},
        change_case{"FewerLines", "1 1:1\n1 2:1\n", "1 1:1\n",
                    "Input file changed between the two passes (1 lines instead of 2).\n", ".\n"},
        change_case{"FewerNonZeros", "1 1:1\n1 1:1 2:1\n", "1 1:1\n1 2:1\n",
                    "Input file changed between the two passes (2 non-zeros instead of 3).\n", ".\n"},
        change_case{"NoLongerParses", "1 1:1\n", "1 1:1",
                    "Parsing error on line 1 .\nDefective input file.\n",
                    ", line 1: the last line has no newline; end it with one.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes as the first pass would measure them, with the expected decision. No file or matrix is
// involved.
struct layout_case {
  const char* name;
  // Wide enough to hold 2^32 itself, the first number of examples that is refused.
  std::uint64_t N;
  std::uint32_t nDim;
  std::uint64_t nnz;
  // With 2 examples, 3 features and 4 non-zeros, 12 bytes per entry tie with full storage at 48
  // bytes and give sparse, while 16 bytes make 64 and give full.
  unsigned bytes_per_nnz;
  svmlight_layout layout;
  // True when full storage would be smaller but has too many elements, so sparse is taken instead.
  // With 2^31 examples of 2 features the full matrix has 2^32 elements, one more than allowed,
  // while 2^32 - 1 non-zeros still fit. One more non-zero and the answer is too_large, with no
  // fallback.
  bool fallback;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

// Needs neither the loading fixture nor the shared state, since the choice depends on its four
// arguments alone.
class LayoutChoice : public ::testing::TestWithParam<layout_case> {};

TEST_P(LayoutChoice, PicksTheRepresentation) {
  const layout_case& c = GetParam();
  const svmlight_layout_choice choice = choose_svmlight_layout(c.N, c.nDim, c.nnz, c.bytes_per_nnz);
  EXPECT_EQ(choice.layout, c.layout);
  EXPECT_EQ(choice.fallback, c.fallback);
}

// The 1 is widened before the shift, because shifting a 32-bit value by 32 is undefined.
constexpr std::uint64_t two_to_32 = std::uint64_t{1} << 32;

// Sizes far beyond what a test could allocate: the decision is made before any allocation.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LayoutChoice,
    ::testing::Values(
        layout_case{"SparseSmaller", 2, 3, 3, 12, svmlight_layout::sparse, false},
        layout_case{"FullSmaller", 1, 2, 2, 12, svmlight_layout::full, false},
        layout_case{"EqualGivesSparse", 2, 3, 4, 12, svmlight_layout::sparse, false},
        layout_case{"WideIndicesOfMatlab", 2, 3, 4, 16, svmlight_layout::full, false},
        layout_case{"NoExamples", 0, 0, 0, 12, svmlight_layout::sparse, false},
        layout_case{"FullAtItsLimit", two_to_32 - 1, 1, two_to_32 - 1, 12, svmlight_layout::full, false},
        layout_case{"FullBeyondItsLimit", two_to_32 / 2, 2, two_to_32 - 1, 12, svmlight_layout::sparse, true},
        layout_case{"BothBeyond", two_to_32 / 2, 2, two_to_32, 12, svmlight_layout::too_large, false},
        layout_case{"SparseBeyondFullFarBeyond", 1 << 20, 1 << 14, two_to_32 * 2, 12, svmlight_layout::too_large,
                    false},
        layout_case{"TooManyExamples", two_to_32, 1, 0, 12, svmlight_layout::too_many_examples, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
