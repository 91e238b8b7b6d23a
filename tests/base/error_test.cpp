/*
 * Pins down base::Error. An empty value means no error, text chains each message and its causes
 * with ": ", and is compares the identity shared by copies rather than the text.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

namespace corvane::base {
namespace {

TEST(Error, EmptyMeansNoError) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(none.message(), "");
  EXPECT_FALSE(none.cause());
}

TEST(Error, TextIsMessageThenCausesJoinedByColon) {
  Error inner("connection refused");
  Error middle("connect", inner);
  Error outer("cannot connect to vnc backend", middle);
  EXPECT_TRUE(outer);
  EXPECT_EQ(outer.message(), "cannot connect to vnc backend");
  // cause returns the wrapped error itself, so is matches middle by identity.
  EXPECT_TRUE(outer.cause().is(middle));
  EXPECT_EQ(outer.text(), "cannot connect to vnc backend: connect: connection refused");
  EXPECT_EQ(inner.text(), "connection refused");
}

TEST(Error, WrappingAnEmptyCauseAddsNothing) {
  EXPECT_EQ(Error("alone", Error()).text(), "alone");
}

TEST(Error, IdentityIsSharedByCopiesOnly) {
  Error a("boom");
  Error copy = a;
  Error sameText("boom");
  EXPECT_TRUE(a.is(copy));
  EXPECT_FALSE(a.is(sameText));
  // All empty errors count as the same one.
  EXPECT_TRUE(Error().is(Error()));
  EXPECT_FALSE(a.is(Error()));
}

TEST(Error, EndOfStreamIsOneValue) {
  EXPECT_TRUE(eof().is(eof()));
  Error copy = eof();
  EXPECT_TRUE(copy.is(eof()));
  EXPECT_EQ(eof().text(), "EOF");
  // eof is matched by identity, so a new error that has the same text is not end of stream.
  EXPECT_FALSE(Error("EOF").is(eof()));
}

TEST(Error, AnErrorWrappingEndOfStreamIsNotEndOfStream) {
  Error wrapped("read frame", eof());
  EXPECT_FALSE(wrapped.is(eof()));
  EXPECT_TRUE(wrapped.cause().is(eof()));
  EXPECT_EQ(wrapped.text(), "read frame: EOF");
}

}  // namespace
}  // namespace corvane::base
