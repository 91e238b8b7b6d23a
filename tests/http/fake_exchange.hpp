#pragma once

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "http/context.hpp"

namespace corvane::http::testing {

// Stands in for the server's side of a request: records what was written
// and whether the connection was taken over.
class FakeExchange final : public Exchange {
 public:
  struct Written {
    int status;
    std::vector<Header> headers;
    std::string body;
  };

  asio::awaitable<base::Error> writeResponse(int status, std::span<const Header> headers,
                                             std::string_view body) override {
    writes.push_back(Written{status, {headers.begin(), headers.end()}, std::string(body)});
    co_return base::Error();
  }
  Hijacked hijack() override {
    ++hijacks;
    return Hijacked{nullptr, "buffered"};
  }

  std::vector<Written> writes;
  int hijacks = 0;
};

// Runs a coroutine to its end on a private io_context; rethrows its failure.
template <class Awaitable>
void runToEnd(Awaitable awaitable) {
  asio::io_context ctx;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(awaitable), [&](std::exception_ptr e) { failure = e; });
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace corvane::http::testing
