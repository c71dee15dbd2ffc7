// Helpers of the loader tests: the first entries of an array, repeated example lines, and a file
// that changes between the passes of a loader.
#pragma once

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vesk_platform.h"

template <typename T>
inline std::vector<T> first(const T* p, std::size_t n) {
  return {p, p + n};
}

inline std::vector<std::uint32_t> indices(const mwIndex* p, std::size_t n) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint32_t>(p[i]));
  return out;
}

// `lines` lines of one example each, "1 1:1".
inline std::string repeated_lines(int lines) {
  std::string s;
  for (int i = 0; i < lines; ++i) s += "1 1:1\n";
  return s;
}

// Serves `versions` through a named pipe, one per opening by the reader, so that a loader reading
// the file twice sees it change between its passes. Each version is written only after the reader
// has closed the previous one, and held open until the reader has opened it (so that the reader
// cannot see the end of one version before it starts on it); the writer gives up when the reader
// stops coming.
class changing_file {
 public:
  changing_file(const std::string& path, std::vector<std::string> versions) : path_(path) {
    struct stat st {};
    if (mkfifo(path.c_str(), 0600) != 0 || stat(path.c_str(), &st) != 0) throw std::runtime_error("mkfifo failed");
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    writer_ = std::thread([this, versions = std::move(versions)] {
      for (const std::string& text : versions)
        if (!serve(text)) return;
    });
  }
  ~changing_file() { writer_.join(); }
  changing_file(const changing_file&) = delete;
  changing_file& operator=(const changing_file&) = delete;

 private:
  // Whether a descriptor of this process other than `except` is open on the pipe.
  bool reader_has_it_open(int except) const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::atoi(entry.path().filename().c_str());
      struct stat st {};
      if (fd != except && fstat(fd, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) return true;
    }
    return false;
  }

  template <typename Condition>
  static bool wait_for(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  bool serve(const std::string& text) const {
    if (!wait_for([this] { return !reader_has_it_open(-1); })) return false;
    int fd = -1;
    // Opening for writing without blocking fails until the reader is opening the pipe.
    if (!wait_for([&] { return (fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; })) return false;
    fcntl(fd, F_SETFL, 0);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // The reader has opened it once it holds a descriptor or has taken some of the text.
    const bool opened = wait_for([&] {
      int unread = 0;
      return reader_has_it_open(fd) || (ioctl(fd, FIONREAD, &unread) == 0 && unread < static_cast<int>(text.size()));
    });
    close(fd);
    return written && opened;
  }

  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::thread writer_;
};
