#pragma once

#include <netdb.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"

// Host-name lookups for the dialler. The system's resolver (getaddrinfo) is
// blocking, so lookups run on a pool of threads shared by every event loop of
// the process, each lookup on a thread of its own: a name whose name server
// does not answer holds up no other lookup. The pool grows with demand up to
// a cap and its idle threads end after a while.
namespace corvane::net {

struct HostAddresses {
  std::vector<asio::ip::tcp::endpoint> endpoints;  // in the system's order
  base::Error err;  // "lookup <host>: no such host", "lookup <host>: i/o timeout", ...
};

// The addresses of host as the system is configured (hosts file, name
// servers, the order of the name services), each with port. Completes on the
// calling coroutine's executor, at the latest once deadline has passed; a
// lookup still running then finishes in the background and is dropped. host
// must hold no NUL byte: the system's resolver would read only up to it.
asio::awaitable<HostAddresses> lookupHost(std::string host, std::uint16_t port,
                                          std::chrono::steady_clock::time_point deadline);

// For tests only: the function the pool calls instead of ::getaddrinfo. It
// must fail or hand back a list that ::freeaddrinfo releases. Returns the
// function used before.
using AddrInfoFunction = int (*)(const char* node, const char* service, const addrinfo* hints,
                                 addrinfo** res);
AddrInfoFunction replaceAddrInfoFunction(AddrInfoFunction fn);

// For tests only: lookups handed to the pool that it has not yet finished
// with (their state is released before they stop counting).
std::size_t lookupsInFlight();

}  // namespace corvane::net
