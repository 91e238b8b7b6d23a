/*
 * Tests the wendle logger: which bits of the level let Infof, Debugf and Info through, the exact
 * line written to standard error, and how a message is handed to an outside Logger instead of
 * standard error. Each action runs with standard error captured, and lineTextOf cuts off the
 * leading date and time so whole lines can be compared. RecordingLogger stands in for the outside
 * Logger and keeps every call with its values turned to text, while LoggerTestPeer reaches the
 * private print that both paths go through.
 */
#include "wendle/log.hpp"

#include "base/log_stamp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace wendle {

// Reaches the logger's internal print for the tests below.
struct LoggerTestPeer {
  // The span covers the braced list's storage, which lasts only until this call returns.
  static void print(const logger& l, std::string_view levelName,
                    std::initializer_list<base::Value> values) {
    l.print(levelName, std::span<const base::Value>(values.begin(), values.size()));
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// An outside Logger that records every call.
class RecordingLogger : public Logger {
 public:
  // The defaulted comparison lets ElementsAre match whole calls, format and values included.
  struct Call {
    std::string op;
    std::string format;
    std::vector<std::string> values;
    bool operator==(const Call&) const = default;
  };

  void Debugf(std::string_view format, std::span<const base::Value> values) override {
    record("Debugf", format, values);
  }
  void Infof(std::string_view format, std::span<const base::Value> values) override {
    record("Infof", format, values);
  }

  std::vector<Call> calls;

 private:
  // Values are turned to text at once because the span refers to storage owned by the caller.
  void record(std::string op, std::string_view format, std::span<const base::Value> values) {
    Call call{std::move(op), std::string(format), {}};
    for (const base::Value& v : values) call.values.push_back(v.text());
    calls.push_back(std::move(call));
  }
};

// Prints a call as, for example, Infof("[wendle] %v", "ab"), so a failed ElementsAre shows
// readable calls.
void PrintTo(const RecordingLogger::Call& c, std::ostream* os) {
  *os << c.op << "(\"" << c.format << "\"";
  for (const std::string& v : c.values) *os << ", \"" << v << "\"";
  *os << ")";
}

// What one action wrote to standard error.
std::string stderrOf(const std::function<void()>& action) {
  CaptureStderr();
  action();
  return GetCapturedStderr();
}

// What follows the date and time of the one line that the action wrote.
std::string lineTextOf(const std::function<void()>& action) {
  std::string out = stderrOf(action);
  std::size_t stamp = corvane::testsupport::logStampLength(out);
  // A zero length means no stamp was found; the failure is recorded and the whole output returned,
  // so the caller's comparison also fails and shows it.
  if (stamp == 0) {
    ADD_FAILURE() << "no date and time in front of: " << out;
    return out;
  }
  return out.substr(stamp);
}

using Op = std::function<void(const logger&)>;
// Each operation is run through a fresh logger per level, so one operation's output never mixes
// with another's.
const Op infofOp = [](const logger& l) { l.Infof("i %v", "x"); };
const Op debugfOp = [](const logger& l) { l.Debugf("d %v", "x"); };
const Op infoOp = [](const logger& l) { l.Info("x"); };

// level is the raw bit set given to NewLogger; each bool says whether that operation must produce
// output.
struct LevelCase {
  std::uint32_t level;
  bool infof, debugf, info;
};

void PrintTo(const LevelCase& c, std::ostream* os) {
  *os << "level " << c.level;
}

class LoggerLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LoggerLevels, OnlyTheLevelsBitLetsAMessageOut) {
  const LevelCase& c = GetParam();
  const std::pair<const Op*, bool> ops[] = {
      {&infofOp, c.infof}, {&debugfOp, c.debugf}, {&infoOp, c.info}};
  // For each operation one logger has no outside Logger and must write to standard error exactly
  // when allowed; the other has one, must leave standard error empty, and must record one call or
  // none.
  for (auto [op, writes] : ops) {
    auto toStderr = NewLogger(c.level, nullptr);
    EXPECT_EQ(!stderrOf([&] { (*op)(*toStderr); }).empty(), writes);

    RecordingLogger outside;
    auto toOutside = NewLogger(c.level, &outside);
    EXPECT_EQ(stderrOf([&] { (*op)(*toOutside); }), "");
    EXPECT_EQ(outside.calls.size(), writes ? 1u : 0u);
  }
}

// Bit value 1 enables Infof and Info, bit value 2 enables Debugf, and higher bits are ignored: 5
// acts as 1, 7 as 3, and 0xFFFFFFFC, whose two low bits are clear, as 0. The last argument names
// each instance by its level.
INSTANTIATE_TEST_SUITE_P(
    Table, LoggerLevels,
    ::testing::Values(LevelCase{0, false, false, false}, LevelCase{1, true, false, true},
                      LevelCase{2, false, true, false}, LevelCase{3, true, true, true},
                      LevelCase{4, false, false, false}, LevelCase{5, true, false, true},
                      LevelCase{7, true, true, true}, LevelCase{0xFFFFFFFC, false, false, false}),
    [](const auto& info) { return std::to_string(info.param.level); });

// DebugLevel is 3, so it includes the info bit; NewLogger keeps the level unmasked, so 0xFFFFFFF8
// reads back unchanged.
TEST(Logger, ConstantsAndNewLoggerStoreExactly) {
  EXPECT_EQ(InfoFlag, 1u);
  EXPECT_EQ(DebugFlag, 2u);
  EXPECT_EQ(InfoLevel, 1u);
  EXPECT_EQ(DebugLevel, 3u);
  RecordingLogger outside;
  auto l = NewLogger(0xFFFFFFF8, &outside);
  EXPECT_EQ(l->level, 0xFFFFFFF8u);
  EXPECT_EQ(l->logger, &outside);
  EXPECT_EQ(NewLogger(0, nullptr)->logger, nullptr);
}

const base::Error dialFailed("cannot connect to vnc backend",
                             base::Error("dial tcp 127.0.0.1:5901: connect: connection refused"));

TEST(LoggerLine, Table) {
  auto l = NewLogger(DebugLevel, nullptr);
  const base::Error e1("first"), e2("second");
  struct Case {
    const char* name;
    std::function<void()> log;
    std::string want;
  };
  // Every line is the bracketed name and level, the message and one newline. Values are copied
  // verbatim, percent signs included, so Info turns "100%" and "%v%%" into 100%%v%%, while the
  // format's own %% becomes a single percent; a format already ending in a newline gets no second
  // one.
  const Case cases[] = {
      {"debugf without values", [&] { l->Debugf("ServeWS"); }, "[wendle][debug] ServeWS\n"},
      {"infof with an error", [&] { l->Infof("new vnc peer failed: %v", dialFailed); },
       "[wendle][info] new vnc peer failed: cannot connect to vnc backend: dial tcp "
       "127.0.0.1:5901: connect: connection refused\n"},
      {"info with one error", [&] { l->Info(dialFailed); },
       "[wendle][info] cannot connect to vnc backend: dial tcp 127.0.0.1:5901: connect: "
       "connection refused\n"},
      {"info joins texts", [&] { l->Info("a", "b"); }, "[wendle][info] ab\n"},
      {"info joins errors with a blank", [&] { l->Info(e1, e2); }, "[wendle][info] first second\n"},
      {"info joins text and error without", [&] { l->Info("close peer:", e1); },
       "[wendle][info] close peer:first\n"},
      {"info without values", [&] { l->Info(); }, "[wendle][info] \n"},
      {"percent signs in a value", [&] { l->Infof("ServeWS %v", "/wendle/a%20b/5901%v"); },
       "[wendle][info] ServeWS /wendle/a%20b/5901%v\n"},
      {"percent signs in info values", [&] { l->Info("100%", "%v%%"); },
       "[wendle][info] 100%%v%%\n"},
      {"the format's own escaped percent", [&] { l->Debugf("50%% done"); },
       "[wendle][debug] 50% done\n"},
      {"line end already there", [&] { l->Infof("bye\n"); }, "[wendle][info] bye\n"},
      {"close peer", [&] { l->Info("close peer"); }, "[wendle][info] close peer\n"},
  };
  // Each row is captured on its own so lineTextOf sees exactly one line; the row name labels a
  // failure.
  for (const Case& c : cases) {
    EXPECT_EQ(lineTextOf(c.log), c.want) << c.name;
  }
}

// The outside Logger always gets the fixed format "[wendle] %v" with the finished message as its
// single value, so percent signs in the message reach it unparsed; Debugf maps to Debugf, both
// Infof and Info map to Infof, and Info without values gives an empty string.
TEST(LoggerOutside, ReceivesTheMessageAsTheOneValue) {
  RecordingLogger outside;
  auto l = NewLogger(DebugLevel, &outside);
  std::string err = stderrOf([&] {
    l->Debugf("ServeWS");
    l->Infof("new vnc peer failed: %v", dialFailed);
    l->Info("a", "b");
    l->Info();
    l->Infof("%v", "100% /a%20b %v");
  });
  EXPECT_EQ(err, "") << "the process log gets nothing";
  using Call = RecordingLogger::Call;
  EXPECT_THAT(
      outside.calls,
      ElementsAre(Call{"Debugf", "[wendle] %v", {"ServeWS"}},
                  Call{"Infof", "[wendle] %v", {"new vnc peer failed: " + dialFailed.text()}},
                  Call{"Infof", "[wendle] %v", {"ab"}}, Call{"Infof", "[wendle] %v", {""}},
                  Call{"Infof", "[wendle] %v", {"100% /a%20b %v"}}));
}

TEST(LoggerOutside, BitClearMeansNotCalled) {
  RecordingLogger outside;
  // Level 0 clears both bits, so no method of the outside Logger may be called.
  auto l = NewLogger(0, &outside);
  l->Debugf("ServeWS");
  l->Infof("x");
  l->Info("x");
  EXPECT_TRUE(outside.calls.empty());
}

// print sends to Debugf only for the exact name "debug"; another case, a trailing blank or an
// empty name all go to Infof.
TEST(LoggerPrint, OnlyTheExactNameDebugSelectsDebugf) {
  RecordingLogger outside;
  // print does not look at the level bits again.
  auto l = NewLogger(0, &outside);
  for (const char* name : {"debug", "Debug", "DEBUG", "info", "debug ", ""}) {
    LoggerTestPeer::print(*l, name, {"m"});
  }
  std::vector<std::string> ops;
  for (const auto& call : outside.calls) ops.push_back(call.op);
  EXPECT_THAT(ops, ElementsAre("Debugf", "Infof", "Infof", "Infof", "Infof", "Infof"));
}

// On the standard-error path the name is printed in brackets as given, and the text "m" and the
// error "e" are joined without a separator into "me".
TEST(LoggerPrint, ProcessLogTakesAnyLevelName) {
  auto l = NewLogger(0, nullptr);
  EXPECT_EQ(lineTextOf([&] {
              LoggerTestPeer::print(*l, "Debug", {"m", base::Error("e")});
            }),
            "[wendle][Debug] me\n");
}

// A value whose conversion to text is counted.
struct Counted {
  int* conversions;
};
// Bumps the counter behind the pointer on every call, so a test can see how often a Counted was
// turned to text.
std::string defaultText(const Counted& c) {
  ++*c.conversions;
  return "counted";
}

// A message whose bit is clear must cost no conversion, whatever the outside Logger; an allowed
// one converts its value exactly once, giving the single value "peer counted".
TEST(Logger, BitClearMessagesAreNeverConverted) {
  int conversions = 0;
  RecordingLogger outside;
  auto infoOnly = NewLogger(InfoLevel, &outside);
  infoOnly->Debugf("peer %v", Counted{&conversions});
  EXPECT_EQ(conversions, 0);

  auto silent = NewLogger(0, nullptr);
  silent->Infof("peer %v", Counted{&conversions});
  silent->Info(Counted{&conversions});
  silent->Debugf("peer %v", Counted{&conversions});
  EXPECT_EQ(conversions, 0);
  EXPECT_TRUE(outside.calls.empty());

  infoOnly->Infof("peer %v", Counted{&conversions});
  EXPECT_EQ(conversions, 1);
  ASSERT_EQ(outside.calls.size(), 1u);
  EXPECT_EQ(outside.calls[0].values, std::vector<std::string>{"peer counted"});
}

}  // namespace
}  // namespace wendle
