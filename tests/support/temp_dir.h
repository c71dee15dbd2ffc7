// A fresh directory for one test, removed with everything in it when the test ends.
#pragma once

#include <string>

class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::string& path() const { return root_; }
  // Path of `name` inside the directory.
  std::string file(const std::string& name) const;
  // Writes `contents` to `name` (bytes as given) and returns its path.
  std::string write(const std::string& name, const std::string& contents) const;
  // The whole contents of `name`; empty when it does not exist.
  std::string read(const std::string& name) const;
  bool exists(const std::string& name) const;

 private:
  std::string root_;
};
