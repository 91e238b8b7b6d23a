/*
 * Runs the rest of the handler chain inside a coroutine that catches whatever it throws and sorts
 * the failure in two. A network failure naming a broken pipe or a peer reset is reported with the
 * redacted request head and recorded on the context, with nothing answered. Any other failure is
 * reported with the call trace and answered with status 500. Each report is one string wrapped in
 * terminal colour codes, sent to the configured writer or else to standard error.
 */
#include "http/recovery.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <system_error>

#include "base/log.hpp"
#include "base/panic.hpp"
#include "base/trace.hpp"
#include "http/redact.hpp"
#include "http/text.hpp"

namespace corvane::http {
namespace {

constexpr std::string_view red = "\x1b[31m";
constexpr std::string_view reset = "\x1b[0m";

bool namesBrokenConnection(std::string_view systemText) {
  std::string text = base::lowerAscii(systemText);
  return text.find("broken pipe") != std::string::npos ||
         text.find("connection reset by peer") != std::string::npos;
}

// "Content-Type" for "content-type": how header names are printed in a dump.
std::string canonicalName(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // Only "-" starts a new word: "X-FORWARDED-FOR" gives "X-Forwarded-For", and "a_b" gives
    // "A_b".
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The report's first line: the time as the access log shows it.
std::string reportPrefix(std::chrono::system_clock::time_point now) {
  std::string out = "\n\n";
  out += red;
  out += base::localTimeText(now);
  out += ' ';
  return out;
}

void report(const RecoveryOptions& options, std::string message) {
  // Every report ends in a newline and is handed over whole in a single call.
  if (message.empty() || message.back() != '\n') message += '\n';
  if (options.write) {
    options.write(message);
  } else {
    base::writeStandardError(std::move(message));
  }
}

// The coroutine frame holds its own copy of the shared pointer, so the options stay alive for as
// long as a request runs.
asio::awaitable<void> recover(std::shared_ptr<const RecoveryOptions> options, Context& ctx) {
  std::exception_ptr failure;
  try {
    co_await ctx.next();
  } catch (...) {
    // The exception is only stored here: co_await is not allowed inside a catch handler, and the
    // 500 path below needs one.
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The trace is taken here, where the failure was stopped: the calls that
  // raised it have been unwound by now.
  const auto now = std::chrono::system_clock::now();
  const std::string text = base::failureText(failure);
  if (isBrokenConnection(failure)) {
    report(*options, reportPrefix(now) + text + "\n" +
                         requestHeadText(ctx.request(), reportedTarget(ctx)) + std::string(reset));
    // The client is gone: nothing can be answered, only recorded.
    ctx.addError(text);
    co_return;
  }
  report(*options, reportPrefix(now) + "[Recovery] " + base::localTimeText(now, " - ") +
                       " panic recovered:\n" + text + "\n" + callTrace() + std::string(reset));
  ctx.setStatus(500);
  // When a head was already sent, no second one is written.
  if (!ctx.written()) co_await ctx.writeHead();
}

}  // namespace

bool isBrokenConnection(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const NetworkError& e) {
    // Walks the error and its causes until one tests false, so a broken pipe wrapped inside
    // another error is still found.
    for (const base::Error* err = &e.error(); *err; err = &err->cause()) {
      if (namesBrokenConnection(err->text())) return true;
    }
  } catch (const std::system_error& e) {
    // A std::system_error is judged by its what() text alone; any other exception type gives
    // false.
    return namesBrokenConnection(e.what());
  } catch (...) {
  }
  return false;
}

std::string reportedTarget(const Context& ctx) {
  const Request& req = ctx.request();
  if (!ctx.logPath()) return redacted(req.target);
  std::string target = *ctx.logPath();
  if (req.hasQuery) target += "?" + req.rawQuery;
  return redacted(target);
}

std::string requestHeadText(const Request& request, std::string_view target) {
  std::string out =
      redacted(request.method) + " " + std::string(target) + " " + request.proto + "\r\n";
  // Host comes first, and an empty Host prints no line at all, since every Host header is left out
  // of the sorted rest.
  if (std::optional<std::string_view> host = request.header("Host"); host && !host->empty()) {
    out += "Host: ";
    out += *host;
    out += "\r\n";
  }
  std::vector<Header> others;
  for (const Header& h : request.headers) {
    if (!equalFold(h.name, "Host")) others.push_back(Header{canonicalName(h.name), h.value});
  }
  // Names are compared in canonical form, so an "authorization" header is still masked below; the
  // stable sort keeps repeated headers in the order received.
  std::stable_sort(others.begin(), others.end(),
                   [](const Header& a, const Header& b) { return a.name < b.name; });
  for (const Header& h : others) {
    out += h.name;
    out += ": ";
    if (h.name == "Authorization") {
      out += "*";
    } else if (h.name == "Referer" || h.name == "Origin") {
      // A viewer page's address can carry the link it opens.
      out += redacted(h.value);
    } else {
      out += h.value;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// Not inlined, so that the one call it leaves out is always its own.
[[gnu::noinline]] std::string callTrace() {
  return base::addressTrace(base::callFrames(1));
}

Handler recovery(RecoveryOptions options) {
  auto shared = std::make_shared<const RecoveryOptions>(std::move(options));
  return [shared](Context& ctx) { return recover(shared, ctx); };
}

}  // namespace corvane::http
