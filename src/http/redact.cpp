#include "http/redact.hpp"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "base/ascii.hpp"

namespace corvane::http {
namespace {

constexpr std::size_t kShortestRun = 32;

bool isHexDigit(char c) {
  return base::hexValue(c) >= 0;
}

// One reading of a text: the bytes read, and for each the offset in the
// text where the bytes it was read from begin. Those end where the next
// byte's begin, so the bytes that spell bytes[i, j) are the text's
// [from[i], from[j]), or up to the text's end when j is the last.
struct Reading {
  std::string bytes;
  std::vector<std::size_t> from;
  // How many decodings made each byte: 0 for a byte of the text itself.
  std::vector<std::size_t> depth;
};

// `text` with every "%" and two hexadecimal digits read as the byte they
// stand for, and read again wherever a byte so read makes an escape with
// the bytes before it, as long as no byte takes more than `deepest`
// decodings: 0 reads the text as it stands, 1 decodes it once. A "%" that
// begins no escape stays, as no hash holds one. Each byte of the text is
// taken once and each decoding drops two, so this is linear however deep it
// goes.
Reading read(std::string_view text, std::size_t deepest) {
  Reading r;
  r.bytes.reserve(text.size());
  r.from.reserve(text.size());
  r.depth.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    r.bytes += text[i];
    r.from.push_back(i);
    r.depth.push_back(0);
    for (std::size_t n = r.bytes.size(); n >= 3; n -= 2) {
      const int high = base::hexValue(r.bytes[n - 2]);
      const int low = base::hexValue(r.bytes[n - 1]);
      const std::size_t depth = std::max({r.depth[n - 3], r.depth[n - 2], r.depth[n - 1]});
      if (r.bytes[n - 3] != '%' || high < 0 || low < 0 || depth >= deepest) break;
      r.bytes.resize(n - 2);
      r.bytes.back() = static_cast<char>(high * 16 + low);
      r.from.resize(n - 2);
      r.depth.resize(n - 2);
      r.depth.back() = depth + 1;
    }
  }
  return r;
}

// Marks in `hidden` the bytes of the text that spell each run of the
// reading. As the text stands, a run can begin with the digits of an escape
// ("%26<hash>" holds the run "26<hash>"); its "%" goes with them, so that no
// half of an escape is left beside the "*".
void markRuns(const Reading& r, std::string_view text, std::vector<bool>& hidden) {
  const std::size_t n = r.bytes.size();
  for (std::size_t i = 0; i < n;) {
    if (!isHexDigit(r.bytes[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n && isHexDigit(r.bytes[j])) ++j;
    if (j - i >= kShortestRun) {
      std::size_t begin = r.from[i];
      if (begin > 0 && text[begin - 1] == '%' && isHexDigit(text[begin])) --begin;
      const std::size_t end = j < n ? r.from[j] : text.size();
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(begin),
                hidden.begin() + static_cast<std::ptrdiff_t>(end), true);
    }
    i = j;
  }
}

}  // namespace

std::string redacted(std::string_view text) {
  // Each digit a reading shows is spelt with at least one digit of the text,
  // so a text with fewer digits holds no run in any reading.
  if (static_cast<std::size_t>(std::count_if(text.begin(), text.end(), isHexDigit)) <
      kShortestRun) {
    return std::string(text);
  }
  std::vector<bool> hidden(text.size(), false);
  for (std::size_t deepest :
       {std::size_t{0}, std::size_t{1}, std::numeric_limits<std::size_t>::max()}) {
    markRuns(read(text, deepest), text, hidden);
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += '*';
    }
  }
  return out;
}

}  // namespace corvane::http
