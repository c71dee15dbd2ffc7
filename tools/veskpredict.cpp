// veskpredict: applies a linear rule read from a model file of veskbin (binary) or veskmc
// (multi-class) to every example of an SVM^light file, writes one prediction per example and, on
// request, reports the classification error against the labels of the file.
//
// The model is read by the library's model file reader, the example file streamed line by line
// through the line parser, and every example scored by the library's classification rule. Exit
// status: 0 after a complete run and after -h, 1 after every failure.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "classification_rule.h"
#include "input_stream.h"
#include "lib_svmlight_format.h"
#include "model_file.h"
#include "model_writer.h"
#include "trainer_options.h"
#include "vesk_platform.h"

namespace {

// ---- Messages ---------------------------------------------------------------------------------------

constexpr const char* msg_no_memory_idx = "Not enough memory to allocate feat_idx.\n";
constexpr const char* msg_no_memory_val = "Not enough memory to allocate feat_val.\n";
constexpr const char* msg_not_enough_args = "Not enough input arguments.\n\n";
constexpr const char* msg_unknown_arg = "Unknown input argument: %s\n";
constexpr const char* msg_no_value = "You have to specify a value after argument -%c\n";
constexpr const char* msg_bad_value = "A value after the argument -%c must be either 0 or 1.\n";
constexpr const char* msg_no_string = "You have to specify a string after argument -o\n";
constexpr const char* msg_no_memory_matrix_w = "Not enough memory for matrix W.\n";
constexpr const char* msg_cannot_open_input = "Cannot open input file.\n";
constexpr const char* msg_cannot_open_output = "Cannot open output file %s.\n";
constexpr const char* msg_output_is_input = "Output file %s is the example file or the model file.\n";
constexpr const char* msg_both_standard_input = "The example file and the model file cannot both be standard input.\n";
constexpr const char* msg_no_memory_class_error = "Not enough memory for vector nClassError.\n";
constexpr const char* msg_no_memory_class = "Not enough memory for vector nClass.\n";
constexpr const char* msg_parse_error = "Parsing error on line %ld .\n";
constexpr const char* msg_defective_input = "Probably defective input file.\n";
constexpr const char* msg_write_failed = "Error: writing to %s failed: %s\n";
constexpr const char* msg_read_failed = "Error: reading %s failed: %s\n";
constexpr const char* msg_open_reason = "fopen error : %s\n";
// The line after an error of the example file, as the trainers' loaders write it: the file, the line,
// and how to mend it where the cause is clear.
constexpr const char* msg_file_fault = "Input file %s: %s.\n";
constexpr const char* msg_line_fault = "Input file %s, line %ld: %s.\n";
constexpr const char* msg_line = "Input file %s, line %ld.\n";
// Causes of a parse error beyond those that the loaders' hints name.
constexpr const char* hint_label_only = "the line holds only a label; write a space after it (an example without features)";
constexpr const char* hint_nul = "the line holds a NUL character; the file looks binary";
constexpr const char* hint_too_large = "a label or an index does not fit in 32 bits";
// Warnings after a complete run, about a file that parsed but may not mean what it says; each count
// is followed by its noun from plural().
constexpr const char* msg_beyond_model =
    "Warning: %ld %s with an index beyond the model's dimension %zu ignored.\n";
constexpr const char* msg_other_labels =
    "Warning: only the labels +1 and -1 are counted as errors; %ld %s.\n";

void print_usage() {
  std::printf(
      "VESKPREDICT: Predict labels by linear classification rule\n"
      "\n"
      "   usage: veskpredict [options] example_file model_file\n"
      "\n"
      "Arguments:\n"
      "         example_file    text file with testing examples stored in SVM^light format (.gz, .xz\n"
      "                         and .bz2 files are decompressed; - reads standard input)\n"
      "         model_file      text file which contains either the binary (two-class) linear rule\n"
      "                         f(x)=w'*x+w0 or the multi-class rule f(x)=W'*x, produced by veskbin\n"
      "                         and veskmc respectively\n"
      "Options:\n"
      "         -e              print the classification error and the per-class errors (default off);\n"
      "                         with a binary rule the classes are +1 and every other label, and only\n"
      "                         labels +1 and -1 count as errors; with a multi-class rule of M classes\n"
      "                         an example whose label is not in 1..M counts as an error of no class\n"
      "         -h, --help      this help\n"
      "         --version       the version of the program\n"
      "         -o filename     write the predictions to this file (default standard output; - writes\n"
      "                         them to standard output and everything else to standard error)\n"
      "         -t [0,1]        output type: 0 .. predicted labels\n"
      "                                      1 .. discriminant values (default 0)\n"
      "         -v [0,1]        verbosity (default 0)\n"
      "Examples:\n"
      "         Train a binary classifier with C=10 and a bias, silently:\n"
      "            veskbin -c 10 -b 1 -v 0 example_file model_file\n"
      "         Compute the testing error of the learned rule, predictions into a file:\n"
      "            veskpredict -e -o prediction_file test_file model_file\n");
}

// ---- Resources --------------------------------------------------------------------------------------

template <typename T>
using platform_array = vesk_platform::unique_array<T>;

// The feature arrays of the line parser, sized for the longest line so far and reused for every line.
class line_buffers {
 public:
  // Room for the features of a line of `length` characters; false, with the message printed, when
  // there is no memory for it.
  bool fit(std::size_t length) {
    const std::size_t needed = svmlight_format_feature_capacity(length);
    if (needed <= capacity_) return true;
    const std::size_t capacity = std::max(needed, 2 * capacity_);  // few reallocations as lines grow
    capacity_ = 0;
    feat_idx.reset(vesk_platform::calloc_array<std::int32_t>(capacity));
    if (!feat_idx) return std::fputs(msg_no_memory_idx, stderr), false;
    feat_val.reset(vesk_platform::calloc_array<double>(capacity));
    if (!feat_val) return std::fputs(msg_no_memory_val, stderr), false;
    capacity_ = capacity;
    return true;
  }
  platform_array<std::int32_t> feat_idx;
  platform_array<double> feat_val;

 private:
  std::size_t capacity_ = 0;
};

// ---- Command line -----------------------------------------------------------------------------------

struct settings {
  int verbosity = 0;
  int output_type = 0;
  bool print_error = false;
  bool to_file = false;
  std::string output_file;
  std::string example_file;
  std::string model_file;
};

constexpr int exit_done = 0;   // a complete run, and the usage text asked for with -h
constexpr int exit_error = 1;  // every failure, and the usage text printed for want of arguments
constexpr int go_on = -1;

// The value of -t or -v: strtol base 10, accepted only as 0 or 1 (a value beyond 32 bits is not
// wrapped into one of them).
bool read_switch(const char* text, int* out) {
  const long value = std::strtol(text, nullptr, 10);
  if (value != 0 && value != 1) return false;
  *out = static_cast<int>(value);
  return true;
}

// Fills `s` from argv; returns go_on, or the exit status after the usage text or an error.
int read_command_line(int argc, char** argv, settings& s) {
  if (argc < 2) {
    print_usage();
    return exit_error;
  }
  if (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help") {
    print_usage();
    return exit_done;
  }
  if (std::string_view(argv[1]) == "--version") {
    trainer_cli::print_version("veskpredict");
    return exit_done;
  }
  if (argc < 3) {
    std::fputs(msg_not_enough_args, stderr);
    return exit_error;
  }
  const int first_file = argc - 2;
  for (int i = 1; i < first_file; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") {
      print_usage();
      return exit_done;
    }
    if (arg == "--version") {
      trainer_cli::print_version("veskpredict");
      return exit_done;
    }
    if (arg.size() != 2 || arg[0] != '-') {
      std::fprintf(stderr, msg_unknown_arg, argv[i]);
      return exit_error;
    }
    const char option = arg[1];
    const bool has_value = i + 1 < first_file;
    switch (option) {
      case 'h':
        print_usage();
        return exit_done;
      case 'e':
        s.print_error = true;
        break;
      case 'o':
        if (!has_value) {
          std::fputs(msg_no_string, stderr);
          return exit_error;
        }
        s.output_file = argv[++i];
        s.to_file = true;
        break;
      case 't':
      case 'v':
        if (!has_value) {
          std::fprintf(stderr, msg_no_value, option);
          return exit_error;
        }
        if (!read_switch(argv[++i], option == 't' ? &s.output_type : &s.verbosity)) {
          std::fprintf(stderr, msg_bad_value, option);
          return exit_error;
        }
        break;
      default:
        std::fprintf(stderr, msg_unknown_arg, argv[i]);
        return exit_error;
    }
  }
  s.example_file = argv[first_file];
  s.model_file = argv[first_file + 1];
  // Standard input can be read once, by one of them.
  if (s.example_file == "-" && s.model_file == "-") {
    std::fputs(msg_both_standard_input, stderr);
    return exit_error;
  }
  // Predictions to standard output, and the messages and the report to standard error.
  if (s.to_file && trainer_cli::is_standard_output(s.output_file.c_str()) && !trainer_cli::keep_standard_output())
    return exit_error;
  return go_on;
}

void print_settings(const settings& s) {
  std::printf("Verbosity: %d\nOutput type: %d\nPrint error: %d\nExample file: %s\nModel file: %s\n", s.verbosity,
              s.output_type, s.print_error ? 1 : 0, s.example_file.c_str(), s.model_file.c_str());
  if (s.to_file) std::printf("Output file: %s\n", s.output_file.c_str());
  else std::printf("Output file: stdout\n");
}

// Opens a model or example file ("-" is standard input; .gz, .xz, .bz2 are decompressed); false with
// `msg_cannot_open` and the reason printed. `keep`: an input that cannot be read twice is kept in memory.
bool open_input(input_stream& in, const std::string& path, bool keep, const char* msg_cannot_open) {
  if (in.open(path.c_str(), keep)) return true;
  std::fputs(msg_cannot_open, stderr);
  std::fprintf(stderr, msg_open_reason, in.error_text());
  return false;
}

// ---- Model file -------------------------------------------------------------------------------------

// Reads the rule with the library's reader, reporting each pass as it goes; false with the message printed.
bool load_model(const settings& s, vesk::linear_model& m) {
  vesk::model_file_reader reader;
  const auto refused = [&] {
    std::fputs(vesk::model_fault_message(reader.status(), s.model_file.c_str()).c_str(), stderr);
    return false;
  };
  if (!reader.open(s.model_file.c_str())) return refused();
  if (s.verbosity) {
    std::printf("Analysing model file... ");
    std::fflush(stdout);
  }
  if (!reader.analyse()) return refused();
  if (s.verbosity) {
    std::printf("done.\nNumber of lines: %zu\nNumber of columns: %zu\n", reader.lines(), reader.columns());
    std::printf(reader.columns() == 1 ? "Model file contains binary classification rule.\nReading model file..."
                                      : "Model file contains multi-class classification rule.\nReading model file...");
  }
  if (!reader.read(m)) return refused();
  if (s.verbosity) std::printf("done.\n");
  return true;
}

// ---- Classification ---------------------------------------------------------------------------------

struct counters {
  long examples = 0;
  long errors = 0;
  long max_dim = 0;  // the largest last index of a line, compared as unsigned
  std::size_t beyond_model = 0;  // features whose index the rule has no weight for: trained on fewer features
  platform_array<long> nClass;
  platform_array<long> nClassError;
};

bool allocate_counters(std::size_t classes, counters& n) {
  n.nClassError.reset(vesk_platform::calloc_array<long>(classes));
  if (!n.nClassError) return std::fputs(msg_no_memory_class_error, stderr), false;
  n.nClass.reset(vesk_platform::calloc_array<long>(classes));
  if (!n.nClass) return std::fputs(msg_no_memory_class, stderr), false;
  return true;
}

void classify_binary(const vesk::linear_model& m, std::int32_t label, std::span<const std::int32_t> idx,
                     std::span<const double> val, int output_type, std::FILE* out, counters& n) {
  const double score = vesk::binary_score(m, idx, val, &n.beyond_model);
  // The error is judged on the printed label, so that a NaN score (printed -1) is an error of +1.
  const bool positive = vesk::binary_label(score) == 1;
  const std::size_t entry = label == 1 ? 0 : 1;
  ++n.nClass[entry];
  if ((label == 1 && !positive) || (label == -1 && positive)) {
    ++n.errors;
    ++n.nClassError[entry];
  }
  if (output_type == 0) std::fputs(positive ? "+1\n" : "-1\n", out);
  else std::fprintf(out, "%.20f\n", score);
}

// An example whose scores are all NaN or minus infinity keeps the class of the example before.
void classify_multiclass(const vesk::linear_model& m, std::int32_t label, std::span<const std::int32_t> idx,
                         std::span<const double> val, int output_type, std::FILE* out, std::span<double> scores,
                         std::int32_t& predicted, counters& n) {
  vesk::multiclass_scores(m, idx, val, scores, &n.beyond_model);
  if (output_type == 1)
    for (const double score : scores) std::fprintf(out, "%.20f ", score);
  predicted = vesk::best_class(scores, predicted);
  if (output_type == 0) std::fprintf(out, "%d", predicted);
  std::fputc('\n', out);
  // A label outside 1..M is an example and an error, but of no class.
  const bool known = label >= 1 && static_cast<std::size_t>(label) <= m.nY;
  if (known) ++n.nClass[label - 1];
  if (predicted != label) {
    ++n.errors;
    if (known) ++n.nClassError[label - 1];
  }
}

// Large reads and writes instead of the default 4 KiB ones. The C library only takes the size from a
// buffer that it is given; without memory for one the stream keeps its default buffer.
void use_large_buffer(std::FILE* f, platform_array<char>& buffer) {
  constexpr std::size_t stream_buffer_size = std::size_t{1} << 20;
  buffer.reset(vesk_platform::calloc_array<char>(stream_buffer_size));
  if (buffer) std::setvbuf(f, buffer.get(), _IOFBF, stream_buffer_size);
}

// The output stream: the -o file or standard output; closes the file and reports a failed write.
class output_stream {
 public:
  bool open(const settings& s) {
    name_ = s.to_file ? s.output_file : "stdout";
    if (!s.to_file) {
      file_ = stdout;
      return true;
    }
    const bool kept = trainer_cli::is_standard_output(s.output_file.c_str());
    file_ = kept ? fdopen(dup(trainer_cli::kept_standard_output()), "w") : std::fopen(s.output_file.c_str(), "w+");
    if (!file_) {
      std::fprintf(stderr, msg_cannot_open_output, s.output_file.c_str());
      std::fprintf(stderr, msg_open_reason, std::strerror(errno));
      return false;
    }
    use_large_buffer(file_, buffer_);
    return true;
  }
  std::FILE* get() const { return file_; }
  bool failed() const { return std::ferror(file_) != 0; }
  // Flushes (and closes a file); false, with the message printed, when any write failed.
  bool finish() {
    bool ok = !failed();
    if (file_ != stdout) ok = std::fclose(file_) == 0 && ok;
    else ok = std::fflush(file_) == 0 && ok;
    file_ = nullptr;
    if (!ok) std::fprintf(stderr, msg_write_failed, name_.c_str(), std::strerror(errno));
    return ok;
  }
  ~output_stream() {
    if (file_ && file_ != stdout) std::fclose(file_);
  }

 private:
  platform_array<char> buffer_;  // outlives the stream: the destructor body closes it first
  std::FILE* file_ = nullptr;
  std::string name_;
};

// True when `output` names an existing file that is also `example` or `model` ("-" standard input
// or output): writing it would destroy that input.
bool output_is_an_input(const settings& s) {
  if (!s.to_file) return false;
  for (const std::string* input : {&s.example_file, &s.model_file})
    if (trainer_cli::same_regular_file(s.output_file.c_str(), input->c_str())) return true;
  return false;
}

// What a complete run tells about the example file besides the predictions, counted while classifying.
struct input_notes {
  long other_labels = 0;  // binary rule: examples labelled neither +1 nor -1
};

void note_line(std::int32_t label, const vesk::linear_model& m, input_notes& notes) {
  if (m.binary() && label != 1 && label != -1) ++notes.other_labels;
}

const char* plural(long count, const char* one, const char* many) { return count == 1 ? one : many; }

void print_warnings(const settings& s, const vesk::linear_model& m, const counters& counted, const input_notes& notes) {
  if (const auto n = static_cast<long>(counted.beyond_model); n > 0)
    std::fprintf(stderr, msg_beyond_model, n, plural(n, "feature", "features"), m.nDim);
  if (const long n = notes.other_labels; s.print_error && m.binary() && n > 0)
    std::fprintf(stderr, msg_other_labels, n, plural(n, "example had another label", "examples had other labels"));
}

// Indices below 1 address no feature of the rule. A zero-based file (as scikit-learn writes by default)
// would be classified with every feature shifted by one, so it is refused, as the trainers refuse it.
bool has_index_below_1(std::span<const std::int32_t> idx) {
  return std::ranges::any_of(idx, [](std::int32_t index) { return index < 1; });
}

// Why the current line of `examples` was refused, as far as its bytes tell: data that look compressed,
// the causes that the loaders name too, then, for a line that does not parse (`reason` null) and has a
// newline: a NUL, no separator at all, or else (the parser's only other refusal) a label or index
// beyond 32 bits. Null when the text tells nothing more than `reason`.
const char* line_fault_hint(const input_stream& examples, const char* reason) {
  if (const char* hint = examples.compressed_hint()) return hint;
  const std::string_view line(examples.line(), examples.length());
  if (const char* hint = svmlight_format_line_hint(line.data(), line.size(), reason)) return hint;
  if (reason != nullptr) return nullptr;
  if (line.find('\0') != std::string_view::npos) return hint_nul;
  if (line.find_first_of(" \t") == std::string_view::npos) return hint_label_only;
  return hint_too_large;
}

// The trainers' report of a faulty line: the line number, the reason if any, the verdict, and the file
// and line with the hint.
void print_line_error(const settings& s, const input_stream& examples, long line_number, const char* reason) {
  std::fprintf(stderr, msg_parse_error, line_number);
  if (reason != nullptr) std::fputs(reason, stderr);
  std::fputs(msg_defective_input, stderr);
  if (const char* hint = line_fault_hint(examples, reason))
    std::fprintf(stderr, msg_line_fault, s.example_file.c_str(), line_number, hint);
  else
    std::fprintf(stderr, msg_line, s.example_file.c_str(), line_number);
}

// "40.000000%(2/5)"; a share of no examples is no number, and says so: "n/a (0/0)".
void print_share(long errors, long examples) {
  if (examples == 0) std::printf("n/a (%ld/%ld)", errors, examples);
  else std::printf("%f%%(%ld/%ld)", 100.0 * errors / examples, errors, examples);
}

void print_error_report(const vesk::linear_model& m, const counters& n) {
  std::printf("Classification error: ");
  print_share(n.errors, n.examples);
  std::printf("\nPer-class errors: ");
  if (m.binary()) {
    std::printf("+1: ");
    print_share(n.nClassError[0], n.nClass[0]);
    std::printf(" -1: ");
    print_share(n.nClassError[1], n.nClass[1]);
    std::printf("\n");
    return;
  }
  for (std::size_t c = 0; c < m.nY; ++c) {
    std::printf("%zu: ", c + 1);
    print_share(n.nClassError[c], n.nClass[c]);
    std::printf(" ");
  }
  std::printf("\n");
}

// Streams the example file through the rule; returns the exit status.
int classify(const settings& s, const vesk::linear_model& m, line_buffers& b) {
  input_stream examples;
  if (!open_input(examples, s.example_file, false, msg_cannot_open_input)) {
    std::fprintf(stderr, msg_file_fault, s.example_file.c_str(), examples.error_text());
    return exit_error;
  }
  if (output_is_an_input(s)) {
    std::fprintf(stderr, msg_output_is_input, s.output_file.c_str());
    return exit_error;
  }
  output_stream out;
  if (!out.open(s)) return exit_error;
  if (s.verbosity) std::printf(s.to_file ? "Classifying..." : "Outputs:\n");
  counters n;
  if (!allocate_counters(m.binary() ? 2 : m.nY, n)) return exit_error;
  platform_array<double> scores;
  if (!m.binary()) {
    scores.reset(vesk_platform::calloc_array<double>(m.nY));
    if (!scores) return std::fputs(msg_no_memory_matrix_w, stderr), exit_error;
  }

  input_notes notes;
  std::int32_t predicted = 1;
  std::int32_t label = 0;
  input_stream::status read = input_stream::status::end;
  while ((read = examples.next_line()) == input_stream::status::line) {
    ++n.examples;
    const std::string_view line(examples.line(), examples.length());
    if (!b.fit(line.size())) {
      out.finish();
      return exit_error;
    }
    const int count = svmlight_format_parse_line(line.data(), line.size(), &label, b.feat_idx.get(), b.feat_val.get());
    const std::span<const std::int32_t> idx(b.feat_idx.get(), static_cast<std::size_t>(std::max(count, 0)));
    const std::span<const double> val(b.feat_val.get(), idx.size());
    if (count < 0 || has_index_below_1(idx)) {
      // Damaged compressed data decode to wrong lines before the decoder finds the damage: name it.
      if (examples.rest_is_intact())
        print_line_error(s, examples, n.examples, count < 0 ? nullptr : svmlight_format_msg_index_below_1);
      else
        std::fprintf(stderr, msg_read_failed, s.example_file.c_str(), examples.error_text());
      out.finish();  // what was written stays
      return exit_error;
    }
    note_line(label, m, notes);
    if (count > 0) n.max_dim = std::max(n.max_dim, static_cast<long>(static_cast<std::uint32_t>(idx.back())));
    if (m.binary()) classify_binary(m, label, idx, val, s.output_type, out.get(), n);
    else classify_multiclass(m, label, idx, val, s.output_type, out.get(), {scores.get(), m.nY}, predicted, n);
    if (out.failed()) break;  // a full disk: stop at once, reported below
  }
  if (!out.finish()) return exit_error;
  if (read == input_stream::status::failed) {
    std::fprintf(stderr, msg_read_failed, s.example_file.c_str(), examples.error_text());
    return exit_error;
  }

  if (s.verbosity) {
    if (s.to_file) std::printf("done.\n");
    std::printf("Number of examples: %ld\nMaximal dimensionality: %ld\n", n.examples, n.max_dim);
  }
  if (s.print_error) print_error_report(m, n);
  print_warnings(s, m, n, notes);
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, msg_write_failed, "stdout", std::strerror(errno));
    return exit_error;
  }
  return exit_done;
}

}  // namespace

int main(int argc, char** argv) {
  line_buffers buffers;
  if (!buffers.fit(line_buffer_size)) return exit_error;
  settings s;
  if (const int status = read_command_line(argc, argv, s); status != go_on) return status;
  if (s.verbosity) print_settings(s);
  vesk::linear_model m;
  if (!load_model(s, m)) return exit_error;
  return classify(s, m, buffers);
}
