#include "websocket/handshake.hpp"

#include <gtest/gtest.h>

namespace corvane::websocket {
namespace {

TEST(WebSocketAcceptKey, MatchesTheProtocolExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

}  // namespace
}  // namespace corvane::websocket
