/*
 * Parses "--name value" word pairs into a map and answers lookups by name, with a fallback, a
 * required check or a number check. Every malformed input throws std::invalid_argument, which main
 * turns into the usage text.
 */
#include "options.hpp"

#include <stdexcept>

namespace corvane::bench {

Options::Options(const std::vector<std::string>& words) {
  for (std::size_t i = 0; i < words.size(); i += 2) {
    if (!words[i].starts_with("--")) throw std::invalid_argument("unexpected word " + words[i]);
    if (i + 1 >= words.size()) throw std::invalid_argument(words[i] + " needs a value");
    // A repeated name keeps its last value.
    values_[words[i].substr(2)] = words[i + 1];
  }
}

std::string Options::text(const std::string& name, const std::string& fallback) const {
  const auto found = values_.find(name);
  return found == values_.end() ? fallback : found->second;
}

std::string Options::required(const std::string& name) const {
  const auto found = values_.find(name);
  if (found == values_.end()) throw std::invalid_argument("--" + name + " is required");
  return found->second;
}

std::uint64_t Options::number(const std::string& name, std::uint64_t fallback) const {
  const auto found = values_.find(name);
  if (found == values_.end()) return fallback;
  std::size_t used = 0;
  const std::uint64_t value = std::stoull(found->second, &used);
  // Rejects trailing text: "10k" parses as 10 with used 2 rather than 3, so it throws.
  if (used != found->second.size()) {
    throw std::invalid_argument("--" + name + " wants a number, got " + found->second);
  }
  return value;
}

HostPort HostPort::parse(const std::string& text) {
  // Splitting at the last colon lets "::1:5900" give host "::1" and port "5900"; a missing colon
  // or an empty port throws.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) {
    throw std::invalid_argument("want host:port, got " + text);
  }
  return {text.substr(0, colon), text.substr(colon + 1)};
}

}  // namespace corvane::bench
