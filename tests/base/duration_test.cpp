/*
 * Checks durationText against a table running from zero and single units, through mixed hours,
 * minutes and fractions, to the int64 extremes.
 */
#include "base/duration.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(DurationText, Table) {
  // For 65.4s, printing the whole value keeps the .4, while flooring to seconds first drops it.
  const Duration d65_4 = 65s + 400ms;
  struct Case {
    Duration d;
    const char* want;
  };
  // Units step up at each whole unit and fractions lose trailing zeros. The minimum prints one
  // nanosecond more than the maximum, since int64 has one more negative value.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {999999ns, "999.999µs"},
      {1ms, "1ms"},
      {1234567ns, "1.234567ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s + 999999999ns, "59.999999999s"},
      {60s, "1m0s"},
      // A caller that truncates to whole seconds first gets no fraction.
      {std::chrono::floor<std::chrono::seconds>(d65_4), "1m5s"},
      {d65_4, "1m5.4s"},
      {5s, "5s"},
      {30s, "30s"},
      {3600s, "1h0m0s"},
      {3661s, "1h1m1s"},
      {-1ns, "-1ns"},
      {-1500ns, "-1.5µs"},
      {-65s, "-1m5s"},
      {Duration(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    // The nanosecond count in the failure message names the failing case.
    EXPECT_EQ(durationText(c.d), c.want) << c.d.count() << "ns";
  }
}

}  // namespace
}  // namespace corvane::base
