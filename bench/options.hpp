#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace corvane::bench {

// "--name value" pairs after the subcommand words; every option takes a value.
class Options {
 public:
  // Throws std::invalid_argument on a dangling name or a word that is not
  // an option.
  Options(const std::vector<std::string>& words);

  std::string text(const std::string& name, const std::string& fallback) const;
  std::string required(const std::string& name) const;
  std::uint64_t number(const std::string& name, std::uint64_t fallback) const;
  bool has(const std::string& name) const { return values_.contains(name); }

 private:
  std::map<std::string, std::string> values_;
};

// "host:port" split at the last colon.
struct HostPort {
  std::string host;
  std::string port;

  static HostPort parse(const std::string& text);
  std::string text() const { return host + ":" + port; }
};

}  // namespace corvane::bench
