#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "http/request.hpp"
#include "net/tcp_conn.hpp"
#include "websocket/conn.hpp"

namespace corvane::websocket {

using ConnHandler = std::function<asio::awaitable<void>(std::shared_ptr<Conn>)>;

// Runs the opening handshake on a connection taken over from the HTTP layer.
// On acceptance flushes the 101 answer, calls handler with the new Conn, and
// after the handler returns closes the TCP connection (no frame of its own).
// On refusal writes the refusal and closes. Returns when all that is done.
// `buffered` holds the bytes the viewer sent behind the request. Every
// argument is taken by value: the coroutine keeps what it uses.
asio::awaitable<void> serveWebSocket(http::Request req, std::shared_ptr<net::TcpConn> tcp,
                                     std::string buffered, ConnHandler handler);

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the
// SHA-1 of the key followed by the protocol's fixed GUID.
std::string acceptKey(std::string_view key);

}  // namespace corvane::websocket
