#pragma once

#include <exception>
#include <string>
#include <string_view>

// The fatal end of the process: a failure that no one is there to handle
// (serving itself failed, or a task that nobody awaits ended abnormally)
// ends the whole process with a report, never silently.
namespace corvane::base {

// "panic: <text>\n\n" and the calls in progress (offsetTrace), innermost
// first, this function's own call the first.
[[gnu::noinline]] std::string panicReport(std::string_view text);

// Writes panicReport(text) to standard error as an exit report (what is
// queued first, then the report, directly, each for a bounded time) and ends
// the process with status 2, whether or not the report could be written.
[[noreturn]] void panic(std::string_view text);

// The text of a failure: what() of a standard exception, else
// "unknown exception".
std::string failureText(const std::exception_ptr& failure);

// The completion handler of every task that nothing awaits and that is no
// connection's own (those end only their connection): a normal end is
// nothing, a failure ends the process through panic with the failure's text.
struct PanicOnFailure {
  void operator()(const std::exception_ptr& failure) const;
};
inline constexpr PanicOnFailure panicOnFailure{};

}  // namespace corvane::base
