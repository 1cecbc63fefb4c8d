// The loops' schedule, driven by a fake clock: ticks at whole periods after the
// start, at most one waiting tick, the rest dropped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "base/ticker.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Ms = std::chrono::milliseconds;

// Time stands still except when the loop sleeps or a request takes time.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Ms lateness = 0ms) : lateness_(lateness) {}
  time_point now() override { return now_; }
  void sleepUntil(time_point t) override {
    sleeps.push_back(since(t));
    if (t > now_) now_ = t + lateness_;
  }
  void advance(Ms d) { now_ += d; }
  Ms since(time_point t) const { return std::chrono::duration_cast<Ms>(t - kEpoch); }
  Ms elapsed() const { return since(now_); }

  std::vector<Ms> sleeps;  // targets, relative to the epoch

 private:
  // Far from zero, so that a schedule counted from the clock's zero shows up.
  static constexpr time_point kEpoch = time_point{} + 1000h;
  time_point now_ = kEpoch;
  Ms lateness_;
};

/// Runs a loop whose requests take `costs` in turn; returns the moments each
/// request started, relative to the ticker's construction.
std::vector<Ms> requestStarts(FakeClock& clock, Ms period, const std::vector<Ms>& costs) {
  Ticker ticker(period, clock);
  std::vector<Ms> starts;
  for (Ms cost : costs) {
    ticker.wait();
    starts.push_back(clock.elapsed());
    clock.advance(cost);
  }
  return starts;
}

TEST(Ticker, FirstTickComesOnePeriodAfterConstruction) {
  FakeClock clock;
  Ticker ticker(30s, clock);
  clock.advance(10s);  // time spent before the first wait does not shift the schedule
  ticker.wait();
  EXPECT_EQ(clock.elapsed(), 30s);
  EXPECT_THAT(clock.sleeps, ElementsAre(Ms(30s)));
}

TEST(Ticker, ShortRequestsKeepToWholePeriods) {
  FakeClock clock;
  EXPECT_THAT(requestStarts(clock, 30s, {1s, 2500ms, 0ms, 29s, 1s}),
              ElementsAre(Ms(30s), Ms(60s), Ms(90s), Ms(120s), Ms(150s)));
}

TEST(Ticker, OverrunningRequestIsFollowedByOneImmediateTickThenTheSchedule) {
  // Starts at 30 and ends at 125: the tick due at 60 waited and runs at once,
  // those due at 90 and 120 are dropped, and the next is due at 150.
  FakeClock clock;
  EXPECT_THAT(requestStarts(clock, 30s, {95s, 1s, 1s}),
              ElementsAre(Ms(30s), Ms(125s), Ms(150s)));
  EXPECT_THAT(clock.sleeps, ElementsAre(Ms(30s), Ms(150s))) << "slept before the waiting tick";
}

TEST(Ticker, RequestEndingExactlyOnABoundaryServesThatTick) {
  struct Case {
    std::vector<Ms> costs;
    std::vector<Ms> starts;
  };
  for (const Case& c : {
           Case{{30s, 0ms, 0ms}, {30s, 60s, 90s}},       // ends at 60: tick 60 runs now, next 90
           Case{{90s, 0ms, 0ms}, {30s, 120s, 150s}},     // ends at 120: one tick, next 150
           Case{{29999ms, 0ms}, {30s, 60s}},            // a moment early: waits for 60
           Case{{30001ms, 0ms, 0ms}, {30s, 60001ms, 90s}},  // a moment late: runs, next 90
       }) {
    FakeClock clock;
    EXPECT_THAT(requestStarts(clock, 30s, c.costs), ElementsAreArray(c.starts));
  }
}

TEST(Ticker, ManySkippedPeriodsGiveASingleImmediateTick) {
  FakeClock clock;
  const Ms stall = 1000 * Ms(30s) + 7s;  // from 30 to 30037
  EXPECT_THAT(requestStarts(clock, 30s, {stall, 0ms, 0ms}),
              ElementsAre(Ms(30s), Ms(30037s), Ms(30060s)));
}

TEST(Ticker, LateWakeUpsDoNotDropOrDriftTicks) {
  FakeClock clock(3ms);  // every sleep ends a little after its target
  EXPECT_THAT(requestStarts(clock, 30s, {1s, 1s, 1s}),
              ElementsAre(Ms(30003), Ms(60003), Ms(90003)));
  EXPECT_THAT(clock.sleeps, ElementsAre(Ms(30s), Ms(60s), Ms(90s)));
}

}  // namespace
}  // namespace vexo
