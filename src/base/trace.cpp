/*
 * Collects return addresses with backtrace, drops the frames of the tracing itself, and resolves
 * each address through dladdr to a module, its load base and a demangled symbol. The two
 * formatters print those frames either with absolute addresses or with offsets within their
 * module.
 */
#include "base/trace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace corvane::base {
namespace {

constexpr std::size_t maxFrames = 63;
// Frames that may come before the caller's: see callFrames.
constexpr std::size_t maxOwnFrames = 4;
constexpr std::string_view unknown = "???";

std::string demangled(const char* symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(symbol, nullptr, nullptr, &status), &std::free);
  // When demangling fails, for example on a C symbol that is not mangled, the raw symbol is kept.
  return status == 0 && name ? name.get() : symbol;
}

CallFrame describe(void* address) {
  CallFrame frame;
  frame.address = reinterpret_cast<std::uintptr_t>(address);
  Dl_info info{};
  // With no module found, the frame keeps only its address, moduleBase stays 0 and both names stay
  // empty.
  if (::dladdr(address, &info) == 0) return frame;
  frame.moduleBase = reinterpret_cast<std::uintptr_t>(info.dli_fbase);
  if (info.dli_fname != nullptr) frame.module = info.dli_fname;
  if (info.dli_sname != nullptr) frame.function = demangled(info.dli_sname);
  return frame;
}

std::string hex(std::uintptr_t value) {
  std::array<char, 2 * sizeof value + 1> digits{};
  std::snprintf(digits.data(), digits.size(), "%jx", static_cast<std::uintmax_t>(value));
  return digits.data();
}

}  // namespace

std::vector<CallFrame> callFrames(int skip) {
  // The trace starts where this function returns to. Ahead of that lie this
  // function's own frame and, in a sanitizer build, the frame of the
  // sanitizer's wrapper of backtrace.
  void* const caller = __builtin_return_address(0);
  // There is room for the frames of the tracing itself beyond the 63 kept, so dropping them still
  // leaves a full trace.
  std::array<void*, maxOwnFrames + maxFrames> addresses{};
  const auto count =
      static_cast<std::size_t>(::backtrace(addresses.data(), static_cast<int>(addresses.size())));
  std::size_t first = 0;
  while (first < std::min(count, maxOwnFrames) && addresses[first] != caller) ++first;
  // If the caller's address is not among them, entry 0 is taken as this function's own and
  // dropped.
  if (first == std::min(count, maxOwnFrames)) first = 1;  // not found: assume only our own
  first += static_cast<std::size_t>(std::max(skip, 0));
  std::vector<CallFrame> frames;
  for (std::size_t i = first; i < count && frames.size() < maxFrames; ++i) {
    frames.push_back(describe(addresses[i]));
  }
  return frames;
}

std::string addressTrace(std::span<const CallFrame> frames) {
  std::string out;
  for (const CallFrame& frame : frames) {
    out += frame.module.value_or(std::string(unknown));
    out += ":0 (0x" + hex(frame.address) + ")\n\t";
    out += frame.function.value_or(std::string(unknown));
    out += ": ???\n";
  }
  return out;
}

std::string offsetTrace(std::span<const CallFrame> frames) {
  std::string out;
  for (const CallFrame& frame : frames) {
    const std::string name = frame.function.value_or(std::string(unknown));
    out += name;
    if (name.find('(') == std::string::npos) out += "()";
    out += "\n\t";
    out += frame.module.value_or(std::string(unknown));
    out += " +0x" + hex(frame.address - frame.moduleBase) + "\n";
  }
  return out;
}

}  // namespace corvane::base
