/*
 * Checks that a stop request cuts a context's sleep short with the cancellation error, that an
 * undisturbed sleep succeeds, and that deriving a context leaves its source unchanged.
 */
#include "util/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tandril {
namespace {

TEST(ContextTest, SleepEndsEarlyOnCancellation) {
  std::stop_source src;
  Context ctx(src.get_token());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Result<void> r = ctx.sleep_for(std::chrono::seconds(30));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().canceled());
  EXPECT_EQ(r.error().text(), "context canceled");
  // Far below the 30 seconds asked for, yet with ample slack for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ContextTest, SleepCompletesWhenNotCancelled) {
  Context ctx;
  EXPECT_TRUE(ctx.sleep_for(std::chrono::milliseconds(1)).ok());
  EXPECT_FALSE(ctx.canceled());
}

TEST(ContextTest, CopiesCarryLoggerAndTransaction) {
  Context base;
  // The address is only stored and compared, never dereferenced, so no real transaction is needed.
  auto* fake_txn = reinterpret_cast<store::Transaction*>(0x10);
  Context c = base.with_transaction(fake_txn);
  EXPECT_EQ(c.transaction(), fake_txn);
  EXPECT_EQ(base.transaction(), nullptr);
  EXPECT_EQ(c.logger(), nullptr);
}

}  // namespace
}  // namespace tandril
