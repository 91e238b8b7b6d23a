#pragma once

#include <cctype>
#include <string_view>

namespace corvane::testsupport {

// The length of the process log's "YYYY/MM/DD hh:mm:ss " prefix when the text
// starts with one, else 0.
inline std::size_t logStampLength(std::string_view line) {
  constexpr std::string_view shape = "0000/00/00 00:00:00 ";
  if (line.size() < shape.size()) return 0;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == '0' ? !digit : line[i] != shape[i]) return 0;
  }
  return shape.size();
}

}  // namespace corvane::testsupport
