/*
 * Tests the net layer's error builders and address helpers without any sockets. Each built error's
 * text must match a fixed string; addressText must format endpoints; closed errors must be
 * recognised by identity rather than text; splitHostPort and lookupPort must split and parse
 * addresses with the listed errors; and isTemporaryAcceptError must sort accept failures. Most
 * checks run as parameterised tables whose rows give the inputs and the exact expected result.
 */
#include <cerrno>
#include <string>
#include <system_error>

#include <gtest/gtest.h>
#include <asio/error.hpp>

#include "net/address.hpp"
#include "net/errors.hpp"
#include "net/listen.hpp"

namespace corvane::net {
namespace {

// Wraps an errno value in the system category, the form in which a failed system call reports it.
std::error_code sys(int value) {
  return std::error_code(value, std::system_category());
}

// One row: the instance name, an error built by the code under test, and its exact expected text.
struct TextCase {
  std::string name;
  base::Error err;
  std::string want;
};

class FailureText : public ::testing::TestWithParam<TextCase> {};

TEST_P(FailureText, ReadsAsTheSystemWritesIt) {
  EXPECT_EQ(GetParam().err.text(), GetParam().want);
}

// make_address throws on text it cannot parse, so every literal given here must be a valid
// address.
asio::ip::tcp::endpoint ep(const char* addr, unsigned short port) {
  return asio::ip::tcp::endpoint(asio::ip::make_address(addr), port);
}

INSTANTIATE_TEST_SUITE_P(
    Builders, FailureText,
    ::testing::Values(
        TextCase{"ConnectedSocket",
                 opError("read", "127.0.0.1:8080", "127.0.0.1:40312", errClosed()),
                 "read tcp 127.0.0.1:8080->127.0.0.1:40312: use of closed network connection"},
        TextCase{"OneAttempt",
                 opError("dial", "", "127.0.0.1:5901", syscallError("connect", sys(ECONNREFUSED))),
                 "dial tcp 127.0.0.1:5901: connect: connection refused"},
        TextCase{"BeforeAnyAttempt",
                 opError("dial", "", "", addressError("1.2.3.4", "missing port in address")),
                 "dial tcp: address 1.2.3.4: missing port in address"},
        TextCase{"Timeout", opError("dial", "", "[::1]:5901", errTimeout()),
                 "dial tcp [::1]:5901: i/o timeout"},
        TextCase{"Reset", syscallError("read", sys(ECONNRESET)), "read: connection reset by peer"},
        TextCase{"BrokenPipe", syscallError("write", sys(EPIPE)), "write: broken pipe"},
        TextCase{"NoRoute", syscallError("connect", sys(EHOSTUNREACH)),
                 "connect: no route to host"},
        TextCase{"Unreachable", syscallError("connect", sys(ENETUNREACH)),
                 "connect: network is unreachable"},
        TextCase{"SetOption",
                 opError("set", "10.0.0.1:4000", "10.0.0.2:5901",
                         syscallError("setsockopt", sys(EINVAL))),
                 "set tcp 10.0.0.1:4000->10.0.0.2:5901: setsockopt: invalid argument"},
        TextCase{"LookupNoSuchHost",
                 hostLookupError("nowhere.invalid", asio::error::host_not_found),
                 "lookup nowhere.invalid: no such host"},
        TextCase{"LookupNoData", hostLookupError("nowhere.invalid", asio::error::no_data),
                 "lookup nowhere.invalid: no such host"},
        TextCase{"LookupTryAgain",
                 hostLookupError("vnc.example", asio::error::host_not_found_try_again),
                 "lookup vnc.example: temporary failure in name resolution"},
        TextCase{"LookupOnServer", lookupError("nowhere.invalid", "10.0.0.53:53", errNoSuchHost()),
                 "lookup nowhere.invalid on 10.0.0.53:53: no such host"},
        TextCase{"LookupTimeout",
                 opError("dial", "", "", lookupError("vnc.example", "", errTimeout())),
                 "dial tcp: lookup vnc.example: i/o timeout"},
        TextCase{"AcceptOutOfDescriptors", acceptError(ep("::", 8080), sys(EMFILE)),
                 "accept tcp [::]:8080: accept4: too many open files"},
        TextCase{"AcceptAfterClose", acceptError(ep("::", 8080), asio::error::operation_aborted),
                 "accept tcp [::]:8080: use of closed network connection"}),
    [](const auto& info) { return info.param.name; });

TEST(AddressText, PrintsIpv4DottedAndIpv6InBrackets) {
  EXPECT_EQ(addressText(ep("127.0.0.1", 5901)), "127.0.0.1:5901");
  EXPECT_EQ(addressText(ep("::1", 5901)), "[::1]:5901");
  // Port 0 is printed like any other port.
  EXPECT_EQ(addressText(ep("fd00::2", 0)), "[fd00::2]:0");
  // A dual-stack listener reports IPv4 peers as mapped IPv6 addresses.
  EXPECT_EQ(addressText(ep("::ffff:10.1.2.3", 40312)), "10.1.2.3:40312");
}

// Only the errClosed object itself matches: an error built separately with the same text does not,
// so callers must test with is() rather than compare text.
TEST(ClosedErrors, AreIdentifiedByIdentity) {
  EXPECT_TRUE(opError("write", "a", "b", errClosed()).cause().is(errClosed()));
  EXPECT_FALSE(base::Error("use of closed network connection").is(errClosed()));
  EXPECT_TRUE(isClosedError(asio::error::operation_aborted));
  // A bad descriptor is a fault of ours, not a close: it keeps its own text.
  EXPECT_FALSE(isClosedError(asio::error::bad_descriptor));
  // A reset from the peer is a failure with its own text, not a close.
  EXPECT_FALSE(isClosedError(asio::error::connection_reset));
}

// addr is the input; host and port are what splitHostPort yields; err is the expected text, empty
// on success.
struct SplitCase {
  std::string addr;
  std::string host;
  std::string port;
  std::string err;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

// Every field is compared, so on error host and port must both come back empty.
TEST_P(Split, TakesHostAndPortApartAtTheLastColon) {
  HostPort got = splitHostPort(GetParam().addr);
  EXPECT_EQ(got.err.text(), GetParam().err);
  EXPECT_EQ(got.host, GetParam().host);
  EXPECT_EQ(got.port, GetParam().port);
}

// The split falls at the last colon outside brackets; brackets keep a zone such as %eth0, and an
// empty host or an empty port is accepted. No colon at all reads as a missing port, and anything
// after ']' other than ':' does too.
INSTANTIATE_TEST_SUITE_P(
    Addresses, Split,
    ::testing::Values(
        SplitCase{"127.0.0.1:5901", "127.0.0.1", "5901", ""}, SplitCase{":5901", "", "5901", ""},
        SplitCase{"[::1]:5901", "::1", "5901", ""},
        SplitCase{"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
        SplitCase{"vnc.example:rfb", "vnc.example", "rfb", ""}, SplitCase{"host:", "host", "", ""},
        SplitCase{"1.2.3.4", "", "", "address 1.2.3.4: missing port in address"},
        SplitCase{"", "", "", "missing port in address"},
        SplitCase{"::1:5901", "", "", "address ::1:5901: too many colons in address"},
        SplitCase{"[::1]", "", "", "address [::1]: missing port in address"},
        SplitCase{"[::1]:80:81", "", "", "address [::1]:80:81: too many colons in address"},
        SplitCase{"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
        SplitCase{"[::1:80", "", "", "address [::1:80: missing ']' in address"},
        SplitCase{"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
        SplitCase{"a]b:80", "", "", "address a]b:80: unexpected ']' in address"}));

// port is 0 in every row whose err is set.
struct PortCase {
  std::string text;
  int port;
  std::string err;
};

class Port : public ::testing::TestWithParam<PortCase> {};

// Digit text outside 0..65535 gives "invalid port" with the address prefix, while text that is not
// a number goes to the services lookup and gives "unknown port".
TEST_P(Port, IsANumberInRangeOrAKnownService) {
  PortNumber got = lookupPort(GetParam().text);
  EXPECT_EQ(got.err.text(), GetParam().err);
  EXPECT_EQ(got.port, GetParam().port);
}

// Empty text gives port 0 without error, a leading '+' is accepted and '-' counts as numeric; a
// value too large even for 64 bits still reads as invalid port, and "59o1" holds a letter, so it
// is looked up as a service name.
INSTANTIATE_TEST_SUITE_P(
    Ports, Port,
    ::testing::Values(PortCase{"5901", 5901, ""}, PortCase{"0", 0, ""}, PortCase{"", 0, ""},
                      PortCase{"+80", 80, ""}, PortCase{"65535", 65535, ""},
                      PortCase{"65536", 0, "address 65536: invalid port"},
                      PortCase{"99999", 0, "address 99999: invalid port"},
                      PortCase{"-1", 0, "address -1: invalid port"},
                      PortCase{"99999999999999999999", 0,
                               "address 99999999999999999999: invalid port"},
                      PortCase{"nosuchsvc", 0, "lookup tcp/nosuchsvc: unknown port"},
                      PortCase{"59o1", 0, "lookup tcp/59o1: unknown port"}));

// Skipped when no services list maps http, so the result depends on the host's list only when that
// entry exists.
TEST(Port, NamedServiceComesFromTheSystemsList) {
  if (lookupPort("http").err) GTEST_SKIP() << "no services list with http on this system";
  EXPECT_EQ(lookupPort("http").port, 80);
}

// Running out of descriptors, buffers or memory, an aborted connection, an interrupted call or a
// would-block can each clear up without any change to the listener.
TEST(AcceptErrors, TemporaryOnesAreThoseThatMayPassByThemselves) {
  for (int e : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EINTR, EAGAIN}) {
    EXPECT_TRUE(isTemporaryAcceptError(sys(e))) << e;
    // What an acceptor really reports: the same errno in Asio's own category.
    EXPECT_TRUE(isTemporaryAcceptError(std::error_code(e, asio::error::get_system_category())))
        << e;
  }
  // These mean the listening socket itself is unusable, so retrying cannot help.
  for (int e : {EBADF, EINVAL, ENOTSOCK, EOPNOTSUPP}) {
    EXPECT_FALSE(isTemporaryAcceptError(sys(e))) << e;
  }
  // An aborted accept is a close of the acceptor, not something to retry.
  EXPECT_FALSE(isTemporaryAcceptError(asio::error::operation_aborted));
}

}  // namespace
}  // namespace corvane::net
