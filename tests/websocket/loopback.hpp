#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "net/tcp_conn.hpp"

namespace corvane::websocket::testing {

// A connected TCP pair over 127.0.0.1. The server end is a TcpConn whose
// coroutines run on a worker thread of its own; the viewer end is a plain
// blocking descriptor that the test thread drives with raw bytes.
class Loopback {
 public:
  // Safety net for every wait; no test relies on it to pass.
  static constexpr std::chrono::seconds kPatience{30};
  // The socket buffer size towards the viewer, on both ends.
  static constexpr int kSocketBuffer = 64 * 1024;

  Loopback();
  ~Loopback();
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  const std::shared_ptr<net::TcpConn>& server() const { return server_; }
  asio::io_context& io() { return io_; }

  // Starts fn() (returning an awaitable) on the worker; the future gives its
  // result. The function object lives as long as the coroutine.
  template <class F>
  auto spawn(F fn) {
    return asio::co_spawn(io_, std::move(fn), asio::use_future);
  }
  // spawn() and wait for the result.
  template <class F>
  auto run(F fn) {
    auto future = spawn(std::move(fn));
    if (future.wait_for(kPatience) != std::future_status::ready) {
      throw std::runtime_error("server task did not finish");
    }
    return future.get();
  }

  void viewerSend(std::string_view bytes);
  // Exactly n bytes, or fewer when the stream ends first.
  std::string viewerRead(std::size_t n);
  // Until the server's end closes (or resets) the connection.
  std::string viewerReadAll();
  void viewerShutdownSend();
  // Closes the viewer's end with a reset instead of an orderly end.
  void viewerReset();

  // A loopback send may return before its bytes are queued at the other
  // end. These wait, from the test thread, until the server's end holds n
  // unread bytes, or until the viewer's end of the stream (orderly or a
  // reset) has arrived there behind everything sent before it.
  void serverAwaitBytes(std::size_t n);
  void serverAwaitViewerEnd();

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread worker_;
  asio::io_context viewerIo_;
  asio::ip::tcp::socket viewer_;
  std::shared_ptr<net::TcpConn> server_;
  int serverFd_ = -1;  // the descriptor inside server_, only polled
};

}  // namespace corvane::websocket::testing
