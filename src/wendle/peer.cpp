/*
 * Builds one bridged peer and moves bytes through it. NewPeer checks its inputs, dials the VNC
 * server within a bounded time, switches keep-alive on and pairs the TCP connection with the
 * viewer's WebSocket. Every failure after the dial closes that connection first. ReadSource and
 * ReadTarget each drive one direction through the shared bcopy copier, which takes the destination
 * first, and wrap a copy error with both remote addresses.
 */
#include "wendle/peer.hpp"

#include <utility>

#include "base/format.hpp"

namespace wendle {

const std::shared_ptr<skerrit::Skerrit> bcopy = skerrit::New();

asio::awaitable<NewPeerResult> NewPeer(std::shared_ptr<websocket::Conn> ws, std::string addr,
                                       base::Duration dialTimeout) {
  if (!ws) co_return NewPeerResult{nullptr, base::Error("websocket connection is nil")};
  if (addr.empty()) co_return NewPeerResult{nullptr, base::Error("addr is empty")};
  // A zero or negative limit falls back to the default: 0 or -1s gives 5s, while 2s stays 2s.
  const base::Duration limit =
      dialTimeout > base::Duration::zero() ? dialTimeout : defaultDialTimeout;

  net::DialResult dialled = co_await net::dial(addr, limit);
  if (dialled.err) {
    co_return NewPeerResult{nullptr, base::Error("cannot connect to vnc backend", dialled.err)};
  }
  std::shared_ptr<net::TcpConn> conn = std::move(dialled.conn);
  // Closing before returning keeps the failed setup from leaking the dialled socket. The close's
  // own error is dropped, so the keep-alive cause is the one reported.
  if (base::Error err = conn->setKeepAlive(true)) {
    (void)conn->close();
    co_return NewPeerResult{nullptr,
                            base::Error("enable vnc backend connection keepalive failed", err)};
  }
  if (base::Error err = conn->setKeepAlivePeriod(keepAlivePeriod)) {
    (void)conn->close();
    co_return NewPeerResult{nullptr,
                            base::Error("set vnc backend connection keepalive period failed", err)};
  }
  co_return NewPeerResult{std::make_shared<peer>(peer{std::move(ws), std::move(conn)}), {}};
}

asio::awaitable<base::Error> peer::ReadSource() {
  // The TCP connection reads from the WebSocket itself (its read-from), so
  // this direction takes no pooled buffer.
  skerrit::CopyResult copied = co_await bcopy->Copy(*target, *source);
  if (!copied.err) co_return base::Error{};
  co_return base::Error(base::sprintf("copy source(%v) => target(%v) failed", source->remoteAddr(),
                                      target->remoteAddr()),
                        copied.err);
}

asio::awaitable<base::Error> peer::ReadTarget() {
  // Neither end can move the stream itself in this direction: the copier
  // lends a pooled buffer, and each chunk read becomes one frame.
  skerrit::CopyResult copied = co_await bcopy->Copy(*source, *target);
  if (!copied.err) co_return base::Error{};
  co_return base::Error(base::sprintf("copy target(%v) => source(%v) failed", target->remoteAddr(),
                                      source->remoteAddr()),
                        copied.err);
}

// The WebSocket close is awaited because it writes a close frame. The viewer therefore gets that
// frame before the VNC connection is dropped.
asio::awaitable<void> peer::Close() {
  (void)co_await source->close();
  (void)target->close();
}

}  // namespace wendle
