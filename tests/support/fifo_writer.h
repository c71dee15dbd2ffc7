// A named pipe that a thread fills for one reader, for the tests of inputs that can be read only once.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

// A named pipe that a thread fills once a reader opens it: the pieces in order, piece i once the
// reader has seen i lines (when `lines_seen` is given) or after a pause, so that the reader meets the
// pipe's data a few bytes at a time.
class fifo_writer {
 public:
  fifo_writer(const std::string& path, std::vector<std::string> pieces, const std::atomic<int>* lines_seen = nullptr)
      : path_(path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
    writer_ = std::thread([this, pieces = std::move(pieces), lines_seen] {
      const int fd = ::open(path_.c_str(), O_WRONLY);
      for (std::size_t i = 0; fd >= 0 && i < pieces.size(); ++i) {
        if (lines_seen != nullptr && !wait_until(*lines_seen, static_cast<int>(i))) break;
        if (lines_seen == nullptr && i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!write_all(fd, pieces[i])) break;
      }
      if (fd >= 0) ::close(fd);
    });
  }
  fifo_writer(const std::string& path, const std::string& contents)
      : fifo_writer(path, std::vector<std::string>{contents}) {}
  ~fifo_writer() { writer_.join(); }
  fifo_writer(const fifo_writer&) = delete;
  fifo_writer& operator=(const fifo_writer&) = delete;

 private:
  static bool write_all(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Gives up after a while, so that a reader that waits for more than it was given fails the test
  // rather than hanging it.
  static bool wait_until(const std::atomic<int>& seen, int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen.load() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  std::string path_;
  std::thread writer_;
};
