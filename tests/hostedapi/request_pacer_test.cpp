// The pacer of a run's requests: how many may be in flight, the pause every request waits
// out after a refusal, and cancellation in the middle of it.
#include "hostedapi/request_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ozt::hostedapi {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::vector<RequestPacer::Slot> take(RequestPacer& pacer, Context& ctx, int n) {
  std::vector<RequestPacer::Slot> slots;
  for (int i = 0; i < n; ++i) {
    auto slot = pacer.acquire(ctx);
    EXPECT_TRUE(slot);
    if (slot) slots.push_back(std::move(*slot));
  }
  return slots;
}

TEST(RequestPacer, RefusalsOfOneRoundHalveOnceAndAnswersGrowItBackToTheCeiling) {
  Context ctx = Context::Background();
  RequestPacer pacer({.initial = 8, .most = 10, .growAfter = 3});
  auto round = take(pacer, ctx, 8);
  // Every request of the round refused: one halving, not three.
  for (auto& slot : round) slot.refused(milliseconds(0));
  EXPECT_EQ(pacer.inFlightLimit(), 4);
  EXPECT_EQ(pacer.refusals(), 8);
  // A refusal of a request sent after the halving halves again.
  take(pacer, ctx, 1)[0].refused(milliseconds(0));
  EXPECT_EQ(pacer.inFlightLimit(), 2);
  for (int i = 0; i < 3; ++i) take(pacer, ctx, 1)[0].answered();
  EXPECT_EQ(pacer.inFlightLimit(), 3);
  for (int i = 0; i < 60; ++i) take(pacer, ctx, 1)[0].answered();
  EXPECT_EQ(pacer.inFlightLimit(), 10);
  // A transport failure (slot dropped without a word) neither grows nor shrinks it.
  { auto dropped = take(pacer, ctx, 1); }
  EXPECT_EQ(pacer.inFlightLimit(), 10);
}

TEST(RequestPacer, NoMoreThanTheLimitAreInFlight) {
  Context ctx = Context::Background();
  RequestPacer pacer({.initial = 2, .most = 2});
  auto held = take(pacer, ctx, 2);
  std::atomic<bool> third{false};
  std::thread waiter([&] {
    auto slot = pacer.acquire(ctx);
    third = static_cast<bool>(slot);
  });
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(third);
  held[0].answered();
  waiter.join();
  EXPECT_TRUE(third);
}

TEST(RequestPacer, ARefusalPausesEveryRequestAndCancellationEndsThePauseAtOnce) {
  Context ctx = Context::Background();
  RequestPacer pacer;
  std::vector<milliseconds> heard;
  pacer.setWaitObserver([&](milliseconds wait) { heard.push_back(wait); });
  take(pacer, ctx, 1)[0].refused(milliseconds(600));
  EXPECT_EQ(heard, std::vector<milliseconds>{milliseconds(600)});
  auto start = Clock::now();
  auto after = pacer.acquire(ctx);
  EXPECT_TRUE(after);
  EXPECT_GE(Clock::now() - start, milliseconds(550));

  take(pacer, ctx, 1)[0].refused(std::chrono::seconds(30));
  Context cancelled = ctx.WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    cancelled.Cancel();
  });
  start = Clock::now();
  auto waited = pacer.acquire(cancelled);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().text(), "context canceled");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

TEST(RequestPacer, AStoppedPacerFailsEveryLaterRequest) {
  Context ctx = Context::Background();
  RequestPacer pacer;
  pacer.stop(NewError("asked to wait 3600 s"));
  auto slot = pacer.acquire(ctx);
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().text(), "asked to wait 3600 s");
}

}  // namespace
}  // namespace ozt::hostedapi
