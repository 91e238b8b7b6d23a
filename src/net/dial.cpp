#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/awaitable.hpp"

#include "net/address.hpp"
#include "net/errors.hpp"
#include "net/lookup.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::net {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

using base::asTuple;

// A zero limit means no deadline; a negative one has passed already.
Clock::time_point deadlineAfter(base::Duration limit) {
  const Clock::time_point now = Clock::now();
  if (limit == base::Duration::zero()) return Clock::time_point::max();
  const auto step = std::chrono::duration_cast<Clock::duration>(limit);
  if (step > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + step;
}

bool passed(Clock::time_point deadline) {
  return Clock::now() >= deadline;
}

// Each remaining address gets an equal share of the time left, but at least
// two seconds, so that one address that swallows packets cannot use up the
// whole deadline while the others are never tried.
Clock::time_point attemptDeadline(Clock::time_point deadline, std::size_t remaining) {
  if (deadline == Clock::time_point::max()) return deadline;
  const Clock::time_point now = Clock::now();
  const Clock::duration left = deadline - now;
  constexpr Clock::duration kSaneMinimum = std::chrono::seconds(2);
  Clock::duration share = left / static_cast<Clock::duration::rep>(remaining);
  if (share < kSaneMinimum) share = std::min(left, kSaneMinimum);
  return now + share;
}

// One address to try and the text that names it in a failure.
struct Candidate {
  tcp::endpoint endpoint;
  std::string text;
};

struct Candidates {
  std::vector<Candidate> list;
  base::Error err;  // the address or lookup failure, before any attempt
};

// Splits and resolves addr into the addresses to try, in order.
asio::awaitable<Candidates> candidatesFor(std::string addr, Clock::time_point deadline) {
  HostPort parts = splitHostPort(addr);
  if (parts.err) co_return Candidates{{}, parts.err};
  PortNumber port = lookupPort(parts.port);
  if (port.err) co_return Candidates{{}, port.err};
  if (parts.host.empty()) {
    // No host: the local system, reached through the IPv4 unspecified
    // address; the failure texts name it ":<port>", with no address.
    tcp::endpoint local(asio::ip::address_v4::any(), port.port);
    co_return Candidates{{Candidate{local, ":" + std::to_string(port.port)}}, {}};
  }
  // The address parser and the resolver read C strings: a host with a NUL
  // would be read only up to it, and so name another host than its text.
  if (!isHostText(parts.host))
    co_return Candidates{{}, lookupError(parts.host, "", errNoSuchHost())};
  std::error_code ec;
  asio::ip::address literal = asio::ip::make_address(parts.host, ec);
  if (!ec) {
    tcp::endpoint ep(literal, port.port);
    co_return Candidates{{Candidate{ep, addressText(ep)}}, {}};
  }
  HostAddresses found = co_await lookupHost(parts.host, port.port, deadline);
  Candidates candidates{{}, std::move(found.err)};
  for (const tcp::endpoint& ep : found.endpoints) {
    candidates.list.push_back(Candidate{ep, addressText(ep)});
  }
  co_return candidates;
}

struct Attempt {
  std::optional<tcp::socket> socket;
  base::Error err;  // the cause: "connect: ...", "i/o timeout", ...
};

asio::awaitable<Attempt> connectOnce(tcp::endpoint ep, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  std::error_code ec;
  socket.open(ep.protocol(), ec);
  if (ec) co_return Attempt{std::nullopt, syscallError("socket", ec)};
  asio::steady_timer timer(ex, deadline);
  // Both operations have completed when the race returns: the loser was
  // cancelled and waited for, so nothing of this attempt stays pending.
  auto first = co_await (socket.async_connect(ep, asTuple) || timer.async_wait(asTuple));
  if (first.index() == 1) co_return Attempt{std::nullopt, errTimeout()};
  if (auto [connectEc] = std::get<0>(first); connectEc) {
    co_return Attempt{std::nullopt, syscallError("connect", connectEc)};
  }
  co_return Attempt{std::move(socket), {}};
}

std::shared_ptr<TcpConn> connectionOf(tcp::socket socket, const tcp::endpoint& remote) {
  // Failing to set either option leaves a working connection, so it is no
  // reason to fail the dial.
  std::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  return std::make_shared<TcpConn>(std::move(socket), remote);
}

}  // namespace

asio::awaitable<DialResult> dial(std::string addr, base::Duration limit) {
  const Clock::time_point deadline = deadlineAfter(limit);
  Candidates candidates = co_await candidatesFor(std::move(addr), deadline);
  if (candidates.err) co_return DialResult{nullptr, opError("dial", "", "", candidates.err)};

  base::Error last;
  for (std::size_t i = 0; i < candidates.list.size(); ++i) {
    const Candidate& candidate = candidates.list[i];
    // Checked before each attempt, so a deadline that has passed is reported
    // as such even when the connection would have been made at once.
    if (passed(deadline))
      co_return DialResult{nullptr, opError("dial", "", candidate.text, errTimeout())};
    Clock::time_point until = attemptDeadline(deadline, candidates.list.size() - i);
    Attempt attempt = co_await connectOnce(candidate.endpoint, until);
    if (attempt.socket)
      co_return DialResult{connectionOf(std::move(*attempt.socket), candidate.endpoint), {}};
    last = opError("dial", "", candidate.text, attempt.err);
  }
  co_return DialResult{nullptr, last};
}

}  // namespace corvane::net
