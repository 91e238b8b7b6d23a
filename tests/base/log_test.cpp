/*
 * Tests processLog, which writes each text to standard error behind a "YYYY/MM/DD hh:mm:ss "
 * stamp, and localTimeText, which renders a time in that shape. Output is captured from stderr,
 * the stamp is stripped with logStampLength and the rest is compared. One test writes from two
 * threads to show that lines never interleave.
 */
#include "base/log.hpp"

#include "base/log_stamp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::base {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string logged(std::string_view text) {
  // The capture has to start before processLog writes, or the line goes to the real stderr.
  CaptureStderr();
  processLog(text);
  return GetCapturedStderr();
}

std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> result;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

using corvane::testsupport::logStampLength;

// The text behind the date and time, or a failure when there is no stamp.
std::string afterStamp(const std::string& line) {
  // Zero means the line does not start with the stamp's shape. The case fails but still returns
  // the whole line, so the comparison also reports it.
  std::size_t n = logStampLength(line);
  if (n == 0) {
    ADD_FAILURE() << "no date and time in front of: " << line;
    return line;
  }
  return line.substr(n);
}

// What one logged text becomes behind the date, the time and a blank.
struct LineCase {
  const char* name;
  std::string text;
  std::string line;
};

void PrintTo(const LineCase& c, std::ostream* os) {
  *os << c.name;
}

class ProcessLogLine : public testing::TestWithParam<LineCase> {};

// Each text gains exactly one trailing newline and is printed literally, not used as a format.
TEST_P(ProcessLogLine, IsTimeBlankTextAndOneLineEnd) {
  EXPECT_EQ(afterStamp(logged(GetParam().text)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Texts, ProcessLogLine,
                         testing::Values(LineCase{"TextGetsALineEnd", "text", "text\n"},
                                         LineCase{"LineEndIsNotDoubled", "done\n", "done\n"},
                                         LineCase{"EmptyTextIsALineEnd", "", "\n"},
                                         LineCase{"FormatCharactersStandAsWritten",
                                                  "[wendle][info] 100% /a%20b %v",
                                                  "[wendle][info] 100% /a%20b %v\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A stamp needs a blank after the seconds, slashes in the date and four year digits.
TEST(ProcessLog, StampShapeIsRecognised) {
  EXPECT_EQ(logStampLength("2023/01/03 09:05:07 x"), 20u);
  EXPECT_EQ(logStampLength("2023/01/03 09:05:07x"), 0u);
  EXPECT_EQ(logStampLength("2023-01-03 09:05:07 x"), 0u);
  EXPECT_EQ(logStampLength("023/01/03 09:05:07 x"), 0u);
}

// Sets TZ for one test and restores it afterwards.
class FixedZone : public testing::Test {
 protected:
  // tzset makes the C library reread TZ, so local time is UTC during the test and the saved zone
  // again afterwards.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(FixedZone, LocalTimeTextIsZeroPaddedDateAndClock) {
  auto t = std::chrono::system_clock::from_time_t(1672736707);  // 2023-01-03 09:05:07 UTC
  EXPECT_EQ(localTimeText(t), "2023/01/03 09:05:07");
  EXPECT_EQ(localTimeText(t, " - "), "2023/01/03 - 09:05:07");
  // 999 ms later still prints :07, so the sub-second part is cut off, not rounded.
  EXPECT_EQ(localTimeText(t + std::chrono::milliseconds(999)), "2023/01/03 09:05:07");
}

TEST(ProcessLogAcrossThreads, ConcurrentLinesStayWhole) {
  // Two threads each write 2000 lines of 300 identical bytes. A torn write would leave a line that
  // mixes a and b, or a line split in two.
  constexpr int perThread = 2000;
  const std::string long_a(300, 'a');
  const std::string long_b(300, 'b');
  CaptureStderr();
  std::thread ta([&] {
    for (int i = 0; i < perThread; ++i) processLog(long_a);
  });
  std::thread tb([&] {
    for (int i = 0; i < perThread; ++i) processLog(long_b);
  });
  ta.join();
  tb.join();
  std::vector<std::string> got = lines(GetCapturedStderr());
  // The exact count rules out lines merged together or split across newlines.
  ASSERT_EQ(got.size(), 2u * perThread);
  int as = 0, bs = 0;
  for (const std::string& line : got) {
    std::size_t stamp = logStampLength(line);
    ASSERT_NE(stamp, 0u) << line;
    std::string text = line.substr(stamp);
    if (text == long_a) {
      ++as;
    } else if (text == long_b) {
      ++bs;
    } else {
      FAIL() << "torn line: " << line;
    }
  }
  EXPECT_EQ(as, perThread);
  EXPECT_EQ(bs, perThread);
}

}  // namespace
}  // namespace corvane::base
