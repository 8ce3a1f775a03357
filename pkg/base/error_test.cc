/*
 * Tests that sentinel matching follows wrapping and depends on identity rather than text, how
 * success values behave, and that a custom message keeps its cause in the chain.
 */
#include "pkg/base/error.h"

#include <gtest/gtest.h>

namespace korvel {
namespace {

const Sentinel kNotFound("record not found");
const Sentinel kOther("record not found");  // same text, different identity

TEST(Error, SentinelMatchesThroughWrapping) {
  Error base = Error::Sentinelf(kNotFound, "node abc");
  EXPECT_EQ(base.message(), "record not found: node abc");
  Error wrapped = Error::Wrap("server: load node", Error::Wrap("tx", base));
  EXPECT_EQ(wrapped.message(), "server: load node: tx: record not found: node abc");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  EXPECT_FALSE(wrapped.Is(kOther)) << "identity, not text, decides";
  // An error built from the same text carries no sentinel, so it matches none.
  EXPECT_FALSE(Error("record not found").Is(kNotFound));
}

TEST(Error, OkAndFailedValues) {
  Error none;
  EXPECT_TRUE(none.ok());
  EXPECT_FALSE(static_cast<bool>(none));
  EXPECT_FALSE(none.Is(kNotFound));
  // Fail with a sentinel converts into a failed Status whose error matches that sentinel.
  Status st = Fail(kNotFound);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kNotFound));
  Result<int> r = 5;
  EXPECT_TRUE(ErrorOf(r).ok());
}

TEST(Error, CustomMessageKeepsCause) {
  Error cause = Error::Tagged(kNotFound, "custom text");
  // The caller formats the outer message; the cause still carries the sentinel.
  Error e = Error::WithCause("outer says " + cause.message(), cause);
  EXPECT_EQ(e.message(), "outer says custom text");
  EXPECT_TRUE(e.Is(kNotFound));
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "custom text");
}

}  // namespace
}  // namespace korvel
