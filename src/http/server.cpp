#include "http/server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "base/awaitable.hpp"
#include "base/duration.hpp"
#include "base/log.hpp"
#include "base/panic.hpp"
#include "http/body.hpp"
#include "http/context.hpp"
#include "http/parser.hpp"
#include "http/recovery.hpp"
#include "http/response.hpp"
#include "net/listen.hpp"
#include "net/tcp_conn.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;

using base::asTuple;

constexpr std::size_t readChunk = 16384;
constexpr base::Duration keepAlivePeriod = 15s;
// How long a connection refused for its head size stays open after the
// answer, so that the client reads the answer before the close resets it.
constexpr auto lingerAfterRefusal = 500ms;
constexpr auto firstAcceptRetry = 5ms;
constexpr auto lastAcceptRetry = 1s;

constexpr std::string_view continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view semicolonNotice =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the "
    "query may be stripped when parsed; see "
    "https://url.spec.whatwg.org/#application/x-www-form-urlencoded";

// The report of a failure that ended a connection: a handler's failure that
// no filter stopped, or one of the server's own.
void reportServingFailure(const net::TcpConn& conn, const std::exception_ptr& failure) {
  base::processLog("http: panic serving " + conn.remoteAddr() + ": " + base::failureText(failure));
}

// One connection: reads request heads, runs each through the engine and
// keeps the body framing straight between requests.
class Session final : public Exchange {
 public:
  Session(std::shared_ptr<net::TcpConn> conn, const Engine& engine, const ReadHook& afterRead)
      : conn_(std::move(conn)), engine_(engine), afterRead_(afterRead) {}

  asio::awaitable<void> run();

  asio::awaitable<base::Error> writeResponse(int status, std::span<const Header> headers,
                                             std::string_view body) override;
  Hijacked hijack() override;

 private:
  enum class HeadRead { ok, closed, tooLarge };

  asio::awaitable<bool> readMore();
  asio::awaitable<HeadRead> readHead(ParsedHead& head);
  asio::awaitable<bool> skipLengthBody(std::uint64_t remaining);
  asio::awaitable<bool> skipChunkedBody();
  asio::awaitable<void> skipBody();
  asio::awaitable<void> refuse(Refusal refusal);
  asio::awaitable<void> serveRequest(ParsedHead& head);

  std::shared_ptr<net::TcpConn> conn_;
  const Engine& engine_;
  const ReadHook& afterRead_;
  std::string buf_;  // received and not yet consumed
  // The request being served.
  const ParsedHead* head_ = nullptr;
  bool bodyDone_ = true;
  bool keepAlive_ = true;
  bool hijacked_ = false;
};

asio::awaitable<bool> Session::readMore() {
  const std::size_t old = buf_.size();
  buf_.resize(old + readChunk);
  base::IoResult r = co_await conn_->read(std::span<char>(buf_.data() + old, readChunk));
  buf_.resize(old + static_cast<std::size_t>(std::max<std::int64_t>(r.n, 0)));
  co_return r.n > 0 || !r.err;
}

asio::awaitable<Session::HeadRead> Session::readHead(ParsedHead& head) {
  HeadScanner scanner;
  for (;;) {
    HeadEnd end = scanner.next(buf_);
    if (end.state == HeadEnd::State::tooLarge) co_return HeadRead::tooLarge;
    if (end.state == HeadEnd::State::whole) {
      head = parseHead(std::string_view(buf_).substr(0, end.size));
      buf_.erase(0, end.size);
      co_return HeadRead::ok;
    }
    if (!co_await readMore()) co_return HeadRead::closed;
    if (afterRead_) afterRead_(buf_);
  }
}

asio::awaitable<bool> Session::skipLengthBody(std::uint64_t remaining) {
  for (;;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buf_.size()));
    buf_.erase(0, n);
    remaining -= n;
    if (remaining == 0) co_return true;
    if (!co_await readMore()) co_return false;
  }
}

asio::awaitable<bool> Session::skipChunkedBody() {
  ChunkedBody body;
  for (;;) {
    std::size_t consumed = 0;
    ChunkedBody::Step step = body.feed(buf_, consumed);
    buf_.erase(0, consumed);
    if (step == ChunkedBody::Step::done) co_return true;
    if (step == ChunkedBody::Step::malformed) co_return false;
    if (!co_await readMore()) co_return false;
  }
}

// Consumes the request body so that the next request can be read; a body
// that cannot be read to its end leaves the connection unusable.
asio::awaitable<void> Session::skipBody() {
  if (bodyDone_) co_return;
  bodyDone_ = true;
  if (head_->expectContinue) {
    if ((co_await conn_->write(continueAnswer)).err) {
      keepAlive_ = false;
      co_return;
    }
  }
  bool ok = head_->bodyKind == BodyKind::chunked ? co_await skipChunkedBody()
                                                 : co_await skipLengthBody(head_->contentLength);
  if (!ok) keepAlive_ = false;
}

asio::awaitable<base::Error> Session::writeResponse(int status, std::span<const Header> headers,
                                                    std::string_view body) {
  // The client may hold the body back until it hears "100 Continue", so the
  // body is read before the answer goes out.
  co_await skipBody();
  ResponseShape shape{head_->request.protoMinor, keepAlive_, head_->request.method == "HEAD"};
  std::string bytes = responseBytes(status, headers, body, shape, std::chrono::system_clock::now());
  base::IoResult r = co_await conn_->write(bytes);
  if (r.err) keepAlive_ = false;
  co_return r.err;
}

Hijacked Session::hijack() {
  hijacked_ = true;
  Hijacked taken{conn_, std::move(buf_)};
  buf_.clear();
  return taken;
}

asio::awaitable<void> Session::refuse(Refusal refusal) {
  if (refusal == Refusal::expectationFailed) {
    keepAlive_ = false;
    bodyDone_ = true;  // the client waits for our word before it sends a body
    const Header close{"Connection", "close"};
    co_await writeResponse(417, std::span<const Header>(&close, 1), {});
    co_return;
  }
  co_await conn_->write(refusalAnswer(refusal));
}

asio::awaitable<void> Session::serveRequest(ParsedHead& head) {
  Request& req = head.request;
  req.remoteAddr = conn_->remoteAddr();
  head_ = &head;
  bodyDone_ = head.bodyKind == BodyKind::none;
  keepAlive_ = head.keepAlive;
  if (head.optionsStar) {
    const Header length{"Content-Length", "0"};
    co_await writeResponse(200, std::span<const Header>(&length, 1), {});
    co_return;
  }
  Context ctx(req, *this);
  co_await engine_.serve(ctx);
  if (!ctx.written()) co_await ctx.writeHead();
  if (req.rawQuery.find(';') != std::string::npos) base::processLog(semicolonNotice);
}

asio::awaitable<void> Session::run() {
  conn_->setNoDelay(true);
  conn_->setKeepAlive(true);
  conn_->setKeepAlivePeriod(keepAlivePeriod);
  for (;;) {
    ParsedHead head;
    HeadRead read = co_await readHead(head);
    if (read == HeadRead::closed) break;
    if (read == HeadRead::tooLarge) {
      co_await conn_->write(refusalAnswer(Refusal::headTooLarge));
      conn_->closeWrite();
      asio::steady_timer linger(conn_->executor(), lingerAfterRefusal);
      co_await linger.async_wait(asTuple);
      break;
    }
    if (head.refusal != Refusal::none) {
      head_ = &head;
      co_await refuse(head.refusal);
      break;
    }
    std::exception_ptr failure;
    try {
      co_await serveRequest(head);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Without a recovery filter a failing handler ends its connection,
      // never the process.
      reportServingFailure(*conn_, failure);
      if (hijacked_) co_return;
      break;
    }
    if (hijacked_) co_return;
    if (!keepAlive_) break;
  }
  head_ = nullptr;
  if (!conn_->closed()) conn_->close();
}

asio::awaitable<void> serveConnection(std::shared_ptr<net::TcpConn> conn, const Engine& engine,
                                      const ReadHook& afterRead) {
  Session session(std::move(conn), engine, afterRead);
  co_await session.run();
}

// The completion handler of every connection's task. What reaches it failed
// in the server's own reading or writing (each request's serving has a catch
// of its own), and it ends that connection only: reported as a failing
// handler is, its socket closed, while the process goes on serving.
class ConnectionEnd {
 public:
  explicit ConnectionEnd(std::shared_ptr<net::TcpConn> conn) : conn_(std::move(conn)) {}

  void operator()(const std::exception_ptr& failure) const {
    if (!failure) return;
    reportServingFailure(*conn_, failure);
    if (!conn_->closed()) (void)conn_->close();
  }

 private:
  std::shared_ptr<net::TcpConn> conn_;
};

// Every task's completion handler deals with its failure, so nothing should
// leave run(); should a handler throw all the same, the process ends with
// the report of any other fatal failure rather than std::terminate's.
void runWorker(asio::io_context& ctx) {
  try {
    ctx.run();
  } catch (...) {
    base::panic(base::failureText(std::current_exception()));
  }
}

}  // namespace

struct Server::Worker {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
  std::thread thread;
};

Server::Server(const Engine& engine, ServerOptions options, ReadHook afterRead)
    : engine_(engine), afterRead_(std::move(afterRead)) {
  unsigned count = options.workers != 0 ? options.workers : std::thread::hardware_concurrency();
  if (count == 0) count = 1;
  for (unsigned i = 0; i < count; ++i) {
    auto worker = std::make_unique<Worker>();
    // A context sets up its reactor (which needs descriptors of its own) on
    // first use; do that now, so that a socket accepted while descriptors
    // have run out cannot fail there.
    asio::ip::tcp::socket socketService(worker->ctx);
    asio::steady_timer timerService(worker->ctx);
    worker->thread = std::thread([ctx = &worker->ctx] { runWorker(*ctx); });
    workers_.push_back(std::move(worker));
  }
}

Server::~Server() {
  for (auto& worker : workers_) {
    worker->guard.reset();
    worker->ctx.stop();
  }
  for (auto& worker : workers_) worker->thread.join();
}

base::Error Server::listen(std::string_view addr) {
  net::ListenResult result = net::listen(acceptCtx_, addr);
  if (result.err) return result.err;
  acceptor_ = std::move(result.acceptor);
  return {};
}

asio::ip::tcp::endpoint Server::localEndpoint() const {
  std::error_code ec;
  return acceptor_ ? acceptor_->local_endpoint(ec) : asio::ip::tcp::endpoint{};
}

asio::io_context& Server::nextWorker() {
  return workers_[next_ % workers_.size()]->ctx;
}

base::Error Server::serve() {
  if (!acceptor_) return base::Error("http: serve before listen");
  base::Error result;
  auto acceptLoop = [this]() -> asio::awaitable<base::Error> {
    const asio::ip::tcp::endpoint local = localEndpoint();
    asio::steady_timer pause(acceptCtx_);
    base::Duration delay{};
    for (;;) {
      asio::io_context& worker = nextWorker();
      auto [ec, socket] = co_await acceptor_->async_accept(worker, asTuple);
      if (ec && stopping_) co_return base::Error();
      if (ec && net::isTemporaryAcceptError(ec)) {
        delay = acceptRetryDelay(delay);
        base::processLog(acceptRetryNotice(net::acceptError(local, ec), delay));
        pause.expires_after(delay);
        co_await pause.async_wait(asTuple);
        continue;
      }
      if (ec) co_return net::acceptError(local, ec);
      delay = {};
      ++next_;
      auto conn = std::make_shared<net::TcpConn>(std::move(socket));
      asio::co_spawn(worker, serveConnection(conn, engine_, afterRead_), ConnectionEnd(conn));
    }
  };
  asio::co_spawn(acceptCtx_, acceptLoop(), [&result](std::exception_ptr failure, base::Error err) {
    if (failure) std::rethrow_exception(failure);
    result = std::move(err);
  });
  acceptCtx_.run();
  return result;
}

void Server::stop() {
  stopping_ = true;
  asio::post(acceptCtx_, [this] {
    std::error_code ec;
    if (acceptor_) acceptor_->close(ec);
  });
}

base::Duration acceptRetryDelay(base::Duration last) {
  if (last <= base::Duration{}) return firstAcceptRetry;
  return std::min<base::Duration>(2 * last, lastAcceptRetry);
}

std::string acceptRetryNotice(const base::Error& err, base::Duration delay) {
  return "http: Accept error: " + err.text() + "; retrying in " + base::durationText(delay);
}

base::Error listenAndServe(std::string_view addr, const Engine& engine) {
  Server server(engine);
  if (base::Error err = server.listen(addr)) return err;
  return server.serve();
}

}  // namespace corvane::http
