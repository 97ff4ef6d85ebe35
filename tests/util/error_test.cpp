/*
 * Pins how a chain of wrapped errors builds its text and answers look-ups, and how a Result
 * carries a value or an error out of a function. The small functions between the tests put the
 * propagation macros where their early return can be seen.
 */
#include "util/error.h"

#include <gtest/gtest.h>

namespace tandril {
namespace {

// Tags match by address, so this one differs from kCanceled whatever its name says.
constexpr ErrorTag kOther{"other"};

TEST(ErrorTest, WrappedTextJoinsMessagesWithColon) {
  Error inner("bad mac");
  Error outer = Error::wrap("failed to load olm account", Error::wrap("decrypt pickle", inner));
  EXPECT_EQ(outer.text(), "failed to load olm account: decrypt pickle: bad mac");
  EXPECT_EQ(outer.message(), "failed to load olm account");
  ASSERT_NE(outer.inner(), nullptr);
  EXPECT_EQ(outer.inner()->text(), "decrypt pickle: bad mac");
}

TEST(ErrorTest, EmptyMessageAddsNoSeparator) {
  EXPECT_EQ(Error::wrap("", Error("x")).text(), "x");
  EXPECT_EQ(Error::wrap("outer", Error("")).text(), "outer");
}

TEST(ErrorTest, LookupsSearchTheWholeChain) {
  Error leaf = Error(kCanceled, "context canceled");
  // The tagged error ends up two levels down, under "sync" and "request error", so the look-ups
  // must walk the chain to reach it.
  Error e = Error::wrap("request error", leaf).wrapped("sync");
  EXPECT_TRUE(e.canceled());
  EXPECT_FALSE(e.is(kOther));
  EXPECT_EQ(e.find(kCanceled)->message(), "context canceled");

  Error m("M_UNKNOWN_TOKEN (HTTP 401): Invalid access token passed.");
  m.set_code("M_UNKNOWN_TOKEN").set_number(401);
  Error w = Error::wrap("sync", m);
  ASSERT_NE(w.find_code("M_UNKNOWN_TOKEN"), nullptr);
  EXPECT_EQ(w.find_code("M_UNKNOWN_TOKEN")->number(), 401);
  EXPECT_EQ(w.find_code("M_FORBIDDEN"), nullptr);
  EXPECT_FALSE(w.canceled());
}

Result<int> half(int x) {
  if (x % 2 != 0) return Error("odd");
  return x / 2;
}

Result<int> quarter(int x) {
  TANDRIL_ASSIGN(int h, half(x));
  // For 8 the halves are 4 and 2; for 6 the first half is 3, so the error comes from this second
  // step.
  TANDRIL_ASSIGN(int q, half(h));
  return q;
}

Result<void> check_even(int x) {
  TANDRIL_TRY(half(x));
  return {};
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> r = quarter(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 2);
  Result<int> bad = quarter(6);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "odd");
  EXPECT_TRUE(check_even(4).ok());
  EXPECT_EQ(check_even(3).error().text(), "odd");
  Result<void> success;
  EXPECT_TRUE(success.ok());
}

}  // namespace
}  // namespace tandril
