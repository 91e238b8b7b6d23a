#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <asio/awaitable.hpp>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "net/tcp_conn.hpp"
#include "skerrit/skerrit.hpp"
#include "websocket/conn.hpp"

namespace wendle {

namespace base = corvane::base;
namespace net = corvane::net;
namespace websocket = corvane::websocket;

// The dial limit when the one given is zero or negative.
inline constexpr base::Duration defaultDialTimeout = std::chrono::seconds(5);
// Idle time before the first keep-alive probe and the interval between
// probes on every connection to a VNC server.
inline constexpr base::Duration keepAlivePeriod = std::chrono::seconds(30);

// The relay's one copier, shared by both directions of every relay. It is
// made during static initialisation, before main runs, and never replaced.
// Nothing else's static initialisation may use it: its order relative to
// other translation units is unspecified.
// bcopy is this copier object, not the C library's bcopy(3).
extern const std::shared_ptr<skerrit::Skerrit> bcopy;

// One bridged pair: the viewer's WebSocket connection and the TCP connection
// to its VNC server. Both fields are set by NewPeer and never change, so the
// serving task and the copy task share a peer without a lock. Everything a
// peer does runs on the executor that its two connections belong to.
struct peer {
  std::shared_ptr<websocket::Conn> source;
  std::shared_ptr<net::TcpConn> target;

  // Copies the viewer's stream to the VNC server until it ends. No error at
  // the viewer's end of stream; otherwise
  // "copy source(<origin>) => target(<vnc address>) failed: <cause>".
  asio::awaitable<base::Error> ReadSource();
  // Copies the VNC server's stream to the viewer, one binary frame per chunk
  // read, until it ends. No error at the VNC server's end of stream;
  // otherwise "copy target(<vnc address>) => source(<origin>) failed: <cause>".
  asio::awaitable<base::Error> ReadTarget();
  // Closes the WebSocket (close frame of status 1000, then the socket) and
  // then the TCP connection. Errors of closing are ignored. A direction still
  // running then fails with the closed-connection text.
  asio::awaitable<void> Close();
};

struct NewPeerResult {
  std::shared_ptr<wendle::peer> peer;  // present exactly when err is not
  base::Error err;
};

// Dials addr ("host:port") within dialTimeout (defaultDialTimeout when zero
// or negative), switches keep-alive on with a 30-second period and pairs the
// connection with ws. Fails with "websocket connection is nil",
// "addr is empty", or "cannot connect to vnc backend",
// "enable vnc backend connection keepalive failed" or
// "set vnc backend connection keepalive period failed" wrapping the cause; a
// connection it dialled is closed again before it fails. ws is only stored.
asio::awaitable<NewPeerResult> NewPeer(std::shared_ptr<websocket::Conn> ws, std::string addr,
                                       base::Duration dialTimeout);

}  // namespace wendle
