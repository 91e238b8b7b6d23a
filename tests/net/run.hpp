#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include <gtest/gtest.h>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>

#include "net/errors.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net::testing {

// A test's event loop: runs one coroutine (and whatever it spawns) to
// completion. The time limit is only a safety net against a hang.
class Loop : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> result;
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      finished = true;
    });
    drive(finished);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }

  void run(asio::awaitable<void> task) {
    std::exception_ptr failure;
    bool finished = false;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      finished = true;
    });
    drive(finished);
    if (failure) std::rethrow_exception(failure);
  }

  // Whether anything is still waiting in the loop once the coroutines that
  // run() ran have finished.
  bool workLeft() {
    ctx_.restart();
    ctx_.poll();
    return !ctx_.stopped();
  }

  asio::io_context ctx_;

 private:
  void drive(const bool& finished) {
    ctx_.restart();
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!finished && ctx_.run_one_until(giveUp) > 0) {
    }
    if (!finished) {
      ctx_.stop();
      throw std::runtime_error("the test's coroutine did not finish");
    }
  }
};

// A TcpConn and the plain socket at the other end of its loopback connection.
struct ConnectedPair {
  std::shared_ptr<TcpConn> conn;
  asio::ip::tcp::socket peer;
  int connFd;  // the descriptor inside conn, for reading its socket options
};

inline asio::awaitable<ConnectedPair> connectedPair(
    asio::ip::address loopback = asio::ip::address_v4::loopback()) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acceptor(ex, asio::ip::tcp::endpoint(loopback, 0));
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket peer = co_await acceptor.async_accept(asio::use_awaitable);
  const int fd = client.native_handle();
  co_return ConnectedPair{std::make_shared<TcpConn>(std::move(client)), std::move(peer), fd};
}

// The descriptor of the socket whose two ends are conn's addresses; -1 when
// there is none. Lets a test read options of a socket that TcpConn keeps.
inline int descriptorOf(const TcpConn& conn) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    asio::ip::tcp::endpoint local, remote;
    socklen_t localLen = static_cast<socklen_t>(local.capacity());
    socklen_t remoteLen = static_cast<socklen_t>(remote.capacity());
    if (::getsockname(fd, local.data(), &localLen) != 0) continue;
    if (::getpeername(fd, remote.data(), &remoteLen) != 0) continue;
    if (local.data()->sa_family != AF_INET && local.data()->sa_family != AF_INET6) continue;
    local.resize(localLen);
    remote.resize(remoteLen);
    if (addressText(local) == conn.localAddr() && addressText(remote) == conn.remoteAddr()) {
      return fd;
    }
  }
  return -1;
}

inline int intOption(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// Open descriptors of this process.
inline int openDescriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++n;
  }
  return n;
}

}  // namespace corvane::net::testing
