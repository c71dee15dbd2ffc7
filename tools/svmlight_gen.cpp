// svmlight_gen: writes synthetic SVM^light example files, deterministically from a seed.
//
//   svmlight_gen [--seed S] [--examples N] [--features D] [--nnz K] [--classes k] [--noise p]
//                [--dense] [--zipf s] [--test-examples M --test-file F] TRAIN_FILE
//
// The labels come from planted linear rules: one random weight vector (binary, k = 2, labels +1/-1
// by the sign of the score) or k of them (labels 1..k, the class of largest score); a fraction p of
// the labels is then replaced by another label. A sparse example holds on average K distinct
// features (between 1 and 2K-1, at most D) drawn from a Zipf-like popularity of exponent s over the
// D features (the popular ones are scattered over the index range); --dense writes all D features.
// Values are multiples of 1/10000 in [-1, 1] without zeros, printed in the shortest form that reads
// back as the same double. Indices ascend strictly within a line; every line ends with "\n". The
// optional test file holds M further examples of the same rules. The same options and seed give the
// same bytes; the training file does not depend on whether a test file is written.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vesk_version.h"

namespace {

constexpr const char* usage_text =
    "svmlight_gen: writes a synthetic SVM^light example file (and optionally a test file)\n"
    "   usage: svmlight_gen [options] TRAIN_FILE\n"
    "\n"
    "Options:\n"
    "   --seed S           seed of the generator (default 1)\n"
    "   --examples N       number of training examples (default 1000)\n"
    "   --features D       number of features, indices 1..D (default 100)\n"
    "   --nnz K            mean number of non-zero features of a sparse example, 1 <= K <= D (default 10)\n"
    "   --dense            write all D features of every example (--nnz and --zipf are unused)\n"
    "   --zipf s           exponent of the feature popularity, s >= 0; 0 is uniform (default 1.1)\n"
    "   --classes k        2: binary labels +1/-1; k > 2: labels 1..k (default 2)\n"
    "   --noise p          fraction of labels replaced by another label, 0 <= p <= 1 (default 0.05)\n"
    "   --test-examples M  number of examples of the test file (default 0)\n"
    "   --test-file F      the test file, written from the same rules with different examples\n"
    "   --help             print this text\n"
    "   --version          print the version\n"
    "\n"
    "Example:\n"
    "   svmlight_gen --seed 7 --examples 100000 --features 50000 --nnz 40 --test-examples 20000 "
    "--test-file test.txt train.txt\n";

struct gen_options {
  std::uint64_t seed = 1;
  std::uint64_t examples = 1000;
  std::uint64_t features = 100;
  std::uint64_t nnz = 10;
  std::uint64_t classes = 2;
  double noise = 0.05;
  double zipf = 1.1;
  bool dense = false;
  std::uint64_t test_examples = 0;
  std::string test_file;
  std::string train_file;
};

// xoshiro256** seeded through splitmix64: fast, and the same stream on every machine.
class random_stream {
 public:
  random_stream(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t x = seed ^ (0x9E3779B97F4A7C15ULL * (stream + 1));
    for (auto& s : state_) s = splitmix(x);
  }
  std::uint64_t next() {
    const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
    const std::uint64_t t = state_[1] << 17;
    state_[2] ^= state_[0];
    state_[3] ^= state_[1];
    state_[1] ^= state_[2];
    state_[0] ^= state_[3];
    state_[2] ^= t;
    state_[3] = rotl(state_[3], 45);
    return result;
  }
  // Uniform in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uniform in [0, n), n < 2^32.
  std::uint32_t below(std::uint64_t n) { return static_cast<std::uint32_t>(((next() >> 32) * n) >> 32); }

 private:
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t splitmix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t state_[4];
};

// Streams of the generator: the rules, the training examples and the test examples never share one.
enum : std::uint64_t { rules_stream = 0, train_stream = 1, test_stream = 2 };

// Walker's alias table: draws a feature (0-based) by its popularity in O(1).
class feature_sampler {
 public:
  feature_sampler(std::uint32_t count, double exponent, random_stream& rng)
      : threshold_(count), alias_(count), feature_(count) {
    std::vector<double> weight(count);
    double total = 0.0;
    for (std::uint32_t r = 0; r < count; ++r) total += weight[r] = std::pow(r + 1.0, -exponent);
    std::vector<std::uint32_t> small, large;
    for (std::uint32_t r = 0; r < count; ++r) {
      weight[r] *= count / total;
      (weight[r] < 1.0 ? small : large).push_back(r);
    }
    while (!small.empty() && !large.empty()) {
      const std::uint32_t s = small.back(), l = large.back();
      small.pop_back();
      threshold_[s] = weight[s];
      alias_[s] = l;
      weight[l] -= 1.0 - weight[s];
      if (weight[l] < 1.0) {
        large.pop_back();
        small.push_back(l);
      }
    }
    for (auto r : small) threshold_[r] = 1.0, alias_[r] = r;
    for (auto r : large) threshold_[r] = 1.0, alias_[r] = r;
    // Popularity rank -> feature: a random permutation, so that popular features are spread out.
    for (std::uint32_t r = 0; r < count; ++r) feature_[r] = r;
    for (std::uint32_t r = count; r > 1; --r) std::swap(feature_[r - 1], feature_[rng.below(r)]);
  }
  std::uint32_t draw(random_stream& rng) const {
    const std::uint32_t r = rng.below(threshold_.size());
    return feature_[rng.uniform() < threshold_[r] ? r : alias_[r]];
  }

 private:
  std::vector<double> threshold_;
  std::vector<std::uint32_t> alias_;
  std::vector<std::uint32_t> feature_;
};

// Output through one large buffer; every failure of the stream is kept and reported at the end.
class buffered_file {
 public:
  explicit buffered_file(const std::string& path) : file_(std::fopen(path.c_str(), "w")), buffer_(capacity) {}
  ~buffered_file() {
    if (file_) std::fclose(file_);
  }
  bool is_open() const { return file_ != nullptr; }
  // Room for at least `bytes` more characters at `cursor()`.
  char* reserve(std::size_t bytes) {
    if (used_ + bytes > capacity) flush();
    return buffer_.data() + used_;
  }
  void commit(char* end) { used_ = static_cast<std::size_t>(end - buffer_.data()); }
  // Flushes and closes; false when any write or the close failed.
  bool close() {
    flush();
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok_ && closed;
  }

 private:
  static constexpr std::size_t capacity = std::size_t{8} << 20;
  void flush() {
    if (used_ && std::fwrite(buffer_.data(), 1, used_, file_) != used_) ok_ = false;
    used_ = 0;
  }
  std::FILE* file_;
  std::vector<char> buffer_;
  std::size_t used_ = 0;
  bool ok_ = true;
};

// Longest text of one feature: a 10-digit index, ':', "-0.0001" and a blank.
constexpr std::size_t max_feature_chars = 24;
constexpr double value_scale = 10000.0;
constexpr std::uint32_t value_steps = 10000;

class example_writer {
 public:
  example_writer(const gen_options& opt, random_stream& rules_rng)
      : opt_(opt), weights_(opt.features * rule_count(opt)), marks_(opt.features, 0) {
    for (auto& w : weights_) w = 2.0 * rules_rng.uniform() - 1.0;
    if (!opt.dense) sampler_.emplace(static_cast<std::uint32_t>(opt.features), opt.zipf, rules_rng);
    indices_.reserve(opt.dense ? 0 : std::min(opt.features, 2 * opt.nnz));
  }

  bool write(const std::string& path, std::uint64_t count, random_stream& rng) {
    buffered_file out(path);
    if (!out.is_open()) {
      std::perror(("svmlight_gen: cannot create " + path).c_str());
      return false;
    }
    for (std::uint64_t i = 0; i < count; ++i) write_example(out, rng);
    if (!out.close()) {
      std::perror(("svmlight_gen: write to " + path + " failed").c_str());
      return false;
    }
    return true;
  }

 private:
  static std::uint64_t rule_count(const gen_options& opt) { return opt.classes == 2 ? 1 : opt.classes; }

  void pick_features(random_stream& rng) {
    indices_.clear();
    if (opt_.dense) {
      for (std::uint32_t j = 0; j < opt_.features; ++j) indices_.push_back(j);
      return;
    }
    const std::uint64_t wanted = std::min<std::uint64_t>(1 + rng.below(2 * opt_.nnz - 1), opt_.features);
    ++stamp_;
    // Popularity draws with rejection of repeats; when the popular features are used up, the rest
    // comes from a scan so that a line close to the full dimension still ends.
    for (std::uint64_t tries = 0; indices_.size() < wanted && tries < 20 * wanted; ++tries) take(sampler_->draw(rng));
    for (std::uint32_t j = rng.below(opt_.features); indices_.size() < wanted; j = (j + 1) % opt_.features) take(j);
    std::sort(indices_.begin(), indices_.end());
  }
  void take(std::uint32_t j) {
    if (marks_[j] == stamp_) return;
    marks_[j] = stamp_;
    indices_.push_back(j);
  }

  void write_example(buffered_file& out, random_stream& rng) {
    pick_features(rng);
    values_.resize(indices_.size());
    for (auto& v : values_) {
      const std::uint32_t step = 1 + rng.below(value_steps);
      // A division, so that v is the double nearest to the decimal it is printed as.
      v = (rng.next() & 1 ? -1.0 : 1.0) * (step / value_scale);
    }
    const std::int64_t label = noisy(planted_label(), rng);

    char* p = out.reserve(24);
    if (opt_.classes == 2) *p++ = label > 0 ? '+' : '-', *p++ = '1';
    else p = std::to_chars(p, p + 20, label).ptr;
    out.commit(p);
    for (std::size_t f = 0; f < indices_.size(); ++f) {
      p = out.reserve(max_feature_chars);
      *p++ = ' ';
      p = std::to_chars(p, p + 11, indices_[f] + 1).ptr;
      *p++ = ':';
      p = std::to_chars(p, p + 12, values_[f], std::chars_format::fixed).ptr;
      out.commit(p);
    }
    p = out.reserve(1);
    *p++ = '\n';
    out.commit(p);
  }

  std::int64_t planted_label() const {
    const std::uint64_t rules = rule_count(opt_);
    std::int64_t best = 1;
    double best_score = -std::numeric_limits<double>::infinity();
    for (std::uint64_t c = 0; c < rules; ++c) {
      const double* w = &weights_[c * opt_.features];
      double score = 0.0;
      for (std::size_t f = 0; f < indices_.size(); ++f) score += w[indices_[f]] * values_[f];
      if (rules == 1) return score >= 0.0 ? 1 : -1;
      if (score > best_score) best_score = score, best = static_cast<std::int64_t>(c) + 1;
    }
    return best;
  }

  std::int64_t noisy(std::int64_t label, random_stream& rng) const {
    if (!(rng.uniform() < opt_.noise)) return label;
    if (opt_.classes == 2) return -label;
    // Another class, uniformly among the k - 1 others.
    const std::int64_t other = 1 + rng.below(opt_.classes - 1);
    return other >= label ? other + 1 : other;
  }

  const gen_options& opt_;
  std::vector<double> weights_;
  std::optional<feature_sampler> sampler_;
  std::vector<std::uint32_t> marks_;
  std::uint32_t stamp_ = 0;
  std::vector<std::uint32_t> indices_;
  std::vector<double> values_;
};

bool parse_count(const char* text, std::uint64_t min, std::uint64_t max, std::uint64_t* out) {
  const std::string_view s(text);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size() && *out >= min && *out <= max;
}

bool parse_real(const char* text, double min, double max, double* out) {
  char* end = nullptr;
  *out = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && *out >= min && *out <= max;
}

// Fills `opt` from the command line, or sets `help` or `version` when asked; prints the reason and
// returns false on a bad one.
bool parse_options(int argc, char** argv, gen_options& opt, bool& help, bool& version) {
  constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t max_index = std::numeric_limits<std::int32_t>::max();
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help") return help = true;
    if (arg == "--version") return version = true;
    if (arg == "--dense") {
      opt.dense = true;
      continue;
    }
    if (arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (!opt.train_file.empty()) {
        std::fprintf(stderr, "svmlight_gen: more than one training file given: %s\n", argv[i]);
        return false;
      }
      opt.train_file = argv[i];
      continue;
    }
    if (i + 1 == argc) {
      std::fprintf(stderr, "svmlight_gen: option %s needs a value\n", argv[i]);
      return false;
    }
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--seed") ok = parse_count(value, 0, max_u64, &opt.seed);
    else if (arg == "--examples") ok = parse_count(value, 0, max_u64, &opt.examples);
    else if (arg == "--features") ok = parse_count(value, 1, max_index, &opt.features);
    else if (arg == "--nnz") ok = parse_count(value, 1, max_index, &opt.nnz);
    else if (arg == "--classes") ok = parse_count(value, 2, 1'000'000, &opt.classes);
    else if (arg == "--noise") ok = parse_real(value, 0.0, 1.0, &opt.noise);
    else if (arg == "--zipf") ok = parse_real(value, 0.0, 100.0, &opt.zipf);
    else if (arg == "--test-examples") ok = parse_count(value, 0, max_u64, &opt.test_examples);
    else if (arg == "--test-file") opt.test_file = value;
    else {
      std::fprintf(stderr, "svmlight_gen: unknown option %s (see --help)\n", argv[i - 1]);
      return false;
    }
    if (!ok || (arg == "--test-file" && opt.test_file.empty())) {
      std::fprintf(stderr, "svmlight_gen: bad value of %s: %s (see --help)\n", argv[i - 1], value);
      return false;
    }
  }
  if (opt.train_file.empty()) {
    std::fprintf(stderr, "svmlight_gen: no training file given (see --help)\n");
    return false;
  }
  if (!opt.dense && opt.nnz > opt.features) {
    std::fprintf(stderr, "svmlight_gen: --nnz must not exceed --features\n");
    return false;
  }
  if ((opt.test_examples > 0) != !opt.test_file.empty()) {
    std::fprintf(stderr, "svmlight_gen: --test-examples and --test-file go together\n");
    return false;
  }
  if (opt.features * (opt.classes == 2 ? 1 : opt.classes) > (std::uint64_t{1} << 32)) {
    std::fprintf(stderr, "svmlight_gen: --features times --classes is too large\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  gen_options opt;
  bool help = false;
  bool version = false;
  if (!parse_options(argc, argv, opt, help, version)) return 2;
  if (help) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (version) {
    std::printf("svmlight_gen (vesk) %s\n", VESK_VERSION);
    return 0;
  }
  random_stream rules_rng(opt.seed, rules_stream);
  example_writer writer(opt, rules_rng);
  random_stream train_rng(opt.seed, train_stream);
  if (!writer.write(opt.train_file, opt.examples, train_rng)) return 1;
  if (!opt.test_file.empty()) {
    random_stream test_rng(opt.seed, test_stream);
    if (!writer.write(opt.test_file, opt.test_examples, test_rng)) return 1;
  }
  return 0;
}
