#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::base {

// Durations are signed 64-bit counts of nanoseconds.
using Duration = std::chrono::duration<std::int64_t, std::nano>;

// The usual short text of a duration: "0s", "850ns", "1.5µs", "12.345ms",
// "1m5s", "2h0m0s"; decimals lose their trailing zeros.
std::string durationText(Duration d);

}  // namespace corvane::base
