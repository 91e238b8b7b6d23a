/*
 * Builds the access-log filter. accessLog fixes the sink and the colour choice once in a shared
 * Filter, and every request runs logRequest, which times the rest of the chain and then fills an
 * AccessLogEntry from the context. accessLogLine turns that entry into one line: time, status,
 * latency, client address and method padded to widths counted in code points, then the path quoted
 * by quotedText. quotedText uses base::quotedUtf8 with appendQuoted, which consults isPrintable's
 * sorted range table.
 */
#include "http/access_log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <asio/ip/address.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "http/redact.hpp"

namespace corvane::http {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range printableRanges[] = {
#include "http/printable_table.inc"
};

constexpr std::string_view reset = "\x1b[0m";

std::string_view statusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if (status >= 300 && status < 400) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  // Statuses outside 200–499, 1xx and 5xx alike, get the last colour.
  return "\x1b[97;41m";
}

std::string_view methodColour(std::string_view method) {
  if (method == "GET") return "\x1b[97;44m";
  if (method == "POST") return "\x1b[97;46m";
  if (method == "PUT") return "\x1b[90;43m";
  if (method == "DELETE") return "\x1b[97;41m";
  if (method == "PATCH") return "\x1b[97;42m";
  if (method == "HEAD") return "\x1b[97;45m";
  if (method == "OPTIONS") return "\x1b[90;47m";
  return reset;
}

std::size_t codePoints(std::string_view s) {
  std::size_t count = 0;
  while (!s.empty()) {
    const std::size_t n = base::decodeUtf8(s).length;
    // A byte that starts no valid sequence counts as one character and is skipped alone, so the
    // loop always advances and ends.
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string padLeft(std::string_view s, std::size_t width) {
  std::size_t n = codePoints(s);
  // Width counts code points, not bytes: a 5-character latency padded to 13 gets 8 blanks in
  // front; text at or over the width gets none.
  std::string out(n < width ? width - n : 0, ' ');
  out += s;
  return out;
}

std::string padRight(std::string_view s, std::size_t width) {
  std::size_t n = codePoints(s);
  std::string out(s);
  out.append(n < width ? width - n : 0, ' ');
  return out;
}

// A character without a letter escape: a control byte as "\x" and two
// digits, a printable character as written, any other as "\u" or "\U".
void appendQuoted(std::string& out, char32_t c, std::string_view encoded) {
  if (c < 0x20) {
    base::appendHexEscape(out, "\\x", c, 2);
  } else if (isPrintable(c)) {
    out += encoded;
  } else if (c < 0x10000) {
    base::appendHexEscape(out, "\\u", c, 4);
  } else {
    base::appendHexEscape(out, "\\U", c, 8);
  }
}

std::string ipv6Text(const asio::ip::address_v6::bytes_type& b) {
  unsigned groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = (b[2 * i] << 8) | b[2 * i + 1];
  // The first longest run of two or more zero groups becomes "::".
  int bestStart = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // A run must be longer than bestLen, which starts at 1, so a single zero group never becomes
    // "::" and a later run of equal length never replaces the first.
    if (j - i > bestLen) bestStart = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char text[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      // Example: 2001:db8:0:0:1:0:0:1 has runs at groups 2 and 5, both of length 2; the first
      // wins, giving "2001:db8::1:0:0:1". All zeros give "::".
      out += "::";
      i += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(text, sizeof text, "%x", groups[i]);
    out += text;
  }
  return out;
}

struct Filter {
  std::function<void(std::string_view)> write;
  bool colour;
};

asio::awaitable<void> logRequest(std::shared_ptr<const Filter> filter, Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const std::string path = ctx.request().path;
  const std::string rawQuery = ctx.request().rawQuery;
  co_await ctx.next();
  AccessLogEntry entry;
  // The latency spans the whole rest of the chain, including a relay on a taken-over connection,
  // which ends only when its handler returns.
  entry.latency = std::chrono::steady_clock::now() - start;
  entry.end = std::chrono::system_clock::now();
  entry.status = ctx.status();
  entry.clientIp = clientIp(ctx.request().remoteAddr);
  entry.method = redacted(ctx.request().method);
  // A path set with setLogPath replaces the decoded path, but the raw query captured before the
  // chain ran is still appended.
  std::string shown = ctx.logPath() ? *ctx.logPath() : path;
  if (!rawQuery.empty()) shown += "?" + rawQuery;
  entry.path = redacted(shown);
  entry.errors = ctx.errors();
  filter->write(accessLogLine(entry, filter->colour));
}

}  // namespace

bool isPrintable(char32_t c) {
  auto it = std::upper_bound(std::begin(printableRanges), std::end(printableRanges), c,
                             [](char32_t v, const Range& r) { return v < r.lo; });
  return it != std::begin(printableRanges) && c <= std::prev(it)->hi;
}

std::string quotedText(std::string_view text) {
  return base::quotedUtf8(text, appendQuoted);
}

std::string clientIp(std::string_view remoteAddr) {
  // The port follows the last colon, so "[::1]:443" splits into "[::1]" and "443"; a text with no
  // colon gives an empty address.
  std::size_t colon = remoteAddr.rfind(':');
  if (colon == std::string_view::npos) return {};
  std::string_view host = remoteAddr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // A zone such as "%eth0" makes the result empty.
  if (host.find('%') != std::string_view::npos) return {};
  std::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return {};
  if (ip.is_v4()) return ip.to_v4().to_string();
  asio::ip::address_v6 v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
  }
  return ipv6Text(v6.to_bytes());
}

std::string latencyText(base::Duration latency) {
  if (latency > std::chrono::minutes(1)) {
    // Example: 61.4 s is cut to 61 s; a minute or less keeps its full precision.
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  return base::durationText(latency);
}

std::string accessLogLine(const AccessLogEntry& e, bool colour) {
  std::string_view sc = colour ? statusColour(e.status) : "";
  std::string_view mc = colour ? methodColour(e.method) : "";
  std::string_view rc = colour ? reset : "";
  char status[16];
  // At least three columns: 200 gives "200" and 99 gives " 99".
  std::snprintf(status, sizeof status, "%3d", e.status);
  std::string line = "[CHL] ";
  line += base::localTimeText(e.end, " - ");
  line += " |";
  line += sc;
  line += ' ';
  line += status;
  line += ' ';
  line += rc;
  line += "| ";
  line += padLeft(latencyText(e.latency), 13);
  line += " | ";
  line += padLeft(e.clientIp, 15);
  line += " |";
  line += mc;
  line += ' ';
  line += padRight(e.method, 7);
  line += ' ';
  line += rc;
  line += ' ';
  line += quotedText(e.path);
  line += '\n';
  for (std::size_t i = 0; i < e.errors.size(); ++i) {
    char number[24];
    // Errors are numbered from 1 with two digits, so the first is "Error #01".
    std::snprintf(number, sizeof number, "%02zu", i + 1);
    line += "Error #";
    line += number;
    line += ": ";
    line += e.errors[i];
    line += '\n';
  }
  return line;
}

bool terminalWantsColour() {
  const char* term = std::getenv("TERM");
  return ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

Handler accessLog(AccessLogOptions options) {
  auto filter = std::make_shared<Filter>();
  // Decided here once, not per request.
  filter->colour = options.colour ? *options.colour : terminalWantsColour();
  filter->write = options.write ? std::move(options.write) : [](std::string_view line) {
    base::writeStandardOutput(std::string(line));
  };
  return [filter = std::shared_ptr<const Filter>(filter)](Context& ctx) {
    return logRequest(filter, ctx);
  };
}

}  // namespace corvane::http
