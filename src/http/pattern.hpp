#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"

// Route patterns and the paths matched against them, and the texts of the
// trailing-slash redirect. Plain functions on text, apart from the router's
// coroutines, so that the fuzz build (clang, without Asio) can take them.
namespace corvane::http {

// A named segment of the matched route and its value from the decoded path.
struct Param {
  std::string name;
  std::string value;
};

// A route pattern: literal segments and named ones (":name"), as in
// "/wendle/:server/:port/:hash".
class Pattern {
 public:
  // Throws std::invalid_argument for a pattern that does not begin with "/"
  // or has a ":" segment without a name: routes are fixed at start-up.
  explicit Pattern(std::string_view text);

  // The named segments' values when path matches. Every named segment but
  // the last may be empty; the last one must be non-empty.
  std::optional<std::vector<Param>> match(std::string_view path) const;

  // Whether path is a matching path, or a path that matches the pattern up
  // to one of its named segments, followed by one "/".
  bool matchesWithTrailingSlash(std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the name of a named segment
    bool named = false;
  };
  bool segmentMatches(const Segment& s, std::string_view part) const;
  std::vector<Segment> segments_;
};

// The trailing-slash redirect's target: the decoded path without its final
// "/", escaped again for a path, normalised, then the query as received.
std::string redirectTarget(const Request& request);

// The Location header's form of a target: bytes of 0x80 and above as "%xx".
std::string locationText(std::string_view target);

// The HTML body of a 301 answer to target.
std::string redirectBody(std::string_view target);

// Path normalisation: runs of "/" become one, "." segments go, ".." removes
// the segment before it; a rooted path stays rooted.
std::string cleanPath(std::string_view path);

}  // namespace corvane::http
