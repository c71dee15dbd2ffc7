// printf's text of a format and its arguments as a string, for messages built before they are
// handed on (the library's fault texts, the Python module's exceptions).
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>

namespace vesk {

template <typename... T>
std::string formatted(const char* format, T... values) {
  const int length = std::snprintf(nullptr, 0, format, values...);
  std::string text(static_cast<std::size_t>(std::max(length, 0)), '\0');
  std::snprintf(text.data(), text.size() + 1, format, values...);
  return text;
}

}  // namespace vesk
