// The compressed forms of a text, made with the libraries that the programs read them with.
#pragma once

#include <string>

std::string gzip_of(const std::string& text);
std::string xz_of(const std::string& text);
std::string bzip2_of(const std::string& text);
