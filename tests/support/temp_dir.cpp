/*
 * Creates a uniquely named directory under the system's temporary directory and deletes the whole
 * tree on destruction. The methods that take a name build their path through file(), which only
 * joins strings, so a subfolder in a name must exist before a write.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

temp_dir::temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "vesk_test_XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory");
  root_ = pattern;
}

temp_dir::~temp_dir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::string temp_dir::file(const std::string& name) const { return root_ + "/" + name; }

std::string temp_dir::write(const std::string& name, const std::string& contents) const {
  const std::string path = file(name);
  std::ofstream out(path, std::ios::binary);
  out << contents;
  if (!out) throw std::runtime_error("cannot write " + path);
  return path;
}

std::string temp_dir::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool temp_dir::exists(const std::string& name) const { return std::filesystem::exists(file(name)); }
