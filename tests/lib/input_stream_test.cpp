#include "input_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "compressed.h"
#include "fifo_writer.h"
#include "temp_dir.h"

namespace {

struct format_case {
  const char* suffix;
  std::string (*compress)(const std::string&);
  std::string padding;  // what the format allows between two concatenated streams
};

std::string as_is(const std::string& text) { return text; }

const std::vector<format_case> formats = {
    {".txt", as_is, ""}, {".gz", gzip_of, ""}, {".xz", xz_of, std::string(4, '\0')}, {".bz2", bzip2_of, ""}};

// Every line of the stream, each with its newline if it had one; a failure ends the list with "!".
std::vector<std::string> lines_of(input_stream& in) {
  std::vector<std::string> lines;
  input_stream::status st;
  while ((st = in.next_line()) == input_stream::status::line) {
    EXPECT_EQ(in.line()[in.length()], '\0');
    lines.emplace_back(in.line(), in.length());
  }
  if (st == input_stream::status::failed) lines.emplace_back("!");
  return lines;
}

// Lines longer than a read chunk and than the first line buffer, an empty line, a carriage return,
// a NUL inside a line, and a last line without its newline.
std::vector<std::string> sample_lines() {
  return {"+1 1:0.5 3:1\n", std::string(3'000'000, '7') + "\n", "\n", "-1 2:2\r\n",
          std::string("a\0b\n", 4), std::string(600'000, 'x') + " 1:1\n", "+1 4:1"};
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line;
  return text;
}

class InputStreamFormats : public testing::TestWithParam<format_case> {
 protected:
  std::string write(const std::string& text) { return dir.write(std::string("in") + GetParam().suffix, GetParam().compress(text)); }
  temp_dir dir;
};

TEST_P(InputStreamFormats, GivesEveryLineWholeAndAgainAfterRestart) {
  const std::vector<std::string> expected = sample_lines();
  input_stream in;
  ASSERT_TRUE(in.open(write(joined(expected)).c_str()));
  EXPECT_TRUE(in.can_restart());
  EXPECT_EQ(lines_of(in), expected);
  EXPECT_EQ(in.next_line(), input_stream::status::end);  // and stays at the end
  ASSERT_TRUE(in.restart());
  EXPECT_EQ(lines_of(in), expected);
  EXPECT_EQ(in.error(), input_stream::fault::none);
}

TEST_P(InputStreamFormats, ConcatenatedStreamsAreOneInput) {
  input_stream in;
  const std::string path = dir.write(std::string("in") + GetParam().suffix,
                                     GetParam().compress("1 1:1\n2 2:") + GetParam().padding +
                                         GetParam().compress("2\n3 3:3\n"));
  ASSERT_TRUE(in.open(path.c_str()));
  EXPECT_EQ(lines_of(in), (std::vector<std::string>{"1 1:1\n", "2 2:2\n", "3 3:3\n"}));
}

// An empty file is no gzip, xz or bzip2 data (see the faults); the compressed form of no text is.
TEST_P(InputStreamFormats, EmptyTextHasNoLine) {
  input_stream in;
  ASSERT_TRUE(in.open(write("").c_str()));
  EXPECT_EQ(in.next_line(), input_stream::status::end);
  EXPECT_EQ(in.error(), input_stream::fault::none);
}

INSTANTIATE_TEST_SUITE_P(formats, InputStreamFormats, testing::ValuesIn(formats),
                         [](const auto& info) { return std::string(info.param.suffix + 1); });

// ---- Faults -------------------------------------------------------------------------------------

struct fault_case {
  const char* name;
  const char* file_name;
  std::string contents;
  input_stream::fault fault;
  const char* text;
  std::size_t good_lines = 0;  // lines handed out before the fault, when known
  // A cut file gives a prefix of the text; damaged data may decode to garbage before the check
  // that catches it, at the end of a block or stream.
  bool prefix_intact = true;
};

std::string many_lines() {
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "+1 " + std::to_string(i + 1) + ":0.25\n";
  return text;
}

std::string cut(std::string data, std::size_t keep) { return data.substr(0, keep); }

std::string flipped(std::string data) {
  for (std::size_t i = data.size() / 3; i < data.size() / 3 + 16; ++i) data[i] = static_cast<char>(data[i] ^ 0x55);
  return data;
}

TEST(InputStreamFaults, AreToldApartFromTheEndOfTheInput) {
  const std::string text = many_lines();
  const std::string gz = gzip_of(text);
  const std::vector<fault_case> cases = {
      {"plain_text_named_gz", "a.gz", text, input_stream::fault::not_format, "not gzip data", 0},
      {"plain_text_named_xz", "a.xz", text, input_stream::fault::not_format, "not xz data", 0},
      {"gzip_named_bz2", "a.bz2", gz, input_stream::fault::not_format, "not bzip2 data", 0},
      {"empty_gz", "a.gz", "", input_stream::fault::not_format, "not gzip data", 0},
      {"gz_of_one_byte", "a.gz", cut(gz, 1), input_stream::fault::truncated,
       "truncated gzip data (the file ends before the data do)", 0},
      {"gz_cut_in_half", "a.gz", cut(gz, gz.size() / 2), input_stream::fault::truncated,
       "truncated gzip data (the file ends before the data do)", 0},
      {"gz_without_its_checksum", "a.gz", cut(gz, gz.size() - 4), input_stream::fault::truncated,
       "truncated gzip data (the file ends before the data do)", 0},
      {"xz_cut", "a.xz", cut(xz_of(text), 200), input_stream::fault::truncated,
       "truncated xz data (the file ends before the data do)", 0},
      {"bz2_cut", "a.bz2", cut(bzip2_of(text), 200), input_stream::fault::truncated,
       "truncated bzip2 data (the file ends before the data do)", 0},
      {"gz_damaged", "a.gz", flipped(gz), input_stream::fault::corrupt, "corrupt gzip data", 0, false},
      {"xz_damaged", "a.xz", flipped(xz_of(text)), input_stream::fault::corrupt, "corrupt xz data", 0, false},
      {"bz2_damaged", "a.bz2", flipped(bzip2_of(text)), input_stream::fault::corrupt, "corrupt bzip2 data", 0, false},
      {"gz_then_text", "a.gz", gzip_of("+1 1:0.25\n") + "trailing text\n", input_stream::fault::corrupt,
       "corrupt gzip data", 1},
  };
  temp_dir dir;
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.name);
    input_stream in;
    ASSERT_TRUE(in.open(dir.write(c.file_name, c.contents).c_str()));
    std::vector<std::string> lines = lines_of(in);
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines.back(), "!");
    // A cut file gives the first lines of the text, each whole, never a piece or an invented line.
    lines.pop_back();
    const std::string given = joined(lines);
    if (c.prefix_intact) {
      EXPECT_EQ(given, text.substr(0, given.size()));
      EXPECT_TRUE(given.empty() || given.back() == '\n');
    }
    if (c.good_lines > 0) {
      EXPECT_EQ(lines.size(), c.good_lines);
    }
    EXPECT_EQ(in.error(), c.fault);
    EXPECT_STREQ(in.error_text(), c.text);
    EXPECT_EQ(in.next_line(), input_stream::status::failed);  // a fault stays
  }
}

TEST(InputStreamFaults, MissingFileCannotBeOpened) {
  temp_dir dir;
  input_stream in;
  EXPECT_FALSE(in.open(dir.file("missing.gz").c_str()));
  EXPECT_EQ(in.error(), input_stream::fault::cannot_open);
  EXPECT_STREQ(in.error_text(), "No such file or directory");
  EXPECT_EQ(in.next_line(), input_stream::status::failed);
  EXPECT_FALSE(in.can_restart());
}

// ---- Inputs that can be read only once ----------------------------------------------------------

// A line is handed out once it is whole, not once a buffer is full: a reader answering each line of
// a pipe (veskpredict fed line by line) gets every one while the writer waits for it.
TEST(InputStreamPipes, LinesComeAsSoonAsTheyAreWhole) {
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.suffix);
    temp_dir dir;
    const std::string path = dir.file(std::string("pipe") + f.suffix);
    const bool plain = f.compress == as_is;
    // Compressed data arrive a byte at a time at first, then whole; plain lines one by one.
    const std::string data = f.compress("1 1:1\n2 2:2\n3 3:3\n");
    const std::vector<std::string> pieces =
        plain ? std::vector<std::string>{"1 1:1\n", "2 2:2\n", "3 3:3\n"}
              : std::vector<std::string>{data.substr(0, 1), data.substr(1, 1), data.substr(2)};
    std::atomic<int> seen{0};
    const fifo_writer writer(path, pieces, plain ? &seen : nullptr);
    input_stream in;
    ASSERT_TRUE(in.open(path.c_str()));
    for (const char* expected : {"1 1:1\n", "2 2:2\n", "3 3:3\n"}) {
      ASSERT_EQ(in.next_line(), input_stream::status::line);
      EXPECT_EQ(std::string(in.line(), in.length()), expected);
      ++seen;
    }
    EXPECT_EQ(in.next_line(), input_stream::status::end);
  }
}

TEST(InputStreamPipes, KeptInMemoryTheyCanBeReadAgain) {
  const std::vector<std::string> expected = sample_lines();
  for (const format_case& f : formats) {
    SCOPED_TRACE(f.suffix);
    temp_dir dir;
    const std::string path = dir.file(std::string("pipe") + f.suffix);
    const fifo_writer writer(path, f.compress(joined(expected)));
    input_stream in;
    ASSERT_TRUE(in.open(path.c_str(), true));
    EXPECT_TRUE(in.can_restart());
    // A restart in the middle gives what was kept, then goes on with the pipe.
    ASSERT_EQ(in.next_line(), input_stream::status::line);
    ASSERT_TRUE(in.restart());
    EXPECT_EQ(lines_of(in), expected);
    ASSERT_TRUE(in.restart());
    EXPECT_EQ(lines_of(in), expected);
  }
}

TEST(InputStreamPipes, NotKeptTheyCannotRestart) {
  temp_dir dir;
  const std::string path = dir.file("pipe");
  const fifo_writer writer(path, "1 1:1\n2 2:2\n");
  input_stream in;
  ASSERT_TRUE(in.open(path.c_str()));
  EXPECT_FALSE(in.can_restart());
  EXPECT_EQ(lines_of(in), (std::vector<std::string>{"1 1:1\n", "2 2:2\n"}));
  EXPECT_FALSE(in.restart());
  EXPECT_EQ(in.error(), input_stream::fault::cannot_reread);
}

// ---- Names and signatures -----------------------------------------------------------------------

TEST(InputStreamNames, FormatComesFromTheEndingOnly) {
  EXPECT_EQ(input_format_of("a.gz"), input_format::gzip);
  EXPECT_EQ(input_format_of("dir.gz/a"), input_format::plain);
  EXPECT_EQ(input_format_of("a.xz"), input_format::xz);
  EXPECT_EQ(input_format_of("a.bz2"), input_format::bzip2);
  EXPECT_EQ(input_format_of(".gz"), input_format::plain);  // a hidden file, no name before the ending
  EXPECT_EQ(input_format_of("a.GZ"), input_format::plain);
  EXPECT_EQ(input_format_of("-"), input_format::plain);
}

TEST(InputStreamNames, PlainDataThatLooksCompressedIsRecognised) {
  const std::vector<std::pair<std::string, const char*>> cases = {
      {gzip_of("1 1:1\n"), "gzip"},  // named without its ending
      {xz_of("1 1:1\n"), "xz"},
      {bzip2_of("1 1:1\n"), "bzip2"},
      {std::string("\x28\xb5\x2f\xfd", 4) + "rest\n", "zstd"},
      {"1 1:1\n", nullptr},
      {"", nullptr},
  };
  temp_dir dir;
  for (const auto& [contents, name] : cases) {
    input_stream in;
    ASSERT_TRUE(in.open(dir.write("train.txt", contents).c_str()));
    EXPECT_EQ(in.compressed_signature(), nullptr);  // nothing read yet
    lines_of(in);
    if (contents.starts_with("\x1f\x8b")) {
      EXPECT_STREQ(in.compressed_hint(), "the file holds gzip data; give it a name ending in .gz");
    }
    if (contents.starts_with("\x28\xb5")) {
      EXPECT_STREQ(in.compressed_hint(), "the file holds zstd data, a format not read here; decompress it first");
    }
    if (name == nullptr) {
      EXPECT_EQ(in.compressed_signature(), nullptr);
      EXPECT_EQ(in.compressed_hint(), nullptr);
    } else {
      EXPECT_STREQ(in.compressed_signature(), name);
    }
  }
}

}  // namespace
