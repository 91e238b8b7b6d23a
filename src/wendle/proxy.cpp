#include "wendle/proxy.hpp"

#include <exception>
#include <mutex>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "base/panic.hpp"
#include "http/redact.hpp"

namespace wendle {
namespace {

// What every operation on a connection that this process closed reports. A
// copy that fails with it was ended by our own teardown, which is no news.
constexpr std::string_view kClosedConnectionText = "use of closed network connection";

}  // namespace

// Set from the moment the peer joined the set until the teardown has run.
// A destructor cannot wait for a close frame, so when the serving coroutine
// is destroyed while suspended (its io_context shut down) or its teardown
// threw, this does what can be done without waiting: it takes the peer out
// of the set and closes both sockets, so the record keeps no dead peer and
// the copy task ends.
class Proxy::PendingTeardown {
 public:
  PendingTeardown(Proxy& proxy, std::shared_ptr<peer> p) : proxy_(proxy), peer_(std::move(p)) {}
  ~PendingTeardown() {
    if (!peer_) return;
    {
      std::lock_guard lock(proxy_.l);
      proxy_.peers.erase(peer_);
    }
    peer_->source->abort();
    if (!peer_->target->closed()) (void)peer_->target->close();
  }
  PendingTeardown(const PendingTeardown&) = delete;
  PendingTeardown& operator=(const PendingTeardown&) = delete;

  void done() { peer_.reset(); }

 private:
  Proxy& proxy_;
  std::shared_ptr<peer> peer_;
};

std::pair<std::string, base::Error> defaultTokenHandler(const http::Request&) {
  return {":5901", base::Error{}};
}

Proxy::Proxy(std::uint32_t level, std::shared_ptr<wendle::logger> log, base::Duration dialLimit,
             wendle::TokenHandler resolver)
    : logLevel(level),
      logger(std::move(log)),
      dialTimeout(dialLimit),
      tokenHandler(std::move(resolver)) {}

std::shared_ptr<Proxy> New(Config& conf) {
  if (!conf.TokenHandler) conf.TokenHandler = defaultTokenHandler;
  return std::shared_ptr<Proxy>(new Proxy(conf.LogLevel, NewLogger(conf.LogLevel, conf.Logger),
                                          conf.DialTimeout, conf.TokenHandler));
}

void Proxy::addPeer(std::shared_ptr<peer> p) {
  std::lock_guard lock(l);
  peers.insert(std::move(p));
}

asio::awaitable<void> Proxy::deletePeer(std::shared_ptr<peer> p) {
  {
    std::lock_guard lock(l);
    peers.erase(p);
  }
  co_await p->Close();
}

asio::awaitable<void> Proxy::ServeWS(std::shared_ptr<websocket::Conn> ws) {
  // Keeps the record alive for the whole relay, whoever else lets go of it.
  const std::shared_ptr<Proxy> self = shared_from_this();
  logger->Debugf("ServeWS");
  ws->setPayloadType(websocket::PayloadType::Binary);
  const http::Request& request = ws->request();
  logger->Debugf("request url: %v", http::redacted(request.urlText()));

  auto [addr, resolveErr] = tokenHandler(request);
  if (resolveErr) {
    logger->Infof("get vnc backend failed: %v", resolveErr);
    co_return;
  }
  NewPeerResult created = co_await NewPeer(ws, std::move(addr), dialTimeout);
  if (created.err) {
    logger->Infof("new vnc peer failed: %v", created.err);
    co_return;
  }

  const std::shared_ptr<peer> p = std::move(created.peer);
  addPeer(p);
  PendingTeardown pending(*this, p);
  // No co_await is allowed inside a catch block, so an exception is held
  // until the teardown (which waits for the close frame) has run, and then
  // rethrown.
  std::exception_ptr failure;
  try {
    co_await relay(p);
  } catch (...) {
    failure = std::current_exception();
  }
  logger->Info("close peer");
  co_await deletePeer(p);
  pending.done();
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Proxy::relay(std::shared_ptr<peer> p) {
  // The copy task is no connection's own: nothing is there to catch its
  // failure, which therefore ends the process.
  asio::co_spawn(co_await asio::this_coro::executor, copyToViewer(shared_from_this(), p),
                 base::panicOnFailure);
  logCopyError(co_await p->ReadSource());
}

asio::awaitable<void> Proxy::copyToViewer(std::shared_ptr<Proxy> self, std::shared_ptr<peer> p) {
  // It ends at the VNC server's end of stream, or once the teardown has
  // closed the connections under it; either way it closes nothing itself.
  self->logCopyError(co_await p->ReadTarget());
}

void Proxy::logCopyError(const base::Error& err) const {
  if (!err) return;
  const std::string text = err.text();
  if (text.find(kClosedConnectionText) != std::string::npos) return;
  logger->Info(text);
}

}  // namespace wendle
