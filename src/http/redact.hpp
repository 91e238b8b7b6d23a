#pragma once

#include <string>
#include <string_view>

// A link's hash is a credential that never expires, and whatever a request
// carries reaches logs that many people can read. Every output line that
// shows a request value (its method, path, query or target, a header that
// holds a URL, the WebSocket peer address) shows it through this.
namespace corvane::http {

// `text` with every run of 32 or more hexadecimal digits of either case
// written as "*", whatever stands beside it: "/x/<hash>zz" is shown as
// "/x/*zz", "/x#<hash>" as "/x#*". The "*" stands for the run alone, in
// place of the bytes of `text` that spell it, escapes included; every other
// byte stays as it was. So no separator counts: a hash in a path segment, a
// query key or value, a fragment or a method gives way alike, and runs that
// meet give one "*".
//
// A run counts in each of three readings of `text`: as it stands (what the
// line shows), percent-decoded once (how the router reads a path), and with
// every escape that decoding brings about decoded as well, as far as that
// goes ("%2561" reads "a"). Callers pass escaped and decoded values alike:
// decoding more than the router does can hide a run no route would take for
// a hash, never show one.
std::string redacted(std::string_view text);

}  // namespace corvane::http
