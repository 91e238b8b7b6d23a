/*
 * Checks the HTTP/1.x request reader: parseHead turning a complete head into a Request with
 * framing flags or a Refusal, refusalAnswer turning a refusal into response bytes, HeadScanner
 * finding where a head ends and applying maxHeadBytes, decodePath, and ChunkedBody reading a
 * chunked body from successive buffers. Accepted heads are checked field by field and rejected
 * heads only for which refusal they get, one table row per rule. Scanner and chunked tests feed
 * the same input whole and in pieces, since both must stop at the same byte either way.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/body.hpp"
#include "http/parser.hpp"

namespace corvane::http {
namespace {

// One accepted head and what it must yield: rawPath keeps escapes, path is decoded, rawQuery is
// the undecoded text after ?, and hasQuery tells "/a?" from "/a".
struct GoodHead {
  std::string name;
  std::string head;
  std::string method, rawPath, path, rawQuery;
  bool hasQuery;
  int minor;
  bool keepAlive;
};

class HttpParseGoodHead : public ::testing::TestWithParam<GoodHead> {};

TEST_P(HttpParseGoodHead, FillsTheRequest) {
  const GoodHead& c = GetParam();
  ParsedHead h = parseHead(c.head);
  ASSERT_EQ(h.refusal, Refusal::none);
  EXPECT_EQ(h.request.method, c.method);
  EXPECT_EQ(h.request.rawPath, c.rawPath);
  EXPECT_EQ(h.request.path, c.path);
  EXPECT_EQ(h.request.rawQuery, c.rawQuery);
  EXPECT_EQ(h.request.hasQuery, c.hasQuery);
  // Every accepted case is HTTP/1.x; only the minor digit varies.
  EXPECT_EQ(h.request.protoMajor, 1);
  EXPECT_EQ(h.request.protoMinor, c.minor);
  EXPECT_EQ(h.keepAlive, c.keepAlive);
}

// HTTP/1.0 closes unless Connection asks for keep-alive, and a close token anywhere in a
// Connection list ends reuse. Bare line feeds and empty lines ahead of the request line are
// accepted, an absolute-form target loses its scheme and authority, and minor versions above 1
// pass. A broken escape such as %zz is kept as written in the query, while the same in the path is
// refused below.
INSTANTIATE_TEST_SUITE_P(
    HttpHeads, HttpParseGoodHead,
    ::testing::Values(
        GoodHead{"Plain", "GET /wendle/a/b/c HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/wendle/a/b/c",
                 "/wendle/a/b/c", "", false, 1, true},
        GoodHead{"EscapesAndQuery", "GET /a%20b%2Fc?x=1;y=%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                 "/a%20b%2Fc", "/a b/c", "x=1;y=%zz", true, 1, true},
        GoodHead{"BareQuestionMark", "GET /a? HTTP/1.1\r\nHost: x\r\n\r\n", "GET", "/a", "/a", "",
                 true, 1, true},
        GoodHead{"Http10ClosesByDefault", "GET /x HTTP/1.0\r\n\r\n", "GET", "/x", "/x", "", false,
                 0, false},
        GoodHead{"Http10KeepAlive", "GET /x HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET",
                 "/x", "/x", "", false, 0, true},
        GoodHead{"ConnectionClose", "POST /x HTTP/1.1\r\nHost: x\r\nConnection: foo, close\r\n\r\n",
                 "POST", "/x", "/x", "", false, 1, false},
        GoodHead{"BareLineFeeds", "GET /x HTTP/1.1\nHost: x\n\n", "GET", "/x", "/x", "", false, 1,
                 true},
        GoodHead{"EmptyLinesBeforeRequestLine", "\r\n\r\nGET /x HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                 "/x", "/x", "", false, 1, true},
        GoodHead{"AbsoluteForm", "GET http://h:80/p%41?q HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                 "/p%41", "/pA", "q", true, 1, true},
        GoodHead{"MinorVersionAboveOne", "GET /x HTTP/1.2\r\nHost: x\r\n\r\n", "GET", "/x", "/x",
                 "", false, 2, true},
        GoodHead{"NonAsciiPathBytes", "GET /\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n", "GET",
                 "/\xc3\xa9", "/\xc3\xa9", "", false, 1, true}),
    [](const auto& info) { return info.param.name; });

// Names keep their case and order, values lose surrounding spaces and tabs but keep inner ones,
// and header() matches names in any case, returning the first of several.
TEST(HttpParseHead, KeepsHeadersInOrderWithTrimmedValues) {
  ParsedHead h = parseHead(
      "GET / HTTP/1.1\r\nHost:  example.com \r\nX-Two:\t a b \t\r\nx-two: "
      "second\r\nEmpty:\r\n\r\n");
  ASSERT_EQ(h.refusal, Refusal::none);
  ASSERT_EQ(h.request.headers.size(), 4u);
  EXPECT_EQ(h.request.headers[0].name, "Host");
  EXPECT_EQ(h.request.headers[0].value, "example.com");
  EXPECT_EQ(h.request.headers[1].value, "a b");
  EXPECT_EQ(h.request.headers[2].name, "x-two");
  EXPECT_EQ(h.request.headers[3].value, "");
  EXPECT_EQ(h.request.header("X-TWO"), "a b");
  EXPECT_EQ(h.request.header("missing"), std::nullopt);
  EXPECT_EQ(h.request.target, "/");
  EXPECT_EQ(h.request.proto, "HTTP/1.1");
}

// urlText rebuilds the target from rawPath and rawQuery, adding ? whenever hasQuery is set, even
// with an empty query.
TEST(HttpParseHead, UrlTextKeepsEscapesAndQuery) {
  EXPECT_EQ(parseHead("GET /a%2Fb?x=%41 HTTP/1.1\r\nHost: h\r\n\r\n").request.urlText(),
            "/a%2Fb?x=%41");
  EXPECT_EQ(parseHead("GET /a? HTTP/1.1\r\nHost: h\r\n\r\n").request.urlText(), "/a?");
  EXPECT_EQ(parseHead("GET /a HTTP/1.1\r\nHost: h\r\n\r\n").request.urlText(), "/a");
}

// A length of 0 means no body, repeated equal lengths are accepted, and the chunked token matches
// in any case.
TEST(HttpParseHead, BodyFraming) {
  ParsedHead length = parseHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 12\r\n\r\n");
  EXPECT_EQ(length.bodyKind, BodyKind::length);
  EXPECT_EQ(length.contentLength, 12u);

  ParsedHead same =
      parseHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n");
  EXPECT_EQ(same.refusal, Refusal::none);
  EXPECT_EQ(same.contentLength, 3u);

  EXPECT_EQ(parseHead("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n").bodyKind,
            BodyKind::none);

  ParsedHead chunked =
      parseHead("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n");
  EXPECT_EQ(chunked.refusal, Refusal::none);
  EXPECT_EQ(chunked.bodyKind, BodyKind::chunked);
  EXPECT_TRUE(chunked.keepAlive);

  // Both framings at once: chunked wins, and the connection is not reused.
  ParsedHead both = parseHead(
      "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(both.bodyKind, BodyKind::chunked);
  EXPECT_FALSE(both.keepAlive);
}

// The Expect token matches in any case; optionsStar is set only for the asterisk target, not for
// OPTIONS on /.
TEST(HttpParseHead, ExpectAndOptions) {
  ParsedHead cont =
      parseHead("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(cont.refusal, Refusal::none);
  EXPECT_TRUE(cont.expectContinue);
  // Nothing to wait for without a body, and HTTP/1.0 clients never wait.
  EXPECT_FALSE(
      parseHead("PUT / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n\r\n").expectContinue);
  EXPECT_FALSE(parseHead("PUT / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n")
                   .expectContinue);
  EXPECT_TRUE(parseHead("OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n").optionsStar);
  EXPECT_FALSE(parseHead("OPTIONS / HTTP/1.1\r\nHost: h\r\n\r\n").optionsStar);
}

// A head and the refusal parseHead must give it.
struct BadHead {
  std::string name;
  std::string head;
  Refusal refusal;
};

class HttpParseBadHead : public ::testing::TestWithParam<BadHead> {};

TEST_P(HttpParseBadHead, IsRefused) {
  EXPECT_EQ(parseHead(GetParam().head).refusal, GetParam().refusal);
}

// Most syntax faults share badRequest: a doubled blank, lower-case protocol name, two-digit minor,
// broken escape, relative target, control byte, folded line, duplicate Host, signed or non-numeric
// length, or differing lengths. A missing or malformed Host, bad header names or values, versions,
// codings and Expect get their own refusals. The version is refused even when, as with 0.9, Host
// is also missing; gzip alone, gzip before chunked, and chunked given on two lines are all
// unsupported codings.
INSTANTIATE_TEST_SUITE_P(
    HttpHeads, HttpParseBadHead,
    ::testing::Values(
        BadHead{"NoVersion", "GET /x\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"DoubleBlank", "GET  /x HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"BadMethod", "G(T /x HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"LowerCaseProtocol", "GET /x http/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"TwoDigitMinor", "GET /x HTTP/1.10\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"BadEscape", "GET /a%zzb HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"CutEscape", "GET /a%4 HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"RelativeTarget", "GET wendle/a HTTP/1.1\r\nHost: h\r\n\r\n", Refusal::badRequest},
        BadHead{"ControlByteInTarget", "GET /a\x01 HTTP/1.1\r\nHost: h\r\n\r\n",
                Refusal::badRequest},
        BadHead{"AbsoluteFormBadPort", "GET http://h:x/ HTTP/1.1\r\nHost: h\r\n\r\n",
                Refusal::badRequest},
        BadHead{"TwoHosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", Refusal::badRequest},
        BadHead{"LineWithoutColon", "GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n",
                Refusal::badRequest},
        BadHead{"FoldedLine", "GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n b\r\n\r\n",
                Refusal::badRequest},
        BadHead{"BadLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1x\r\n\r\n",
                Refusal::badRequest},
        BadHead{"SignedLength", "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +1\r\n\r\n",
                Refusal::badRequest},
        BadHead{"DifferentLengths",
                "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                Refusal::badRequest},
        BadHead{"MissingHost", "GET / HTTP/1.1\r\n\r\n", Refusal::missingHost},
        BadHead{"HostWithBlank", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", Refusal::malformedHost},
        BadHead{"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", Refusal::malformedHost},
        BadHead{"NameWithBlank", "GET / HTTP/1.1\r\nHost: a\r\nBad Name: x\r\n\r\n",
                Refusal::invalidHeaderName},
        BadHead{"BlankBeforeColon", "GET / HTTP/1.1\r\nHost: a\r\nX-A : x\r\n\r\n",
                Refusal::invalidHeaderName},
        BadHead{"EmptyName", "GET / HTTP/1.1\r\nHost: a\r\n: x\r\n\r\n",
                Refusal::invalidHeaderName},
        BadHead{"ControlInValue", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n",
                Refusal::invalidHeaderValue},
        BadHead{"DeleteInValue", "GET / HTTP/1.1\r\nHost: a\r\nX: a\x7f\r\n\r\n",
                Refusal::invalidHeaderValue},
        BadHead{"Http20", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", Refusal::unsupportedVersion},
        BadHead{"Http09WithoutHost", "GET / HTTP/0.9\r\n\r\n", Refusal::unsupportedVersion},
        BadHead{"Gzip", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n",
                Refusal::unsupportedTransferEncoding},
        BadHead{"GzipThenChunked",
                "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
                Refusal::unsupportedTransferEncoding},
        BadHead{"TwoCodingLines",
                "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
                "chunked\r\n\r\n",
                Refusal::unsupportedTransferEncoding},
        BadHead{"OtherExpectation", "GET / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n",
                Refusal::expectationFailed}),
    [](const auto& info) { return info.param.name; });

// Each answer closes the connection: status line, two fixed headers, a blank line and a body
// repeating the status text, except 501, whose body names the unsupported transfer encoding.
TEST(HttpRefusalAnswer, IsByteExact) {
  const std::string headers =
      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(refusalAnswer(Refusal::badRequest),
            "HTTP/1.1 400 Bad Request" + headers + "400 Bad Request");
  EXPECT_EQ(refusalAnswer(Refusal::missingHost),
            "HTTP/1.1 400 Bad Request: missing required Host header" + headers +
                "400 Bad Request: missing required Host header");
  EXPECT_EQ(refusalAnswer(Refusal::malformedHost),
            "HTTP/1.1 400 Bad Request: malformed Host header" + headers +
                "400 Bad Request: malformed Host header");
  EXPECT_EQ(refusalAnswer(Refusal::invalidHeaderName),
            "HTTP/1.1 400 Bad Request: invalid header name" + headers +
                "400 Bad Request: invalid header name");
  EXPECT_EQ(refusalAnswer(Refusal::invalidHeaderValue),
            "HTTP/1.1 400 Bad Request: invalid header value" + headers +
                "400 Bad Request: invalid header value");
  EXPECT_EQ(refusalAnswer(Refusal::unsupportedVersion),
            "HTTP/1.1 505 HTTP Version Not Supported: unsupported protocol version" + headers +
                "505 HTTP Version Not Supported: unsupported protocol version");
  EXPECT_EQ(refusalAnswer(Refusal::unsupportedTransferEncoding),
            "HTTP/1.1 501 Not Implemented" + headers + "Unsupported transfer encoding");
  EXPECT_EQ(refusalAnswer(Refusal::headTooLarge), "HTTP/1.1 431 Request Header Fields Too Large" +
                                                      headers +
                                                      "431 Request Header Fields Too Large");
}

// scan returns the offset just past the blank line ending the head, counting leading empty lines
// as part of it and leaving later bytes alone; nothing is returned before that line.
TEST(HttpHeadScanner, FindsTheEndWhateverTheReadsLookLike) {
  const std::string head = "\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string wire = head + "GET /next HTTP/1.1\r\n";
  HeadScanner whole;
  EXPECT_EQ(whole.scan(wire), head.size());

  HeadScanner piecewise;
  std::optional<std::size_t> end;
  // Each call passes the whole prefix so far, one byte longer each time, and the loop stops at the
  // first answer.
  for (std::size_t n = 1; n <= wire.size() && !end; ++n) end = piecewise.scan(wire.substr(0, n));
  EXPECT_EQ(end, head.size());

  HeadScanner bare;
  // With bare line feeds the 14-byte request line plus two \n gives 16.
  EXPECT_EQ(bare.scan("GET / HTTP/1.0\n\nrest"), 16u);
  HeadScanner none;
  EXPECT_EQ(none.scan("GET / HTTP/1.1\r\nHost: h\r\n"), std::nullopt);
  // A buffer of empty lines alone has no end either.
  EXPECT_EQ(none.scan("\r\n\r\n"), std::nullopt);
}

// A head of `size` bytes: request line, one filler header, closing line.
std::string headOfSize(std::size_t size) {
  // The fixed parts take 37 bytes, 33 before the filler and 4 after, so size must be at least
  // that; the x filler makes up the rest.
  const std::string start = "GET / HTTP/1.1\r\nHost: h\r\nX-Fill: ";
  const std::string end = "\r\n\r\n";
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

TEST(HttpHeadScanner, AppliesTheSizeLimitToHeadsAndToBuffersWithoutOne) {
  using State = HeadEnd::State;
  const std::string atLimit = headOfSize(maxHeadBytes);
  struct Case {
    std::string name;
    std::string buf;
    State state;
    std::size_t size;
  };
  // A head exactly maxHeadBytes long is whole even with another request behind it; one byte more
  // is tooLarge. Without an end, where the final \n is replaced by x, a buffer of exactly
  // maxHeadBytes is incomplete and one byte more is tooLarge. size is 0 unless the state is whole.
  const std::vector<Case> cases{
      {"head at the limit", atLimit, State::whole, maxHeadBytes},
      // The next request may fill the buffer past the limit.
      {"head at the limit, more behind", atLimit + atLimit, State::whole, maxHeadBytes},
      {"head one byte over", headOfSize(maxHeadBytes + 1), State::tooLarge, 0},
      {"no end yet, at the limit", atLimit.substr(0, maxHeadBytes - 1) + "x", State::incomplete, 0},
      {"no end, one byte over", std::string(maxHeadBytes + 1, 'x'), State::tooLarge, 0},
  };
  for (const Case& c : cases) {
    HeadScanner scanner;
    HeadEnd end = scanner.next(c.buf);
    EXPECT_EQ(end.state, c.state) << c.name;
    EXPECT_EQ(end.size, c.size) << c.name;
  }
}

// %2f and %2F both decode to /, + stays a plus, and a % without two hex digits after it makes the
// whole path undecodable.
TEST(HttpDecodePath, DecodesEscapesAndRefusesBrokenOnes) {
  EXPECT_EQ(decodePath("/a%2fb%2F%41+c"), "/a/b/A+c");
  EXPECT_EQ(decodePath("/%0a"), "/\n");
  EXPECT_EQ(decodePath("/%"), std::nullopt);
  EXPECT_EQ(decodePath("/%a"), std::nullopt);
  EXPECT_EQ(decodePath("/%g0"), std::nullopt);
}

// feed returns done once the zero-size chunk and trailer end, with consumed equal to the body
// length, so the next request stays unread. An extension after ; and a blank after the hex size A
// (ten bytes) are accepted.
TEST(HttpChunkedBody, StopsExactlyAtTheBodyEnd) {
  const std::string body =
      "4;ext=1\r\nWiki\r\n5\r\npedia\r\nA \r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n";
  ChunkedBody whole;
  std::size_t consumed = 0;
  EXPECT_EQ(whole.feed(body + next, consumed), ChunkedBody::Step::done);
  EXPECT_EQ(consumed, body.size());

  // The same body arriving one byte at a time.
  ChunkedBody bytewise;
  // The caller drops what feed consumed and keeps the rest, so a partial size line or chunk may
  // wait in pending; the consumed counts must still add up to the body exactly.
  std::string pending;
  ChunkedBody::Step step = ChunkedBody::Step::needMore;
  std::size_t total = 0;
  for (char c : body + next) {
    pending += c;
    step = bytewise.feed(pending, consumed);
    total += consumed;
    pending.erase(0, consumed);
    if (step != ChunkedBody::Step::needMore) break;
  }
  EXPECT_EQ(step, ChunkedBody::Step::done);
  EXPECT_EQ(total, body.size());
}

TEST(HttpChunkedBody, RefusesMalformedBodies) {
  // Refused: a non-hex size, data not followed by CRLF, 17 hex digits (beyond 64 bits), a minus
  // sign, and a 5000-digit size line without an end, which is refused rather than waited on.
  for (std::string bad : std::vector<std::string>{"x\r\n", "4\r\nWikiXY", "11111111111111111\r\n",
                                                  "-1\r\n", std::string(5000, '1')}) {
    ChunkedBody body;
    std::size_t consumed = 0;
    EXPECT_EQ(body.feed(bad, consumed), ChunkedBody::Step::malformed) << bad.substr(0, 20);
  }
}

}  // namespace
}  // namespace corvane::http
