/*
 * Runs the built gateway binary as a child process, talks to it over sockets, and checks the exact
 * bytes of each answer together with its standard output and standard error. Standard output
 * carries the argument line, the printed server and port, and the access log; standard error
 * carries the relay's own messages. Helpers split access-log lines by fixed columns and build
 * /wendle links whose last segment is requestHash of server, port and key. The Gateway fixture
 * starts one gateway per test with kKey and "extra" and, on teardown, checks that no sanitizer
 * report appeared. The other suites start their own Process to check start-up failures: a port in
 * use, no key, and a stalled standard error.
 */
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/corvane.hpp"
#include "e2e/process.hpp"
#include "e2e/wire.hpp"

namespace corvane::e2e {
namespace {

constexpr const char* kKey = "sharedky";

// One access-log line, taken apart.
struct AccessLine {
  int status = 0;
  std::string latency;
  std::string client;
  std::string method;
  std::string path;  // still quoted
};

// True only when the n characters from at are all ASCII digits; a string too short gives false
// instead of reading past its end.
bool digitsAt(const std::string& s, std::size_t at, std::size_t n) {
  if (s.size() < at + n) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Strips blanks only; "  1.5ms " becomes "1.5ms", and an empty or all-blank text gives "".
std::string trimmed(const std::string& s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// "[TAG] 2024/01/02 - 03:04:05 | 200 |   1.5ms |   127.0.0.1 | GET     "/p"": without
// colour the colour texts are empty and the blanks around them stay.
std::optional<AccessLine> parseAccessLine(const std::string& line) {
  // 34 characters are needed to reach the status digits at 30 to 32. A tag of three capitals sits
  // between '[' and ']'.
  if (line.size() < 34 || line[0] != '[' || line[4] != ']' || line[5] != ' ') return std::nullopt;
  for (std::size_t i = 1; i < 4; ++i) {
    if (line[i] < 'A' || line[i] > 'Z') return std::nullopt;
  }
  // Fixed columns: date yyyy/mm/dd at 6 to 15, " - ", time hh:mm:ss at 19 to 26, " | ", the
  // three-digit status at 30, then " | " at 33.
  if (!digitsAt(line, 6, 4) || line[10] != '/' || !digitsAt(line, 11, 2) || line[13] != '/' ||
      !digitsAt(line, 14, 2) || line.compare(16, 3, " - ") != 0 || !digitsAt(line, 19, 2) ||
      line[21] != ':' || !digitsAt(line, 22, 2) || line[24] != ':' || !digitsAt(line, 25, 2) ||
      line.compare(27, 3, " | ") != 0 || !digitsAt(line, 30, 3) ||
      line.compare(33, 3, " | ") != 0) {
    return std::nullopt;
  }
  AccessLine out;
  out.status = std::stoi(line.substr(30, 3));
  // The padded fields that follow have no fixed width. Latency runs from 36 to the next " | ",
  // then the client, then the method up to the first quote. The path runs from that quote to the
  // end, and the line must end with a quote.
  const std::size_t latencyEnd = line.find(" | ", 36);
  if (latencyEnd == std::string::npos) return std::nullopt;
  out.latency = trimmed(line.substr(36, latencyEnd - 36));
  const std::size_t clientEnd = line.find(" | ", latencyEnd + 3);
  if (clientEnd == std::string::npos) return std::nullopt;
  out.client = trimmed(line.substr(latencyEnd + 3, clientEnd - latencyEnd - 3));
  const std::size_t quote = line.find('"', clientEnd + 3);
  if (quote == std::string::npos || line.back() != '"') return std::nullopt;
  out.method = trimmed(line.substr(clientEnd + 3, quote - clientEnd - 3));
  out.path = line.substr(quote);
  return out;
}

// Splits on '\n'. A last line without an end is kept, but a final '\n' adds no empty entry, so
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Counts line ends only, so a line still being written does not count as one.
std::size_t lineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// For example link("h", "1") is "/wendle/h/1/" + requestHash("h", "1", "sharedky").
std::string link(const std::string& server, const std::string& port,
                 const std::string& key = kKey) {
  return "/wendle/" + server + "/" + port + "/" + requestHash(server, port, key);
}

// One connection per request; readAll returns once the gateway closes it.
std::string ask(int port, const std::string& request) {
  Socket s = Socket::connect(port);
  s.send(request);
  return s.readAll();
}

// Connection: close makes the gateway close after answering, which is what ends ask's readAll.
std::string get(const std::string& path, const std::string& method = "GET") {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    // A terminal type that would allow colour: the log still has none,
    // because standard output is a pipe.
    gw = startGateway({kKey, "extra"}, {{"TERM", "xterm-256color"}});
  }
  // Run after every test, so a sanitizer finding in the gateway fails the test that caused it.
  void TearDown() override { expectNoSanitizerReport(gw); }

  // The key argument never shows; only the program path and "extra" do.
  std::string argumentLine() const { return "[" + std::string(CORVANE_BINARY) + " extra]\n"; }

  // Waits until standard output holds n lines.
  std::string outputLines(std::size_t n) const {
    // Blocks until the predicate holds, then takes all of standard output collected so far.
    gw.process->waitOut([n](const std::string& s) { return lineCount(s) >= n; });
    return gw.process->out();
  }

  e2e::Gateway gw;
};

struct Refused {
  std::string name;
  std::string request;
  std::string answer;  // Date values as "<date>"
};

void PrintTo(const Refused& r, std::ostream* os) {
  *os << r.name;
}

class PreRouting : public Gateway, public ::testing::WithParamInterface<Refused> {};

// Requests the server answers before routing get their fixed bytes and no
// access-log line.
TEST_P(PreRouting, AnsweredByTheServerWithoutALogLine) {
  // These requests are answered before routing, so the only log line the test can see is the one
  // for "/nope", sent after them.
  EXPECT_EQ(withoutDate(ask(gw.port, GetParam().request)), GetParam().answer);
  // A routed request behind it: its line must be the only one.
  ask(gw.port, get("/nope"));
  // Once "/nope" is present, a count of one proves no refused request logged a line before it.
  const std::string out = outputLines(1);
  EXPECT_EQ(lineCount(out), 1u) << out;
  EXPECT_NE(out.find("\"/nope\""), std::string::npos) << out;
}

// The part shared by the plain-text refusals, from the end of the status line to the body.
const std::string kPlain =
    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Answers, PreRouting,
    ::testing::Values(
        Refused{"MalformedEscape", "GET /wendle/a/b/%zz HTTP/1.1\r\nHost: x\r\n\r\n",
                "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
        Refused{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
                "HTTP/1.1 400 Bad Request" + kPlain + "400 Bad Request"},
        Refused{"MissingHost", "GET /wendle/a/b/c HTTP/1.1\r\n\r\n",
                "HTTP/1.1 400 Bad Request: missing required Host header" + kPlain +
                    "400 Bad Request: missing required Host header"},
        Refused{"MalformedHost", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
                "HTTP/1.1 400 Bad Request: malformed Host header" + kPlain +
                    "400 Bad Request: malformed Host header"},
        Refused{"InvalidHeaderName", "GET / HTTP/1.1\r\nHost: x\r\nBad@Name: v\r\n\r\n",
                "HTTP/1.1 400 Bad Request: invalid header name" + kPlain +
                    "400 Bad Request: invalid header name"},
        Refused{"InvalidHeaderValue", "GET / HTTP/1.1\r\nHost: x\r\nX-V: a\x01z\r\n\r\n",
                "HTTP/1.1 400 Bad Request: invalid header value" + kPlain +
                    "400 Bad Request: invalid header value"},
        Refused{"OtherMajorVersion", "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
                "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + kPlain +
                    "505 HTTP Version Not Supported: unsupported protocol version"},
        Refused{"TransferCoding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
                "HTTP/1.1 501 Not Implemented" + kPlain + "Unsupported transfer encoding"},
        Refused{"Expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n",
                "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <date>\r\n"
                "Content-Length: 0\r\n\r\n"},
        Refused{
            "OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <date>\r\nConnection: close\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// One byte over the limit of 1 MiB + 4 KiB, and no end of head: the server
// has to read every byte to see that, so nothing is left unread and its
// close after the answer is an orderly one.
TEST_F(Gateway, HeadOneByteOverTheLimitGets431) {
  // 1048576 + 4096 = 1052672; the head is one byte longer and has no blank line to end it.
  constexpr std::size_t kLimit = 1048576 + 4096;
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Fill: ";
  head.resize(kLimit + 1, 'a');
  Socket s = Socket::connect(gw.port);
  s.send(head);
  EXPECT_EQ(s.readAll(), "HTTP/1.1 431 Request Header Fields Too Large" + kPlain +
                             "431 Request Header Fields Too Large");
}

TEST_F(Gateway, RoutedAnswersAndTheirLogLines) {
  // A link hashed with another key, so it never matches.
  const std::string wrong = link("127.0.0.1", "5901", "otherkey");
  EXPECT_EQ(withoutDate(ask(gw.port, get("/nope"))),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
            "Content-Length: 18\r\nConnection: close\r\n\r\n404 page not found");
  // A POST to the route's path gets 404, yet its log line still shows the hash as "*".
  EXPECT_EQ(withoutDate(ask(gw.port, get(wrong, "POST"))),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nDate: <date>\r\n"
            "Content-Length: 18\r\nConnection: close\r\n\r\n404 page not found");
  // A trailing slash gets a 301 to the path without it, keeping the query. The body is `<a href="`
  // (9 characters), the location, and `">Moved Permanently</a>.\n\n` (26), so its length is 35 +
  // path + 4 for "?a=1".
  EXPECT_EQ(withoutDate(ask(gw.port, get(wrong + "/?a=1"))),
            "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Location: " +
                wrong +
                "?a=1\r\nDate: <date>\r\n"
                "Content-Length: " +
                std::to_string(35 + wrong.size() + 4) + "\r\nConnection: close\r\n\r\n" +
                "<a href=\"" + wrong + "?a=1\">Moved Permanently</a>.\n\n");
  // A mismatch: the empty 200.
  EXPECT_EQ(withoutDate(ask(gw.port, get(wrong + "?q=1"))),
            "HTTP/1.1 200 OK\r\nDate: <date>\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");

  // 404, 404, nothing for the redirect, then the argument line and 200.
  const std::string out = outputLines(4);
  // TERM allows colour, but no escape byte appears while standard output is a pipe.
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << "colour in a redirected log";
  const std::vector<std::string> got = lines(out);
  ASSERT_EQ(got.size(), 4u) << out;
  // The argument line comes from the mismatch handler and precedes that request's log line; the
  // redirect writes nothing.
  EXPECT_EQ(got[2] + "\n", argumentLine());
  struct Expected {
    std::size_t index;
    int status;
    std::string method;
    std::string path;
  };
  for (const Expected& e : {Expected{0, 404, "GET", "\"/nope\""},
                            Expected{1, 404, "POST", "\"/wendle/127.0.0.1/5901/*\""},
                            Expected{3, 200, "GET", "\"/wendle/127.0.0.1/5901/*?q=1\""}}) {
    std::optional<AccessLine> line = parseAccessLine(got[e.index]);
    ASSERT_TRUE(line) << got[e.index];
    EXPECT_EQ(line->status, e.status) << got[e.index];
    EXPECT_EQ(line->method, e.method) << got[e.index];
    EXPECT_EQ(line->client, "127.0.0.1") << got[e.index];
    EXPECT_EQ(line->path, e.path) << got[e.index];
  }
  // Nothing on standard error for any of these requests.
  EXPECT_EQ(gw.process->err(), "");
}

TEST_F(Gateway, RefusedForWantOfOrigin) {
  const std::string path = link("127.0.0.1", "5901");
  // An empty Origin is refused, and the 403 is written raw with no other headers.
  EXPECT_EQ(ask(gw.port, upgradeRequest(path, "")), "HTTP/1.1 403 Forbidden\r\n\r\n");
  const std::string out = outputLines(2);
  // The server and port are printed with no line end, so the access-log line
  // continues that line.
  ASSERT_EQ(out.rfind(argumentLine() + "127.0.0.15901[", 0), 0u) << out;
  // "127.0.0.15901" is 13 characters, so the log line starts after it.
  std::optional<AccessLine> line = parseAccessLine(lines(out)[1].substr(13));
  ASSERT_TRUE(line) << out;
  EXPECT_EQ(line->status, 200);
  EXPECT_EQ(line->path, "\"/wendle/127.0.0.1/5901/*\"");
  // Neither the hash nor the key shows in standard output.
  EXPECT_EQ(out.find(requestHash("127.0.0.1", "5901", kKey)), std::string::npos);
  EXPECT_EQ(out.find(kKey), std::string::npos);
}

// Bytes from the VNC server reach the viewer as binary frames, the payloads
// of the viewer's frames reach the VNC server as one stream, and the viewer's
// close ends both sides.
TEST_F(Gateway, RelaysBothWaysWithExactFrames) {
  // The target the gateway dials, on a free port of its own.
  Listener vncServer;
  const std::string port = std::to_string(vncServer.port());
  const std::string path = link("127.0.0.1", port);
  Socket viewer = Socket::connect(gw.port);
  // A frame sent right behind the request is the start of the relay's data.
  viewer.send(upgradeRequest(path, "http://localhost") + clientFrame(2, "early"));
  // Reads only up to the blank line, so frames that follow stay unread in the socket.
  EXPECT_EQ(viewer.readUntil("\r\n\r\n"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
  // The frame sent behind the request is the first data the target gets.
  Socket vnc = vncServer.accept();
  EXPECT_EQ(vnc.readExactly(5), "early");

  vnc.send("RFB 003.008\n");
  Frame first = readFrame(viewer);
  // 0x82 is a final binary frame: FIN bit plus opcode 2.
  EXPECT_EQ(first.first, 0x82);
  EXPECT_EQ(first.payload, "RFB 003.008\n");

  // The payload of a text frame (opcode 1) is passed on as raw bytes like a binary one: 12 + 8 =
  // 20 bytes in one stream.
  viewer.send(clientFrame(2, "RFB 003.008\n") + clientFrame(1, "text too"));
  EXPECT_EQ(vnc.readExactly(20), "RFB 003.008\ntext too");

  // Large payloads both ways; towards the viewer in frames of at most 32768.
  std::string big(100000, '\0');
  // A pattern that shifts every 251 bytes, so lost, repeated or reordered chunks would not compare
  // equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
  viewer.send(clientFrame(2, big));
  EXPECT_EQ(vnc.readExactly(big.size()), big);
  vnc.send(big);
  std::string received;
  while (received.size() < big.size()) {
    Frame f = readFrame(viewer);
    ASSERT_EQ(f.first, 0x82);
    // At most 32768 bytes per frame, so 100000 bytes arrive in at least four frames.
    ASSERT_LE(f.payload.size(), 32768u);
    received += f.payload;
  }
  EXPECT_EQ(received, big);

  // The viewer's close frame (opcode 8) with a two-byte payload; the gateway answers with a close
  // frame (0x88) carrying the same payload.
  viewer.send(clientFrame(8, "\x03\xe8"));
  Frame closing = readFrame(viewer);
  EXPECT_EQ(closing.first, 0x88);
  EXPECT_EQ(closing.payload, "\x03\xe8");
  // After the close exchange both connections end with no further bytes.
  EXPECT_EQ(viewer.readAll(), "");
  EXPECT_EQ(vnc.readAll(), "");

  // Standard error is checked only after "close peer" appears, so the relay's messages are
  // complete.
  ASSERT_TRUE(gw.process->waitErrContains("close peer"));
  const std::string err = gw.process->err();
  EXPECT_NE(err.find("[wendle][debug] request url: /wendle/127.0.0.1/" + port + "/*\n"),
            std::string::npos)
      << err;
  const std::string out = outputLines(2);
  std::optional<AccessLine> line = parseAccessLine(lines(out)[1].substr(9 + port.size()));
  ASSERT_TRUE(line) << out;
  EXPECT_EQ(line->status, 200);
  const std::string hash = requestHash("127.0.0.1", port, kKey);
  EXPECT_EQ(out.find(hash), std::string::npos) << out;
  EXPECT_EQ(err.find(hash), std::string::npos) << err;
}

// A hash written with percent escapes matches by its decoded text; neither
// form shows in any output. Nothing listens on the target, so the viewer's
// connection closes after the 101 without a close frame.
TEST_F(Gateway, EscapedHashMatchesAndStaysHidden) {
  // Nothing listens on this port, so the dial to the target is refused.
  const std::string port = std::to_string(freePort());
  const std::string hash = requestHash("127.0.0.1", port, kKey);
  char escaped[4];
  // "%%%02X" writes '%' and two uppercase hex digits of the first hash character, three characters
  // plus the terminator; '3' (0x33) becomes "%33".
  std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(hash[0]));
  const std::string rawHash = escaped + hash.substr(1);
  Socket viewer = Socket::connect(gw.port);
  viewer.send(upgradeRequest("/wendle/127.0.0.1/" + port + "/" + rawHash, "http://localhost"));
  EXPECT_EQ(viewer.readUntil("\r\n\r\n").rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
  EXPECT_EQ(viewer.readAll(), "");

  ASSERT_TRUE(gw.process->waitErrContains("new vnc peer failed: "));
  const std::string err = gw.process->err();
  EXPECT_NE(err.find("[wendle][debug] request url: /wendle/127.0.0.1/" + port + "/*\n"),
            std::string::npos)
      << err;
  EXPECT_NE(
      err.find(
          "[wendle][info] new vnc peer failed: cannot connect to vnc backend: dial tcp 127.0.0.1:" +
          port + ": connect: connection refused\n"),
      std::string::npos)
      << err;
  EXPECT_EQ(err.find("close peer"), std::string::npos) << err;
  const std::string out = outputLines(2);
  // The decoded hash, the escaped form, and the tail both share must all stay out of both streams.
  for (const std::string& secret : {hash, rawHash, hash.substr(1)}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
  }
}

// The binary that ships runs on jemalloc with its built-in settings: jemalloc
// names any setting it rejects on standard error, and the thread that hands
// freed pages back runs only when the settings took effect.
TEST_F(Gateway, RunsOnItsAllocatorWithItsSettings) {
  // Set at build time; any other allocator skips the test.
  if (std::string_view(CORVANE_ALLOCATOR) != "jemalloc") {
    GTEST_SKIP() << "built with the system's allocator";
  }
  const std::string tasks = "/proc/" + std::to_string(gw.process->pid()) + "/task";
  auto hasReturningThread = [&] {
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "jemalloc_bg_thd") return true;
    }
    return false;
  };
  // Polls every 10 ms until kPatience runs out, since the thread may start after the process does.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!hasReturningThread() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(hasReturningThread());
  // jemalloc's complaints about settings begin with "<jemalloc>".
  EXPECT_EQ(gw.process->err().find("<jemalloc>"), std::string::npos) << gw.process->err();
}

TEST(GatewayStart, PortInUseIsAPanicWithStatus2) {
  Listener taken;
  // PORT names the port the Listener already holds, so the gateway's listen has to fail.
  Process gw(CORVANE_BINARY, {kKey}, {{"PORT", std::to_string(taken.port())}});
  EXPECT_EQ(gw.wait(), 2);
  // The predicate never holds, so this returns only once standard error closes and all of it has
  // been read.
  gw.waitErr([](const std::string&) { return false; });  // until the stream closes
  const std::string err = gw.err();
  const std::string first =
      "panic: listen tcp :" + std::to_string(taken.port()) + ": bind: address already in use\n\n";
  ASSERT_EQ(err.rfind(first, 0), 0u) << err;
  // Then the calls in progress: a function, then its module and offset.
  const std::vector<std::string> trace = lines(err.substr(first.size()));
  ASSERT_GE(trace.size(), 2u) << err;
  EXPECT_NE(err.find("corvane::main("), std::string::npos) << err;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    // Even lines name a function and do not begin with a tab; odd lines begin with one.
    EXPECT_EQ(trace[i].front() == '\t', i % 2 == 1) << trace[i];
  }
  // Standard output stays empty when the listen fails.
  EXPECT_EQ(gw.out(), "");
}

// Standard error a full pipe that nobody reads, as from a log collector that
// hangs: a fatal report waits for it only so long, and the process ends with
// its status all the same, so that a service manager can start it again.
struct StalledReport {
  std::string name;
  std::vector<std::string> args;
  int status;
};

void PrintTo(const StalledReport& c, std::ostream* os) {
  *os << c.name;
}

class GatewayEndWithStalledError : public ::testing::TestWithParam<StalledReport> {};

TEST_P(GatewayEndWithStalledError, StillEndsWithItsStatus) {
  Listener taken;  // the port a gateway with a key fails to listen on
  // Unsets the default key, so the case without arguments has no key at all.
  Process gw(CORVANE_BINARY, GetParam().args,
             {{"CORVANE_DEFAULT_KEY", std::nullopt}, {"PORT", std::to_string(taken.port())}},
             Readings{Reading::collected, Reading::full});
  EXPECT_EQ(gw.wait(), GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayEndWithStalledError,
                         ::testing::Values(StalledReport{"PortInUse", {kKey}, 2},
                                           StalledReport{"NoKey", {}, 1}),
                         [](const auto& info) { return info.param.name; });

struct NoKey {
  std::string name;
  std::vector<std::string> args;
  // nullopt leaves the variable unset and "" sets it empty; both count as no key.
  std::optional<std::string> defaultKey;
};

void PrintTo(const NoKey& c, std::ostream* os) {
  *os << c.name;
}

class GatewayWithoutKey : public ::testing::TestWithParam<NoKey> {};

TEST_P(GatewayWithoutKey, RefusesToStart) {
  // The port stays taken, so a gateway that got as far as listening would end with 2; status 1
  // shows the key check stops it first.
  Listener stillFree;  // the port it would listen on, if it got that far
  const int port = stillFree.port();
  Process gw(CORVANE_BINARY, GetParam().args,
             {{"CORVANE_DEFAULT_KEY", GetParam().defaultKey}, {"PORT", std::to_string(port)}});
  EXPECT_EQ(gw.wait(), 1);
  gw.waitErr([](const std::string&) { return false; });
  EXPECT_EQ(gw.err(),
            "corvane: no key: pass it as the first argument or set CORVANE_DEFAULT_KEY\n");
  EXPECT_EQ(gw.out(), "");
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayWithoutKey,
                         ::testing::Values(NoKey{"NoDefault", {}, std::nullopt},
                                           NoKey{"EmptyDefault", {}, ""}),
                         [](const auto& info) { return info.param.name; });

// The answer to a plain GET whose hash matches.
std::string notWebSocket() {
  return "HTTP/1.1 400 Bad Request\r\n\r\nnot websocket protocol";
}

TEST(GatewayKey, DefaultKeyFromTheEnvironment) {
  // With no arguments the key comes from CORVANE_DEFAULT_KEY: a link made with it matches, one
  // made with kKey gets the empty 200.
  e2e::Gateway gw = startGateway({}, {{"CORVANE_DEFAULT_KEY", "envkeyab"}});
  EXPECT_EQ(ask(gw.port, get(link("h", "1", "envkeyab"))), notWebSocket());
  EXPECT_NE(ask(gw.port, get(link("h", "1", kKey))), notWebSocket());
  // Four lines: an argument line plus a log line for each of the two requests.
  gw.process->waitOut([](const std::string& s) { return lineCount(s) >= 4; });
  const std::string out = gw.process->out();
  // "h1" is the printed server and port, and "[" opens the log line that continues it.
  EXPECT_EQ(out.rfind("[" + std::string(CORVANE_BINARY) + "]\nh1[", 0), 0u) << out;
  EXPECT_EQ(out.find("envkeyab"), std::string::npos) << out;
}

TEST(GatewayKey, EmptyArgumentIsTheKey) {
  // An empty first argument is the key, even though the default is set; the empty third entry
  // leaves two blanks in the argument line.
  e2e::Gateway gw = startGateway({"", "a", "", "b"}, {{"CORVANE_DEFAULT_KEY", "envkeyab"}});
  EXPECT_EQ(ask(gw.port, get(link("h", "1", ""))), notWebSocket());
  EXPECT_NE(ask(gw.port, get(link("h", "1", "envkeyab"))), notWebSocket());
  gw.process->waitOut([](const std::string& s) { return lineCount(s) >= 4; });
  const std::string out = gw.process->out();
  EXPECT_EQ(out.rfind("[" + std::string(CORVANE_BINARY) + " a  b]\nh1[", 0), 0u) << out;
}

TEST(GatewayKey, ThreeArgumentsLeaveTheFirstOut) {
  // The first of three arguments is the key and stays out of the argument line.
  e2e::Gateway gw = startGateway({kKey, "second", "third"});
  EXPECT_EQ(ask(gw.port, get(link("h", "1"))), notWebSocket());
  gw.process->waitOut([](const std::string& s) { return lineCount(s) >= 2; });
  const std::string out = gw.process->out();
  EXPECT_EQ(out.rfind("[" + std::string(CORVANE_BINARY) + " second third]\nh1[", 0), 0u) << out;
  EXPECT_EQ(out.find(kKey), std::string::npos) << out;
}

}  // namespace
}  // namespace corvane::e2e
