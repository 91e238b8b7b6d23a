#include "base/trace.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/panic.hpp"

// Probes for the frames a trace leaves out. They have external linkage (and
// the test binary exports its symbols), so the trace can name them, and they
// use the result after the call, so that no call becomes a jump.
namespace corvane::base::traceprobe {

[[gnu::noinline]] std::string innermostName() {
  return callFrames().at(0).function.value_or("");
}

[[gnu::noinline]] std::string traceForCaller() {
  return callFrames(1).at(0).function.value_or("");
}

[[gnu::noinline]] std::string callerOfTraceForCaller() {
  return traceForCaller() + "";
}

[[gnu::noinline]] std::string panicReportHere(std::string_view text) {
  return panicReport(text) + "";
}

}  // namespace corvane::base::traceprobe

namespace corvane::base {
namespace {

const std::vector<CallFrame> sampleFrames = {
    {0x55d0c0ff1234, 0x55d0c0fe0000, "/usr/bin/corvane", "corvane::main(int, char**)"},
    {0x7f0000002a5b, 0x7f0000000000, "/lib/libc.so.6", "__libc_start_main"},
    {0xdead, 0, std::nullopt, std::nullopt},
};

TEST(CallTrace, AddressShapeNamesModuleAddressAndFunction) {
  EXPECT_EQ(addressTrace(sampleFrames),
            "/usr/bin/corvane:0 (0x55d0c0ff1234)\n\tcorvane::main(int, char**): ???\n"
            "/lib/libc.so.6:0 (0x7f0000002a5b)\n\t__libc_start_main: ???\n"
            "???:0 (0xdead)\n\t???: ???\n");
}

TEST(CallTrace, OffsetShapeNamesFunctionModuleAndOffset) {
  EXPECT_EQ(offsetTrace(sampleFrames),
            "corvane::main(int, char**)\n\t/usr/bin/corvane +0x11234\n"
            "__libc_start_main()\n\t/lib/libc.so.6 +0x2a5b\n"
            "???"  // apart, so that no trigraph forms
            "()\n\t??? +0xdead\n");
}

TEST(CallTrace, StartsAtTheCallerLessTheCallsItSkips) {
  EXPECT_NE(traceprobe::innermostName().find("traceprobe::innermostName"), std::string::npos);
  EXPECT_NE(traceprobe::callerOfTraceForCaller().find("traceprobe::callerOfTraceForCaller"),
            std::string::npos);
}

TEST(CallTrace, LiveFramesAreDescribed) {
  const std::vector<CallFrame> frames = callFrames();
  ASSERT_GE(frames.size(), 2u);
  EXPECT_LE(frames.size(), 63u);
  for (const CallFrame& frame : frames) {
    EXPECT_NE(frame.address, 0u);
    ASSERT_TRUE(frame.module.has_value());
    EXPECT_GE(frame.address, frame.moduleBase);
  }
}

TEST(PanicReport, FailureTextBlankLineThenTheCalls) {
  const std::string report = traceprobe::panicReportHere("listen tcp :1: boom");
  const std::string head = "panic: listen tcp :1: boom\n\n";
  ASSERT_EQ(report.rfind(head, 0), 0u) << report;
  const std::string trace = report.substr(head.size());
  // The first call is panicReport's own, the next its caller's.
  EXPECT_TRUE(trace.starts_with("corvane::base::panicReport")) << trace;
  EXPECT_NE(trace.find("traceprobe::panicReportHere"), std::string::npos) << trace;
  // Pairs of lines: a function with its parameter list, then a tab, a module
  // and an offset.
  std::size_t pos = 0;
  int lines = 0;
  while (pos < trace.size()) {
    const std::size_t end = trace.find('\n', pos);
    ASSERT_NE(end, std::string::npos) << trace;
    const std::string line = trace.substr(pos, end - pos);
    if (lines % 2 == 0) {
      EXPECT_NE(line.find('('), std::string::npos) << line;
      EXPECT_NE(line.front(), '\t') << line;
    } else {
      EXPECT_EQ(line.front(), '\t') << line;
      EXPECT_NE(line.find(" +0x"), std::string::npos) << line;
    }
    pos = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 0);
  EXPECT_EQ(lines % 2, 0);
}

TEST(PanicDeathTest, EndsTheProcessWithStatus2AndTheReport) {
  EXPECT_EXIT(panic("serving ended"), ::testing::ExitedWithCode(2),
              "^panic: serving ended\n\ncorvane::base::panicReport");
}

TEST(PanicDeathTest, ATaskFailureEndsTheProcessWithItsText) {
  panicOnFailure(nullptr);  // a normal end is nothing
  EXPECT_EXIT(panicOnFailure(std::make_exception_ptr(std::runtime_error("copy broke"))),
              ::testing::ExitedWithCode(2), "^panic: copy broke\n\n");
  EXPECT_EXIT(panicOnFailure(std::make_exception_ptr(42)), ::testing::ExitedWithCode(2),
              "^panic: unknown exception\n\n");
}

}  // namespace
}  // namespace corvane::base
