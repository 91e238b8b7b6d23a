/*
 * Builds a panic report from a text and the call trace, writes it as an exit report and ends the
 * process; failures held as exception pointers take the same path.
 */
#include "base/panic.hpp"

#include <unistd.h>

#include "base/log.hpp"
#include "base/trace.hpp"

namespace corvane::base {

std::string panicReport(std::string_view text) {
  std::string report = "panic: ";
  report += text;
  report += "\n\n";
  report += offsetTrace(callFrames());
  return report;
}

void panic(std::string_view text) {
  writeExitReport(panicReport(text));
  ::_exit(2);
}

std::string failureText(const std::exception_ptr& failure) {
  try {
    // Rethrowing is the only way to reach the exception's what().
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void PanicOnFailure::operator()(const std::exception_ptr& failure) const {
  if (failure) panic(failureText(failure));
}

}  // namespace corvane::base
