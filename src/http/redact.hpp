#pragma once

#include <string>
#include <string_view>

// A link's hash is a credential that never expires, and whatever a request
// path or query holds reaches logs that many people can read. Every output
// line that shows a request's path, query or target shows it through these.
namespace corvane::http {

// `path` with every "/"-separated segment that reads as 32 hexadecimal digits
// of either case, once percent-decoded, written as "*". The whole segment
// gives way, escapes and all; every other byte stays as it was. A segment
// whose decoded text holds such digits between escaped "/" counts as well,
// since the router splits the decoded path there. Escaped and decoded paths
// are both given: decoding a decoded path once more can hide a segment that
// no route would take for a hash, never show one.
std::string redactedPath(std::string_view path);

// The same for a raw query: every key and every value, split at "&", ";"
// and "=", and every "/"-separated piece of them.
std::string redactedQuery(std::string_view query);

// A request target as received: the part before the first "?" as a path,
// the rest as a query.
std::string redactedTarget(std::string_view target);

}  // namespace corvane::http
