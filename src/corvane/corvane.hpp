#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/error.hpp"
#include "http/context.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "wendle/proxy.hpp"

// The gateway: authorises each request on the relay route by its request
// hash, keeps one relay record per target and hands the accepted WebSocket
// connection to that record.
namespace corvane {

// The fixed text every request hash ends with, chosen when the build is
// configured; whoever builds links for this installation uses the same one.
extern const std::string_view hashSuffix;

inline constexpr std::string_view relayRoute = "/wendle/:server/:port/:hash";

// The registry's key and the relay's target address: server, ":" and port,
// unchanged. Two texts that name one VNC server are two keys.
std::string targetKey(std::string_view server, std::string_view port);

// The resolver of every gateway record: names the record's own target for
// any request, and never fails.
struct fixedTokenHandler {
  std::string host;
  std::string port;
  std::pair<std::string, base::Error> operator()(const http::Request& request) const;
};

// A new relay record for host and port: debug-level log to standard error,
// the relay's default dial limit, and a fixedTokenHandler.
std::shared_ptr<wendle::Proxy> NewWendle(std::string host, std::string port);

// The registry of relay records by targetKey. Records are made on first use
// and kept for the life of the process.
// LIST is the registry's type, a plain struct; the capitals are its name, not a macro's.
struct LIST {
  std::unordered_map<std::string, std::shared_ptr<wendle::Proxy>> List;
  std::mutex listLock;

  // The record of server and port, made with NewWendle when there is none;
  // lookup and insertion are one step under listLock, so many callers asking
  // for one new key at once all get the one record.
  std::shared_ptr<wendle::Proxy> GetProxy(const std::string& server, const std::string& port);
};

// The process's registry, created at start-up before the route is served.
extern std::unique_ptr<LIST> OpenConnects;

// MD5 of text as 32 lowercase hexadecimal characters.
std::string GetMD5Hash(std::string_view text);

// What a link's hash segment must be: GetMD5Hash of server, port, key and
// hashSuffix joined with no separator.
std::string requestHash(std::string_view server, std::string_view port, std::string_view key);

// Whether the presented hash equals the expected one, byte for byte. Equal
// lengths are compared in constant time so that the answer's timing tells
// nothing about how much of a guess was right.
bool hashMatches(std::string_view presented, std::string_view expected);

// The shared key: the first command-line argument when there is one, even an
// empty one, else the installation's default key; nullopt when neither is
// there (an empty default counts as none).
std::optional<std::string> settleKey(const std::vector<std::string>& args, const char* defaultKey);

// "[" + the argument list without the key's entry (args[1]) joined by
// blanks + "]\n".
std::string argumentListLine(const std::vector<std::string>& args);

// path with everything behind its last "/" shown as "*": the hash segment
// is the link's credential, and logs must not carry it.
std::string hiddenHashPath(std::string_view path);

// What the relay handler reads of the process; fixed at start-up.
struct Invocation {
  std::vector<std::string> args;  // the argument list, the program's name first
  std::string key;                // the shared key
  // Receives each print whole; standard output (one write each) when empty.
  std::function<void(std::string_view)> print;
};

extern Invocation invocation;

// The handler of relayRoute: the argument-list line, the hash check, the
// server-and-port print, the target's record, then the WebSocket take-over
// with the record's ServeWS; returns once the relay has ended.
asio::awaitable<void> handleRelayRequest(http::Context& ctx);

// ":" + PORT, or ":8080" when PORT is unset or empty.
std::string listenAddress(const char* port);

// The whole program: settles the key, raises the descriptor limit, builds
// the engine and the registry, and serves until serving fails. Returns 1
// when there is no key; a serving failure ends the process with status 2.
int main(int argc, char** argv);

}  // namespace corvane
