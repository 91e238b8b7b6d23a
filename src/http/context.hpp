#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/pattern.hpp"
#include "http/request.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::http {

class Context;

// Filters and handlers are coroutines on the connection's worker. A filter
// runs the rest of the chain with `co_await ctx.next()`; a handler that does
// not call it lets the chain go on by itself once it returns.
using Handler = std::function<asio::awaitable<void>(Context&)>;

// A connection taken over from the HTTP layer: the socket and the bytes the
// client had already sent behind the request head.
struct Hijacked {
  std::shared_ptr<net::TcpConn> conn;
  std::string buffered;
};

// What a context needs from the connection that carries its request; the
// server implements it, tests may stand in for it.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // Writes one whole response: head, framing headers and body.
  virtual asio::awaitable<base::Error> writeResponse(int status, std::span<const Header> headers,
                                                     std::string_view body) = 0;
  // Hands over the connection; the exchange uses it no more.
  virtual Hijacked hijack() = 0;
};

// One request on its way through the filters and the handler.
class Context {
 public:
  Context(const Request& request, Exchange& exchange);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Request& request() const noexcept { return request_; }

  // The value of the route's named segment, "" when there is none.
  std::string_view param(std::string_view name) const noexcept;
  const std::vector<Param>& params() const noexcept { return params_; }

  // The status the response has or will get: 200 until something sets it.
  int status() const noexcept { return status_; }
  void setStatus(int status) noexcept { status_ = status; }

  // Whether the response head is out (a take-over counts as written).
  bool written() const noexcept { return written_; }
  bool hijacked() const noexcept { return hijacked_; }

  // Errors recorded for the request; the access log lists them.
  const std::vector<std::string>& errors() const noexcept { return errors_; }
  void addError(std::string text) { errors_.push_back(std::move(text)); }

  // Runs the rest of the chain.
  asio::awaitable<void> next();

  // Writes a whole response (a Content-Length is added) and records its
  // status. A second response is refused with an error.
  asio::awaitable<base::Error> write(int status, std::vector<Header> headers, std::string body);
  // Writes the head with the current status and an empty body.
  asio::awaitable<base::Error> writeHead();

  // Takes the connection over. Counts as a written head: the HTTP layer
  // writes nothing more on the connection and neither reads nor reuses it.
  // A second call returns an empty Hijacked.
  Hijacked hijack();

  // The path text the access log shows instead of the decoded path (the
  // query is still appended to it).
  void setLogPath(std::string path) { logPath_ = std::move(path); }
  const std::optional<std::string>& logPath() const noexcept { return logPath_; }

  // Set up by the engine before the chain runs.
  void setParams(std::vector<Param> params) { params_ = std::move(params); }
  void setChain(std::span<const Handler> filters, const Handler* last) noexcept;

 private:
  const Handler& handlerAt(std::size_t index) const;

  const Request& request_;
  Exchange& exchange_;
  std::vector<Param> params_;
  int status_ = 200;
  bool written_ = false;
  bool hijacked_ = false;
  std::vector<std::string> errors_;
  std::optional<std::string> logPath_;
  std::span<const Handler> filters_;
  const Handler* last_ = nullptr;
  std::size_t next_ = 0;  // the chain position the next call to next() runs
};

}  // namespace corvane::http
