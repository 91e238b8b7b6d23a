#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/request.hpp"
#include "wendle/log.hpp"
#include "wendle/peer.hpp"

namespace wendle {

namespace http = corvane::http;

// Names the target of a relay from the upgrade request: the address text
// ("host:port") and no error, or an error when the request has no target.
// It is called from every serving task without a lock, so it must allow
// calls from several threads at once.
using TokenHandler = std::function<std::pair<std::string, base::Error>(const http::Request&)>;

// The settings New builds a record from.
struct Config {
  // Level bits (InfoFlag, DebugFlag); with neither set the record logs nothing.
  std::uint32_t LogLevel = 0;
  // Optional outside logger, not owned; null sends the log to standard error.
  // Logger is this field's name as well as its type's, so the type is qualified.
  wendle::Logger* Logger = nullptr;
  // Dial limit; zero or negative stands for defaultDialTimeout when dialling.
  base::Duration DialTimeout{0};
  // The resolver; New stores defaultTokenHandler here when it is empty.
  wendle::TokenHandler TokenHandler;
};

// Ignores the request and names port 5901 of the local system.
std::pair<std::string, base::Error> defaultTokenHandler(const http::Request& request);

// The relay's record for one target: what every relayed connection to it is
// served with, and the set of its live peers. Shared by reference between
// all relays to the target and held through a shared_ptr (New makes one), so
// that a copy task that outlives ServeWS can keep it alive. Everything but
// the set is fixed by New and read without a lock.
class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Relays one accepted WebSocket connection to the target that the resolver
  // names, on the calling coroutine's executor (which must be the one that
  // ws's socket belongs to). Copies the VNC server's bytes to the viewer on a
  // detached copy task and the viewer's bytes to the VNC server here, and
  // returns when the viewer's side has ended and both connections are
  // closed, or at once when resolving or dialling failed. Every outcome is a
  // log line; it reports nothing to the caller. An exception that ends the
  // relay is rethrown after the teardown has run.
  asio::awaitable<void> ServeWS(std::shared_ptr<websocket::Conn> ws);

 private:
  friend std::shared_ptr<Proxy> New(Config& conf);
  friend struct ProxyTestPeer;
  class PendingTeardown;

  Proxy(std::uint32_t level, std::shared_ptr<wendle::logger> log, base::Duration dialLimit,
        wendle::TokenHandler resolver);

  void addPeer(std::shared_ptr<peer> p);
  // Takes p out of the set under l and only then closes it, so a close that
  // waits behind a stalled frame write holds up no other relay to the target.
  asio::awaitable<void> deletePeer(std::shared_ptr<peer> p);

  // Starts the copy task and copies the viewer's stream here until it ends.
  asio::awaitable<void> relay(std::shared_ptr<peer> p);
  static asio::awaitable<void> copyToViewer(std::shared_ptr<Proxy> self, std::shared_ptr<peer> p);
  // Logs a copy's error unless it is the doing of our own close.
  void logCopyError(const base::Error& err) const;

  const std::uint32_t logLevel;  // kept as given; the logger has its own copy
  // logger is the levelled wendle::logger, which wraps the optional outside Logger*.
  const std::shared_ptr<wendle::logger> logger;
  const base::Duration dialTimeout;  // handed to NewPeer unchanged
  std::unordered_set<std::shared_ptr<peer>> peers;
  // l is the record's read-write lock over peers.
  std::shared_mutex l;  // guards peers; only the exclusive side is taken
  const wendle::TokenHandler tokenHandler;
};

// A new record from conf. When conf has no TokenHandler, defaultTokenHandler
// is stored into conf itself and used. No other default is applied.
std::shared_ptr<Proxy> New(Config& conf);

}  // namespace wendle
