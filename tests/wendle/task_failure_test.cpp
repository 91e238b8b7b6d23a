#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "wendle/relay_harness.hpp"

namespace wendle {
namespace {

class RelayTaskFailure : public testing::RelayTest {};

// The copy task is awaited by no one, so its failure cannot be stopped
// anywhere: it ends the process with the panic report, never silently
// leaving a relay that copies in one direction only.
TEST_F(RelayTaskFailure, AFailingCopyTaskEndsTheProcessWithAPanic) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        log.afterCall = [](const testing::RecordingLogger::Call& call) {
          if (call.message.starts_with("copy target(")) throw std::runtime_error("logger broke");
        };
        Relay r = start();
        r.vnc.send("down");  // the copy task is under way
        ASSERT_TRUE(testing::readFrame(r.viewer));
        r.vnc.reset();  // it logs the reset, and the logger throws
        std::this_thread::sleep_for(testing::kPatience);  // safety net: the panic comes first
      },
      ::testing::ExitedWithCode(2), "^panic: logger broke\n\n.+");
}

}  // namespace
}  // namespace wendle
