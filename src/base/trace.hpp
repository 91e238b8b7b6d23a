#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The calls in progress, for the reports of failures. The running binary
// carries no file and line information, so a call is known by its return
// address, the module (executable or shared library) it lies in and the
// symbol the dynamic linker finds for it; a function that is not exported
// has no name.
namespace corvane::base {

struct CallFrame {
  std::uintptr_t address = 0;
  std::uintptr_t moduleBase = 0;        // where the module is loaded; 0 when unknown
  std::optional<std::string> module;    // the module's path
  std::optional<std::string> function;  // demangled where that works, else the raw symbol
};

// The calls in progress in the function that calls this one, innermost
// first, that function's own call the first; `skip` more of the innermost
// are left out, so a function that builds a trace for its caller passes 1
// (and must not be inlined itself). At most 63 calls.
[[gnu::noinline]] std::vector<CallFrame> callFrames(int skip = 0);

// One "<module>:0 (0x<address>)\n\t<function>: ???\n" entry per call: the
// module stands for the source file, and the line is 0, which no file has.
std::string addressTrace(std::span<const CallFrame> frames);

// One "<function>()\n\t<module> +0x<offset in the module>\n" pair per call;
// a name that carries no parameter list gets "()".
std::string offsetTrace(std::span<const CallFrame> frames);

}  // namespace corvane::base
