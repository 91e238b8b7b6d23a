#pragma once

#include <memory>
#include <string>

namespace corvane::base {

// An error value: a message and, when it wraps another error, a cause.
// A default-constructed Error means "no error". Errors have identity: copies
// share one node, so a distinguished value such as eof() is recognised by
// identity, never by its text.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, Error cause = {});

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // The message alone, without the cause; empty for "no error".
  const std::string& message() const noexcept;
  // The wrapped error; "no error" when there is none.
  const Error& cause() const noexcept;
  // message, ": " and the cause's text, recursively.
  std::string text() const;

  // Identity: true only for copies of the very same error value.
  bool is(const Error& other) const noexcept { return node_ == other.node_; }

 private:
  struct Node;
  std::shared_ptr<const Node> node_;
};

// The end of stream. A read reports it when the stream ended normally. An
// error that wraps it is an ordinary error, not the end of stream.
const Error& eof();

}  // namespace corvane::base
