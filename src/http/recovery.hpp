#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/context.hpp"

// The recovery filter: a handler that ends with an exception is reported on
// standard error and answered with status 500 where that is still possible;
// the process goes on serving.
namespace corvane::http {

// An exception that carries a network failure, so that the recovery filter
// can tell a connection the client broke from a fault of the handler.
class NetworkError : public std::runtime_error {
 public:
  explicit NetworkError(base::Error err) : std::runtime_error(err.text()), err_(std::move(err)) {}
  const base::Error& error() const noexcept { return err_; }

 private:
  base::Error err_;
};

struct RecoveryOptions {
  // Receives each whole report; standard error (one write) when empty.
  std::function<void(std::string_view)> write;
};

Handler recovery(RecoveryOptions options = {});

// Whether the failure is a network failure whose system error text names a
// broken pipe or a connection reset by the peer.
bool isBrokenConnection(const std::exception_ptr& failure);

// The request head as the broken-connection report shows it: request line
// (with target in place of the received one), Host line, the other header
// lines ordered by name with an Authorization value shown as "*", and the
// closing empty line; CR LF line ends. The method, and the Referer and
// Origin values, show no link hash (http/redact.hpp); the target is given
// as it is to be shown.
std::string requestHeadText(const Request& request, std::string_view target);

// The target the report shows: the received one, or, when the handler set
// a log path to keep a credential out of the logs, that path with the query;
// either with its link hashes hidden (http/redact.hpp).
std::string reportedTarget(const Context& ctx);

// The calls in progress where this is called, one entry per call:
// "<module>:0 (0x<address>)\n\t<function>: ???\n". No source lines are read:
// the running binary carries no file and line information, so the module
// stands for the file and the line is 0, which no file has.
std::string callTrace();

}  // namespace corvane::http
