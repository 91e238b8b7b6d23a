#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

// The gateway and the readers of its output: a reader that goes away or
// stops reading costs lines at most, never the service.
namespace corvane::e2e {
namespace {

constexpr const char* kKey = "sharedky";

std::string link(const std::string& server, const std::string& port,
                 const std::string& key = kKey) {
  return "/wendle/" + server + "/" + port + "/" + requestHash(server, port, key);
}

std::string get(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

std::string ask(int port, const std::string& request) {
  Socket s = Socket::connect(port);
  s.send(request);
  return s.readAll();
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

// Tallies the complete lines of one output stream as they arrive: the
// entries written (each occurrence of a marker stands for one), the lines
// that drop lines say were dropped, and the numbers behind numberMarker, in
// the order they came.
class Tally {
 public:
  Tally(std::vector<std::string> markers, std::string numberMarker)
      : markers_(std::move(markers)), numberMarker_(std::move(numberMarker)) {}

  // Takes in the lines of text not seen yet; text only ever grows.
  void update(const std::string& text) {
    for (std::size_t end = text.find('\n', scanned_); end != std::string::npos;
         end = text.find('\n', scanned_)) {
      countLine(std::string_view(text).substr(scanned_, end - scanned_));
      scanned_ = end + 1;
    }
  }

  std::size_t accounted() const { return written_ + dropped_; }
  std::size_t dropped() const { return dropped_; }
  std::size_t malformedDropLines() const { return malformed_; }
  const std::vector<long>& numbers() const { return numbers_; }

 private:
  void countLine(std::string_view line) {
    for (const std::string& marker : markers_) {
      for (std::size_t at = line.find(marker); at != std::string::npos;
           at = line.find(marker, at + marker.size())) {
        ++written_;
      }
    }
    if (std::size_t at = line.find(numberMarker_); at != std::string::npos) {
      numbers_.push_back(std::atol(std::string(line.substr(at + numberMarker_.size())).c_str()));
    }
    // A drop line may continue a server-and-port print, which ends no line.
    if (std::size_t at = line.find("corvane: "); at != std::string::npos) {
      std::string_view rest = line.substr(at + 9);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      const std::string_view shape = rest.substr(digits);
      if (digits == 0 ||
          (shape != " lines dropped: output stalled" && shape != " line dropped: output stalled")) {
        ++malformed_;
        return;
      }
      dropped_ += std::stoul(std::string(rest.substr(0, digits)));
    }
  }

  const std::vector<std::string> markers_;
  const std::string numberMarker_;
  std::size_t scanned_ = 0;
  std::size_t written_ = 0;
  std::size_t dropped_ = 0;
  std::size_t malformed_ = 0;
  std::vector<long> numbers_;
};

bool ascending(const std::vector<long>& numbers) {
  return std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<long>()) ==
         numbers.end();
}

// A relay through the gateway to a VNC server of the test's on loopback.
class OpenRelay {
 public:
  explicit OpenRelay(int gatewayPort) : viewer_(Socket::connect(gatewayPort)), vnc_(takeOver()) {}

  // One message each way; a read that gets nothing within the patience
  // throws, so a relay that stopped moving bytes fails the test.
  void roundTrip(const std::string& text) {
    viewer_.send(clientFrame(2, text));
    EXPECT_EQ(vnc_.readExactly(text.size()), text);
    vnc_.send(text);
    EXPECT_EQ(readFrame(viewer_).payload, text);
  }

  void close() {
    viewer_.send(clientFrame(8, "\x03\xe8"));
    EXPECT_EQ(readFrame(viewer_).first, 0x88);
    EXPECT_EQ(viewer_.readAll(), "");
    EXPECT_EQ(vnc_.readAll(), "");
  }

 private:
  Socket takeOver() {
    viewer_.send(
        upgradeRequest(link("127.0.0.1", std::to_string(vncServer_.port())), "http://localhost"));
    const std::string answer = viewer_.readUntil("\r\n\r\n");
    EXPECT_TRUE(startsWith(answer, "HTTP/1.1 101 Switching Protocols\r\n")) << answer;
    return vncServer_.accept();
  }

  Listener vncServer_;
  Socket viewer_;
  Socket vnc_;
};

// The child gets what a service manager would give it, whatever the test
// binary itself ignores, blocks or holds open.
TEST(SpawnedChild, StartsWithDefaultSignalsAndOnlyItsStandardStreams) {
  Process cat("/bin/cat", {}, {});
  cat.writeIn("started\n");
  ASSERT_TRUE(cat.waitOutContains("started\n"));
  const std::string proc = "/proc/" + std::to_string(cat.pid());
  // Signals 1 to 31 only: glibc's spawn itself leaves its two internal
  // real-time signals ignored.
  std::ifstream status(proc + "/status");
  std::map<std::string, unsigned long long> masks;
  for (std::string line; std::getline(status, line);) {
    for (const char* name : {"SigBlk:", "SigIgn:"}) {
      if (startsWith(line, name)) {
        masks[name] = std::stoull(line.substr(7), nullptr, 16) & 0x7fffffff;
      }
    }
  }
  EXPECT_EQ(masks, (std::map<std::string, unsigned long long>{{"SigBlk:", 0}, {"SigIgn:", 0}}));
  std::set<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    descriptors.insert(entry.path().filename());
  }
  EXPECT_EQ(descriptors, (std::set<std::string>{"0", "1", "2"}));
}

struct ClosedStream {
  std::string name;
  Readings readings;
};

void PrintTo(const ClosedStream& c, std::ostream* os) {
  *os << c.name;
}

class ClosedOutput : public ::testing::TestWithParam<ClosedStream> {};

// Each request writes to both streams (the ";" in the query makes a notice
// on standard error); the gateway goes on serving after every failed write.
TEST_P(ClosedOutput, ServingGoesOn) {
  e2e::Gateway gw = startGateway({kKey}, {}, GetParam().readings);
  EXPECT_TRUE(startsWith(ask(gw.port, get("/nope?a;b")), "HTTP/1.1 404 Not Found\r\n"));
  EXPECT_EQ(withoutDate(ask(gw.port, get(link("127.0.0.1", "5901", "otherkey") + "?a;b"))),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  {
    OpenRelay relay(gw.port);
    relay.roundTrip("RFB 003.008\n");
    relay.close();
  }
  EXPECT_TRUE(startsWith(ask(gw.port, get("/last?a;b")), "HTTP/1.1 404 Not Found\r\n"));
  EXPECT_FALSE(gw.process->exited()) << "status " << gw.process->wait().value_or(-1);
  // The other stream still carries its lines.
  if (GetParam().readings.out == Reading::collected) {
    EXPECT_TRUE(gw.process->waitOutContains("\"/last?a;b\"\n"));
  } else {
    EXPECT_TRUE(gw.process->waitErrContains("close peer\n"));
  }
  expectNoSanitizerReport(gw);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ClosedOutput,
    ::testing::Values(ClosedStream{"StandardOutput", {Reading::closed, Reading::collected}},
                      ClosedStream{"StandardError", {Reading::collected, Reading::closed}}),
    [](const auto& info) { return info.param.name; });

// Nobody reads either stream while 3,000 requests log on both: far more
// than the pipe and the gateway's queue hold on standard output, so lines
// are dropped there. Every request is still answered, an open relay keeps
// moving bytes throughout, and once reading resumes each stream brings its
// lines in the order they were made, every missing one counted by a drop
// line.
TEST(StalledOutput, HoldsUpNoRequestAndNoRelay) {
  constexpr int kRequests = 3000;
  e2e::Gateway gw = startGateway({kKey}, {}, Readings{Reading::held, Reading::held});
  OpenRelay relay(gw.port);
  relay.roundTrip("before");

  // Relays to a port nothing listens on: each one logs on both streams, and
  // its lines on standard error carry its number.
  const std::string deadPort = std::to_string(freePort());
  const std::string padding(2048, 'p');
  for (int i = 0; i < kRequests; ++i) {
    const std::string number = std::to_string(i);
    if (i % 100 == 0) relay.roundTrip("round trip " + number);
    if (i % 100 == 50) {
      Socket viewer = Socket::connect(gw.port);
      viewer.send(upgradeRequest(link("127.0.0.1", deadPort) + "?n=" + number, "http://localhost"));
      ASSERT_TRUE(startsWith(viewer.readUntil("\r\n\r\n"), "HTTP/1.1 101 Switching Protocols\r\n"));
      ASSERT_EQ(viewer.readAll(), "");
    } else {
      const std::string query = i % 2 == 1 ? "?a;b" : "";
      ASSERT_TRUE(startsWith(ask(gw.port, get("/nope/" + number + "/" + padding + query)),
                             "HTTP/1.1 404 Not Found\r\n"));
    }
  }
  relay.roundTrip("after");

  // What was written, per stream, since the gateway started. Standard
  // output: the open relay's argument line (and its server-and-port print,
  // not counted), then a line for each 404, and for each relay above its
  // argument line, its server-and-port print and its access-log line.
  // Standard error: the open relay's "ServeWS" line (and its URL line, not
  // counted), then a notice for each ";" and three lines for each relay.
  constexpr std::size_t kRelays = kRequests / 100;
  constexpr std::size_t kMadeOut = 1 + (kRequests - kRelays) + 3 * kRelays;
  constexpr std::size_t kMadeErr = 1 + kRequests / 2 + 3 * kRelays;
  const std::string relayUrl = "request url: /wendle/127.0.0.1/" + deadPort + "/*?n=";
  Tally out({"\"/nope/", "[" + std::string(CORVANE_BINARY) + "]", "127.0.0.1" + deadPort, "/*?n="},
            "\"/nope/");
  Tally err({"http: URL query contains semicolon", "[wendle][debug] ServeWS", relayUrl,
             "[wendle][info] new vnc peer failed: "},
            relayUrl);
  gw.process->resumeOut();
  gw.process->resumeErr();
  gw.process->waitOut([&](const std::string& text) {
    out.update(text);
    return out.accounted() >= kMadeOut;
  });
  gw.process->waitErr([&](const std::string& text) {
    err.update(text);
    return err.accounted() >= kMadeErr;
  });

  EXPECT_EQ(out.accounted(), kMadeOut);
  EXPECT_EQ(err.accounted(), kMadeErr);
  EXPECT_GT(out.dropped(), 0u);
  EXPECT_EQ(err.dropped(), 0u) << "standard error holds far less than the bound";
  for (const Tally* tally : {&out, &err}) {
    EXPECT_EQ(tally->malformedDropLines(), 0u);
    EXPECT_FALSE(tally->numbers().empty());
    EXPECT_TRUE(ascending(tally->numbers())) << "lines out of order";
  }
  EXPECT_EQ(err.numbers().size(), kRelays);

  relay.close();
  EXPECT_TRUE(gw.process->waitErrContains("close peer\n"));
  expectNoSanitizerReport(gw);
}

}  // namespace
}  // namespace corvane::e2e
