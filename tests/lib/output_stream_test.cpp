#include "output_stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "input_stream.h"
#include "temp_dir.h"

namespace {

const char* const endings[] = {".txt", ".gz", ".xz", ".bz2"};

// The text input_stream reads from `path`, or "!" and the fault's text.
std::string read_back(const std::string& path) {
  input_stream in;
  if (!in.open(path.c_str())) return std::string("!") + in.error_text();
  std::string text;
  input_stream::status st;
  while ((st = in.next_line()) == input_stream::status::line) text.append(in.line(), in.length());
  return st == input_stream::status::failed ? std::string("!") + in.error_text() : text;
}

// Empty, one short line, and many lines written in pieces of every size from one byte up to several
// encoder chunks (64 KB), so that the encoders fill and drain their buffer in every way.
TEST(OutputStream, EveryFormatReadsBackAsWritten) {
  std::string many;
  for (int i = 0; many.size() < 600'000; ++i) many += "+1 " + std::to_string(i) + ":" + std::to_string(i * 0.37) + "\n";
  const std::string texts[] = {"", "-1 2:0.5\n", many};
  temp_dir dir;
  for (const char* ending : endings) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::string(ending) + ", " + std::to_string(text.size()) + " bytes");
      const std::string path = dir.file(std::string("out") + ending);
      output_stream out;
      ASSERT_TRUE(out.open(path.c_str()));
      std::size_t at = 0;
      for (std::size_t piece = 1; at < text.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece, text.size() - at);
        ASSERT_TRUE(out.write(text.data() + at, n));
        at += n;
      }
      ASSERT_TRUE(out.close()) << out.error_text();
      EXPECT_EQ(read_back(path), text);
    }
  }
}

// A full disk is found by the write that meets it, by the flush or by the close: never success. A
// link to /dev/full gives the compressed formats their name's ending.
TEST(OutputStream, AFullDiskIsAFailure) {
  temp_dir dir;
  const std::string line(1000, 'x');
  for (const char* ending : endings) {
    SCOPED_TRACE(ending);
    const std::string path = dir.file(std::string("full") + ending);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    output_stream out;
    ASSERT_TRUE(out.open(path.c_str()));
    bool written = true;
    for (int i = 0; i < 200 && written; ++i) written = out.write(line.data(), line.size());
    EXPECT_FALSE(written && out.close());
    EXPECT_STREQ(out.error_text(), "No space left on device");
    EXPECT_EQ(out.system_error(), ENOSPC);
  }
}

TEST(OutputStream, AFileThatCannotBeCreatedIsNamedByItsError) {
  temp_dir dir;
  output_stream out;
  EXPECT_FALSE(out.open(dir.file("missing/out.txt.gz").c_str()));
  EXPECT_EQ(out.system_error(), ENOENT);
  EXPECT_FALSE(out.write("x", 1));
  EXPECT_FALSE(out.close());
}

}  // namespace
