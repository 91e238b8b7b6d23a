/*
 * Formats a signed nanosecond count as short text: whole nanoseconds below a microsecond, decimal
 * microseconds or milliseconds below a second, and from a second on seconds with up to nine
 * decimals, led by minutes and hours when there are any.
 */
#include "base/duration.hpp"

namespace corvane::base {
namespace {

// Writes v / 10^prec with up to prec decimals, trailing zeros dropped.
std::string fixed(std::uint64_t v, int prec) {
  std::string frac;
  bool digits = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    digits = digits || digit != 0;
    if (digits) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!frac.empty()) out += '.' + frac;
  return out;
}

}  // namespace

std::string durationText(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic keeps the most negative count representable, where negating ns
  // itself would overflow.
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  std::string out;
  if (u < 1'000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1'000'000) {
    out = fixed(u, 3) + "µs";
  } else if (u < 1'000'000'000) {
    out = fixed(u, 6) + "ms";
  } else {
    // For 65.5 s, u is 65'500'000'000: the remainder 5'500'000'000 prints as "5.5s", and mins of 1
    // makes it "1m5.5s".
    std::string secs = fixed(u % 60'000'000'000ULL, 9) + "s";
    std::uint64_t mins = u / 60'000'000'000ULL;
    if (mins > 0) {
      std::uint64_t hours = mins / 60;
      secs = std::to_string(mins % 60) + "m" + secs;
      if (hours > 0) secs = std::to_string(hours) + "h" + secs;
    }
    out = secs;
  }
  return neg ? "-" + out : out;
}

}  // namespace corvane::base
