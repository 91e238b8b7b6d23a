/*
 * Each Error shares one immutable node holding its message and cause, so copies are cheap and keep
 * identity; an Error with no node answers with static empty values.
 */
#include "base/error.hpp"

namespace corvane::base {

struct Error::Node {
  std::string message;
  Error cause;
};

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(cause)})) {}

const std::string& Error::message() const noexcept {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

const Error& Error::cause() const noexcept {
  static const Error none;
  return node_ ? node_->cause : none;
}

std::string Error::text() const {
  std::string out;
  // Walks the cause chain until a no-error link, putting ": " only between messages.
  for (const Error* e = this; *e; e = &e->cause()) {
    if (e != this) out += ": ";
    out += e->message();
  }
  return out;
}

const Error& eof() {
  static const Error value("EOF");
  return value;
}

}  // namespace corvane::base
