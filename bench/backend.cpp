/*
 * Runs a TCP server that handles every accepted connection the same way, picked once from the
 * options. runBackend builds a Behaviour, binds and listens, prints the bound port, then spawns
 * acceptLoop. acceptLoop spawns one detached serve coroutine per connection, and serve hands the
 * socket to flood, sink or echo. The single Behaviour is shared read-only by every connection; it
 * lives in runBackend until every thread has left run(). Serving stops only when SIGINT or SIGTERM
 * stops the io_context.
 */
#include "backend.hpp"

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

namespace corvane::bench {

namespace {

using asio::awaitable;
using asio::use_awaitable;
using asio::ip::tcp;

// Size of the flood pattern block and of sink's read buffer: 262144 bytes.
constexpr std::size_t kBlock = 256 * 1024;

struct Behaviour {
  std::string mode;
  std::uint64_t bytes = 0;
  std::string greeting;
  std::string block;  // what flood writes, over and over
};

// Reads and drops until the peer ends, so closing never meets unread bytes
// (which would turn the close into a reset).
awaitable<void> drain(tcp::socket& socket) {
  std::vector<char> scrap(16 * 1024);
  // The loop has no exit of its own: it ends when a read throws at end of stream or on a reset,
  // and serve swallows that exception.
  for (;;) co_await socket.async_read_some(asio::buffer(scrap), use_awaitable);
}

awaitable<void> flood(tcp::socket& socket, const Behaviour& behaviour) {
  for (std::uint64_t left = behaviour.bytes; left > 0;) {
    // Writes whole blocks and then a short last piece: --bytes 614400 gives writes of 262144,
    // 262144 and 90112 bytes. With --bytes 0 nothing is written and the half-close comes at once.
    const std::size_t n = left < behaviour.block.size() ? left : behaviour.block.size();
    co_await asio::async_write(socket, asio::buffer(behaviour.block.data(), n), use_awaitable);
    left -= n;
  }
  // The half-close tells the peer the data is complete, while the read side stays open for drain.
  socket.shutdown(tcp::socket::shutdown_send);
  co_await drain(socket);
}

awaitable<void> sink(tcp::socket& socket, const Behaviour& behaviour) {
  std::vector<char> buffer(kBlock);
  // Counts bytes as they arrive, so it may read past --bytes if one read carries more; with
  // --bytes 0 it answers at once.
  for (std::uint64_t got = 0; got < behaviour.bytes;) {
    got += co_await socket.async_read_some(asio::buffer(buffer), use_awaitable);
  }
  // This one-byte answer is what the up viewer waits for before it stops its clock.
  co_await asio::async_write(socket, asio::buffer("k", 1), use_awaitable);
  co_await drain(socket);
}

awaitable<void> echo(tcp::socket& socket, const Behaviour& behaviour) {
  if (!behaviour.greeting.empty()) {
    co_await asio::async_write(socket, asio::buffer(behaviour.greeting), use_awaitable);
  }
  std::vector<char> buffer(16 * 1024);
  // Each read is written back in full before the next read starts, so at most 16 KiB per
  // connection is in flight.
  for (;;) {
    const std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), use_awaitable);
    co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_awaitable);
  }
}

// Every way a connection ends (end of stream, reset) is its normal end here.
awaitable<void> serve(tcp::socket socket, const Behaviour& behaviour) {
  try {
    // Nagle is turned off so small echoes and the one-byte sink answer are sent without being held
    // back for coalescing.
    socket.set_option(tcp::no_delay(true));
    if (behaviour.mode == "flood") co_await flood(socket, behaviour);
    if (behaviour.mode == "sink") co_await sink(socket, behaviour);
    if (behaviour.mode == "echo") co_await echo(socket, behaviour);
  } catch (const std::exception&) {
  }
}

awaitable<void> acceptLoop(tcp::acceptor& acceptor, const Behaviour& behaviour) {
  for (;;) {
    auto [error, socket] =
        co_await acceptor.async_accept(asio::experimental::as_tuple(use_awaitable));
    if (error) {
      // Out of descriptors, or a connection reset while queued: pause a
      // moment rather than spin, then keep serving the rest.
      asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(10));
      co_await pause.async_wait(use_awaitable);
      continue;
    }
    // The socket moves into the new coroutine's frame, which owns it until serve returns. With
    // several threads, any of them may run it.
    asio::co_spawn(acceptor.get_executor(), serve(std::move(socket), behaviour), asio::detached);
  }
}

Behaviour behaviourFrom(const Options& options) {
  Behaviour behaviour;
  behaviour.mode = options.required("mode");
  if (behaviour.mode != "flood" && behaviour.mode != "sink" && behaviour.mode != "echo") {
    throw std::invalid_argument("--mode is flood, sink or echo, not " + behaviour.mode);
  }
  behaviour.bytes = options.number("bytes", 0);
  const std::string rfb = "RFB 003.008\n";
  // The greeting cycles through the 12-character text, so --greeting 15 yields those 12 characters
  // followed by "RFB".
  for (std::uint64_t i = 0; i < options.number("greeting", 0); ++i) {
    behaviour.greeting.push_back(rfb[i % rfb.size()]);
  }
  behaviour.block.resize(kBlock);
  // The block is filled once here and is then only read, by every flood connection at the same
  // time.
  for (std::size_t i = 0; i < kBlock; ++i) behaviour.block[i] = static_cast<char>(i % 251);
  return behaviour;
}

}  // namespace

int runBackend(const Options& options) {
  const Behaviour behaviour = behaviourFrom(options);
  // Port 0 in the default lets the system choose a port; the port printed below is the one
  // actually bound.
  const HostPort listen = HostPort::parse(options.text("listen", "127.0.0.1:0"));
  const auto threads = static_cast<int>(options.number("threads", 1));

  // The argument is only a concurrency hint; the thread count comes from the loop below.
  asio::io_context context(threads);
  tcp::acceptor acceptor(context);
  const tcp::endpoint endpoint(asio::ip::make_address(listen.host),
                               static_cast<unsigned short>(std::stoul(listen.port)));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen(tcp::socket::max_listen_connections);
  std::cout << "listening " << acceptor.local_endpoint().port() << std::endl;

  asio::signal_set stop(context, SIGINT, SIGTERM);
  // Stopping the context makes every run() return, after which the workers are joined and the
  // function returns 0.
  stop.async_wait([&](const asio::error_code&, int) { context.stop(); });
  asio::co_spawn(context, acceptLoop(acceptor, behaviour), asio::detached);

  std::vector<std::thread> workers;
  // The calling thread runs the context too, so --threads N adds N - 1 extra threads.
  for (int i = 1; i < threads; ++i) workers.emplace_back([&] { context.run(); });
  context.run();
  for (auto& worker : workers) worker.join();
  return 0;
}

}  // namespace corvane::bench
