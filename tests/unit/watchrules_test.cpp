// The watch's decisions with an injected clock: the backoff after failures,
// the coordinator found not holding, and what each kind of reply means.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "coord/watchrules.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using T = WatchSchedule::Clock::time_point;

const T kStart = T{} + 1000h;

TEST(WatchBackoff, DoublesFromOneSecondToThirtyWithARandomSecondHalf) {
  struct Case {
    double unit;
    std::vector<Ms> waits;  // after 1, 2, ... failures in a row
  };
  const Case cases[] = {
      {1.0, {1000ms, 2000ms, 4000ms, 8000ms, 16000ms, 30000ms, 30000ms, 30000ms}},
      {0.0, {500ms, 1000ms, 2000ms, 4000ms, 8000ms, 15000ms, 15000ms}},
      {0.5, {750ms, 1500ms, 3000ms, 6000ms, 12000ms, 22500ms}},
      {7.0, {1000ms, 2000ms}},   // out of range: clamped
      {-1.0, {500ms, 1000ms}},
  };
  for (const Case& c : cases) {
    WatchSchedule s;
    for (size_t i = 0; i < c.waits.size(); ++i) EXPECT_EQ(s.failed(c.unit), c.waits[i]) << c.unit << " #" << i;
  }
}

// A thousand nodes that lost the coordinator for five minutes, each failing
// again at every try: once it is back, their next requests spread over at
// least 15 s, and none comes later than 30 s after its last failure.
TEST(WatchBackoff, NodesComeBackSpreadOut) {
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const Ms down = 5min;
  Ms first = Ms::max(), last = Ms::zero();
  for (int node = 0; node < 1000; ++node) {
    WatchSchedule s;
    Ms at{static_cast<Ms::rep>(unit(random) * 50000)};  // lost somewhere in its held request
    while (at < down) at += s.failed(unit(random));
    first = std::min(first, at);
    last = std::max(last, at);
  }
  EXPECT_GE(last - first, 15s);
  EXPECT_LE(last, down + 30s);
}

TEST(WatchBackoff, BackToOneSecondAfterAGoodReply) {
  WatchSchedule s;
  for (int i = 0; i < 8; ++i) s.failed(1.0);
  EXPECT_EQ(s.answered(kStart, kStart + 50s, true), 0ms);
  EXPECT_EQ(s.failed(1.0), 1000ms);
  // A reply that came at once is a good reply too.
  s.failed(1.0);
  EXPECT_EQ(s.answered(kStart, kStart + 10ms, false), 240ms);
  EXPECT_EQ(s.failed(1.0), 1000ms);
}

// A reply: when it came after its request, and whether it had the same revision.
struct Step {
  Ms at;     // the reply's arrival, since the start
  Ms took;   // how long after its request
  bool same;
  Ms wait;   // expected wait before the next request (at least 250 ms after this one's)
  bool notice = false;
};

TEST(WatchNotHolding, ThreeUnheldRepliesWithinTenSeconds) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"three at once in 10 s: 30 s pauses, said once",
       {{0ms, 5ms, true, 245ms}, {10ms, 5ms, true, 245ms}, {20ms, 5ms, true, 30s, true}, {30050ms, 5ms, true, 30s},
        {60100ms, 5ms, true, 30s}}},
      {"spread over more than 10 s: still holding",
       {{0ms, 5ms, true, 245ms}, {6s, 5ms, true, 245ms}, {12s, 5ms, true, 245ms}, {18s, 5ms, true, 245ms}}},
      // ... but each next request waits out the least spacing.
      {"changed revisions answered at once are no sign",
       {{0ms, 5ms, false, 245ms}, {10ms, 5ms, false, 245ms}, {20ms, 5ms, false, 245ms}, {30ms, 5ms, true, 245ms}}},
      {"a held reply in between starts the count again",
       {{0ms, 5ms, true, 245ms}, {10ms, 5ms, true, 245ms}, {50s, 49s, true, 0ms}, {51s, 5ms, true, 245ms},
        {52s, 5ms, true, 245ms}, {53s, 5ms, true, 30s, true}}},
      {"holding again ends the pauses; found again, said again",
       {{0ms, 5ms, true, 245ms}, {1ms, 5ms, true, 245ms}, {2ms, 5ms, true, 30s, true}, {80s, 50s, true, 0ms},
        {81s, 5ms, true, 245ms}, {82s, 5ms, true, 245ms}, {83s, 5ms, true, 30s, true}}},
      {"a reply a second after its request was held",
       {{0ms, 1000ms, true, 0ms}, {1s, 1000ms, true, 0ms}, {2s, 1000ms, true, 0ms}}},
  };
  for (const Case& c : cases) {
    WatchSchedule s;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& st = c.steps[i];
      const T now = kStart + st.at;
      EXPECT_EQ(s.answered(now - st.took, now, st.same), st.wait) << c.name << " #" << i;
      EXPECT_EQ(s.takeNotHoldingNotice(), st.notice) << c.name << " #" << i;
    }
  }
}

TEST(WatchNotHolding, AFailureKeepsThePausesAndBacksOff) {
  WatchSchedule s;
  for (int i = 0; i < 3; ++i) s.answered(kStart, kStart + 1ms, true);
  ASSERT_TRUE(s.notHolding());
  EXPECT_EQ(s.failed(1.0), 1000ms);
  EXPECT_EQ(s.answered(kStart + 2s, kStart + 2001ms, true), 30s);
  EXPECT_FALSE(s.takeNotHoldingNotice() && s.takeNotHoldingNotice());
}

TEST(WatchReply, EachKindOfReply) {
  struct Case {
    long status;
    const char* body;
    WatchVerdict verdict;
    const char* revision;  // on Changed and Same
  };
  const Case cases[] = {
      {200, R"({"success":true,"peers":[],"revision":"r2"})", WatchVerdict::Changed, "r2"},
      {200, R"({"success":true,"peers":[{"ip":"100.64.0.2"}],"revision":"r1"})", WatchVerdict::Same, "r1"},
      {200, R"({"success":true,"peers":[],"revision":""})", WatchVerdict::Changed, ""},
      {404, R"({"success":false,"message":"unknown path"})", WatchVerdict::Unsupported, ""},
      {404, "", WatchVerdict::Unsupported, ""},
      {200, R"({"success":true,"peers":[]})", WatchVerdict::Unsupported, ""},
      {200, R"({"success":true,"peers":[],"revision":null})", WatchVerdict::Unsupported, ""},
      {200, R"({"success":false,"message":"no such thing"})", WatchVerdict::Unsupported, ""},
      {200, R"({"success":true,"peers":[],"revision":7})", WatchVerdict::Failure, ""},
      {200, R"({"success":true,"peers":[],"revision":["r"]})", WatchVerdict::Failure, ""},
      {200, R"({"success":true,"peers":{},"revision":"r2"})", WatchVerdict::Failure, ""},
      {200, R"({"success":"true","peers":[],"revision":"r2"})", WatchVerdict::Failure, ""},
      {200, R"({"success":false,"revision":"r2"})", WatchVerdict::Failure, ""},
      {200, "<html>gateway</html>", WatchVerdict::Failure, ""},
      {200, "", WatchVerdict::Failure, ""},
      {502, "<html>bad gateway</html>", WatchVerdict::Failure, ""},
      {500, R"({"success":true,"peers":[],"revision":"r2"})", WatchVerdict::Failure, ""},
  };
  for (const Case& c : cases) {
    std::string revision = "untouched", why;
    const WatchVerdict v = judgeWatchReply(c.status, CoordinatorReply::decode(c.body), "r1", revision, why);
    EXPECT_EQ(static_cast<int>(v), static_cast<int>(c.verdict)) << c.status << " " << c.body;
    if (v == WatchVerdict::Changed || v == WatchVerdict::Same) {
      EXPECT_EQ(revision, c.revision) << c.body;
    } else {
      EXPECT_EQ(revision, "untouched") << c.body;
      EXPECT_FALSE(why.empty()) << c.body;
    }
  }
}

}  // namespace
}  // namespace vexo
