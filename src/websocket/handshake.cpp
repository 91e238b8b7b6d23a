/*
 * Decides whether an HTTP upgrade request is accepted and writes the answer on the taken-over TCP
 * connection. checkHandshake yields either a Refusal, which refuse writes as a plain HTTP response
 * before closing, or an Acceptance, whose key, single offered subprotocol and printed Origin feed
 * the 101 answer and the new Conn. The handler runs only after the 101 answer was written, and the
 * TCP connection is closed once the handler ends, by return or by exception.
 */
#include "websocket/handshake.hpp"

#include <array>
#include <optional>
#include <variant>
#include <vector>

#include <openssl/evp.h>

#include "base/ascii.hpp"
#include "base/format.hpp"
#include "http/redact.hpp"
#include "websocket/url.hpp"

namespace corvane::websocket {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// A refused handshake as status line, an optional extra header line and a body; refusalText turns
// it into the response text.
struct Refusal {
  int status;
  std::string_view reason;
  std::string_view extraHeader;  // a whole header line without its CR LF, or empty
  std::string body;
};

struct Acceptance {
  std::string key;
  std::optional<std::string> subprotocol;
  std::string origin;  // the parsed Origin, printed
};

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view headerValue(const http::Request& req, std::string_view name) {
  return req.header(name).value_or(std::string_view());
}

// Every part between commas counts, an empty one too; a blank header offers
// none.
std::vector<std::string_view> offeredSubprotocols(const http::Request& req) {
  std::vector<std::string_view> offered;
  std::string_view rest = trimmed(headerValue(req, "Sec-WebSocket-Protocol"));
  if (rest.empty()) return offered;
  for (;;) {
    const std::size_t comma = rest.find(',');
    offered.push_back(trimmed(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return offered;
}

bool isWebSocketUpgrade(const http::Request& req) {
  // Upgrade must equal "websocket" apart from case, while Connection only has to contain "upgrade"
  // anywhere, so "keep-alive, Upgrade" passes.
  return base::lowerAscii(headerValue(req, "Upgrade")) == "websocket" &&
         base::lowerAscii(headerValue(req, "Connection")).find("upgrade") != std::string::npos;
}

// The checks in their fixed order; the first that fails decides the answer.
std::variant<Refusal, Acceptance> checkHandshake(const http::Request& req) {
  if (!isWebSocketUpgrade(req)) return Refusal{400, "Bad Request", {}, "not websocket protocol"};

  const std::string_view key = headerValue(req, "Sec-WebSocket-Key");
  if (key.empty()) return Refusal{400, "Bad Request", {}, "mismatch challenge/response"};

  if (headerValue(req, "Sec-WebSocket-Version") != "13") {
    return Refusal{400, "Bad Request", "Sec-WebSocket-Version: 13",
                   "missing or bad WebSocket Version"};
  }

  const std::string location = "ws://" + std::string(headerValue(req, "Host")) + req.urlText();
  if (UrlResult parsed = parseRequestUri(location); parsed.err) {
    return Refusal{400, "Bad Request", {}, parsed.err.text()};
  }

  const std::optional<std::string_view> originHeader = req.header("Origin");
  // A missing, empty or unparsable Origin is refused with 403 and no body.
  if (!originHeader || originHeader->empty()) return Refusal{403, "Forbidden", {}, {}};
  UrlResult origin = parseRequestUri(*originHeader);
  if (origin.err) return Refusal{403, "Forbidden", {}, {}};

  const std::vector<std::string_view> offered = offeredSubprotocols(req);
  // "a, b" is refused, and so is "a," since its empty second part counts too.
  if (offered.size() > 1) return Refusal{400, "Bad Request", {}, {}};

  // The peer address shows in the relay's log lines, so a link carried in
  // the viewer page's address is hidden there as everywhere else.
  Acceptance accepted{std::string(key), std::nullopt, http::redacted(origin.url.text())};
  // A lone offer is echoed back as written; with no offer the Sec-WebSocket-Protocol line is left
  // out of the answer.
  if (!offered.empty()) accepted.subprotocol = std::string(offered.front());
  return accepted;
}

std::string refusalText(const Refusal& refusal) {
  std::string out =
      base::sprintf("HTTP/1.1 %v %v\r\n", std::to_string(refusal.status), refusal.reason);
  if (!refusal.extraHeader.empty()) {
    out += refusal.extraHeader;
    out += "\r\n";
  }
  // The blank line ends the headers; no Content-Length is sent, and refuse closes the connection
  // right after the body.
  out += "\r\n";
  out += refusal.body;
  return out;
}

std::string acceptanceText(const Acceptance& accepted) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      acceptKey(accepted.key) + "\r\n";
  if (accepted.subprotocol) out += "Sec-WebSocket-Protocol: " + *accepted.subprotocol + "\r\n";
  out += "\r\n";
  return out;
}

asio::awaitable<void> refuse(std::shared_ptr<net::TcpConn> tcp, Refusal refusal) {
  const std::string answer = refusalText(refusal);
  // The viewer may be gone already; there is nobody left to tell.
  co_await tcp->write(std::span<const char>(answer));
  (void)tcp->close();
}

asio::awaitable<void> accept(http::Request req, std::shared_ptr<net::TcpConn> tcp,
                             std::string buffered, Acceptance accepted, ConnHandler handler) {
  const std::string answer = acceptanceText(accepted);
  // On a failed write the handler is never called and no Conn is made.
  base::IoResult sent = co_await tcp->write(std::span<const char>(answer));
  if (sent.err) {
    (void)tcp->close();
    co_return;
  }
  auto conn =
      std::make_shared<Conn>(tcp, std::move(buffered), std::move(req), std::move(accepted.origin));
  try {
    co_await handler(std::move(conn));
  } catch (...) {
    if (!tcp->closed()) (void)tcp->close();
    throw;
  }
  if (!tcp->closed()) (void)tcp->close();
}

}  // namespace

std::string acceptKey(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digestLength = 0;
  // SHA-1 fills 20 bytes of the larger buffer; digestLength carries that count on to the encoder.
  EVP_Digest(input.data(), input.size(), digest.data(), &digestLength, EVP_sha1(), nullptr);
  // Base64 of 20 bytes is 28 characters, plus the terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> encoded{};
  // The returned length leaves out the NUL, so the string holds just the Base64 characters.
  const int length = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digestLength));
  return std::string(reinterpret_cast<const char*>(encoded.data()),
                     static_cast<std::size_t>(length));
}

asio::awaitable<void> serveWebSocket(http::Request req, std::shared_ptr<net::TcpConn> tcp,
                                     std::string buffered, ConnHandler handler) {
  std::variant<Refusal, Acceptance> decision = checkHandshake(req);
  // On refusal the request, the buffered bytes and the handler go unused and are dropped when the
  // coroutine ends.
  if (const Refusal* refusal = std::get_if<Refusal>(&decision)) {
    co_await refuse(std::move(tcp), std::move(*refusal));
    co_return;
  }
  co_await accept(std::move(req), std::move(tcp), std::move(buffered),
                  std::move(std::get<Acceptance>(decision)), std::move(handler));
}

}  // namespace corvane::websocket
