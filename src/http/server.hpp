#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/router.hpp"

namespace corvane::http {

struct ServerOptions {
  // Worker threads, each with its own io_context; 0 means one per hardware
  // thread.
  unsigned workers = 0;
};

// For tests only: called on a connection's task with the bytes received and
// not yet consumed, after each read while a request head is awaited. A hook
// that throws stands for a fault in the server's own reading, outside any
// handler.
using ReadHook = std::function<void(std::string_view received)>;

// The HTTP/1.0 and 1.1 server: the acceptor runs on the thread that calls
// serve(), each accepted connection is served by one coroutine on the next
// worker in turn, one request after another, with no time limits.
class Server {
 public:
  // engine must outlive the server and stay unchanged while it serves.
  explicit Server(const Engine& engine, ServerOptions options = {}, ReadHook afterRead = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on addr (":8080", "127.0.0.1:0", "[::1]:0").
  base::Error listen(std::string_view addr);
  // The listening socket's address, once listen() has succeeded.
  asio::ip::tcp::endpoint localEndpoint() const;

  // Accepts connections until a failure to accept that is not temporary,
  // which it returns, or until stop(), which makes it return no error.
  // Temporary failures are logged and retried after a growing pause.
  base::Error serve();

  // Ends serve() from any thread; connections being served go on until the
  // server is destroyed.
  void stop();

 private:
  struct Worker;
  asio::io_context& nextWorker();

  const Engine& engine_;
  const ReadHook afterRead_;  // outlives every connection's task
  asio::io_context acceptCtx_;
  std::unique_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t next_ = 0;
  std::atomic<bool> stopping_ = false;
};

// The pause after a temporary failure to accept: 5 ms after a success, then
// twice the last pause, at most 1 s.
base::Duration acceptRetryDelay(base::Duration last);
// "http: Accept error: <err>; retrying in <delay>", the process-log notice.
std::string acceptRetryNotice(const base::Error& err, base::Duration delay);

// Listens on addr and serves engine until serving fails; returns only with
// the failure (to listen, or to accept).
base::Error listenAndServe(std::string_view addr, const Engine& engine);

}  // namespace corvane::http
