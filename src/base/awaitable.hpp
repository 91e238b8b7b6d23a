#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace corvane::base {

// Completion token for a coroutine that takes an operation's error code as
// part of its result instead of as an exception: failures are ordinary here
// (a refused connection, a closed socket, a cancelled timer).
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace corvane::base
