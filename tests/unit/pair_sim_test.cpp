// Both ends of a pair, each with its own path watch, over a model of
// WireGuard (pair_model.h): paths cut and healed one way or both, a flapping
// path, restarts, refreshes, clocks stepped, an uplink lost. The ends must never
// disagree for more than one silence limit and one check (20 s), never for
// good, and meet the times the watch promises.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>

#include "pair_model.h"

namespace vexo::sim {
namespace {

constexpr Ms s(double seconds) { return static_cast<Ms>(seconds * 1000); }
constexpr Ms kAgreement = s(20);

enum class Cut { None, Both, AtoB, BtoA };
const char* cutName(Cut c) {
  switch (c) {
    case Cut::None: return "open";
    case Cut::Both: return "cut both ways";
    case Cut::AtoB: return "A->B cut";
    case Cut::BtoA: return "B->A cut";
  }
  return "?";
}

// A path's state over time: each entry holds from its time until the next.
struct Schedule {
  std::map<Ms, Cut> at{{0, Cut::None}};
  Cut state(Ms t) const { return std::prev(at.upper_bound(t))->second; }
  bool passes(int from, Ms t) const {
    switch (state(t)) {
      case Cut::None: return true;
      case Cut::Both: return false;
      case Cut::AtoB: return from != 0;
      case Cut::BtoA: return from != 1;
    }
    return true;
  }
  std::string describe() const {
    std::ostringstream o;
    for (auto [t, c] : at) o << t / 1000 << "s " << cutName(c) << "; ";
    return o.str();
  }
};

// What a run saw, step by step.
struct Record {
  Ms longestDisagreement = 0, longestAt = 0;
  Ms run = 0;
  // When each end was last seen switching mode: [node] -> times and modes.
  std::vector<std::pair<Ms, bool>> modes[2];
  int pings = 0, answered = 0;

  void step(const Pair& p, bool bothUp) {
    for (int x : {0, 1}) {
      if (modes[x].empty() || modes[x].back().second != p.direct(x)) modes[x].emplace_back(p.now, p.direct(x));
    }
    if (p.agree()) {
      run = 0;
    } else if (bothUp) {
      run += kStep;
      if (run > longestDisagreement) {
        longestDisagreement = run;
        longestAt = p.now;
      }
    }
  }
  // The first time from `t` on at which node x is in `direct` mode and stays so
  // until `until`; -1 when it is not so at `until`.
  Ms settled(int x, bool direct, Ms t, Ms until) const {
    Ms since = -1;
    for (auto [when, mode] : modes[x]) {
      if (when > until) break;
      since = (mode == direct) ? std::max(when, t) : -1;
    }
    return since;
  }
  std::string history(int x) const {
    std::ostringstream o;
    for (auto [when, mode] : modes[x]) o << when / 1000.0 << "s:" << (mode ? "direct" : "relay") << " ";
    return o.str();
  }
};

struct Life {
  Pair pair;
  Schedule path;
  Record rec;
  std::function<bool(int, Ms)> uplink = [](int, Ms) { return true; };
  bool pinging = false;

  explicit Life(uint32_t seed, PathTiming timing = {}) : pair(seed, timing) {
    pair.net.direct = [this](int from, Ms t) { return path.passes(from, t); };
    pair.net.uplink = [this](int x, Ms t) { return uplink(x, t); };
  }
  void until(Ms end, const std::function<void()>& also = nullptr) {
    pair.runUntil(end, [&] {
      rec.step(pair, uplink(0, pair.now) && uplink(1, pair.now));
      if (pinging && pair.now % 1000 == 0) {
        ++rec.pings;
        if (pair.ping(0) && pair.ping(1)) ++rec.answered;
      }
      if (also) also();
    });
  }
  std::string why() const {
    return "path: " + path.describe() + "\nA: " + rec.history(0) + "\nB: " + rec.history(1) +
           "\nlongest disagreement " + std::to_string(rec.longestDisagreement / 1000.0) + " s ending at " +
           std::to_string(rec.longestAt / 1000.0) + " s";
  }
};

// ---------------------------------------------------------------------------
// The times promised after one event, from both directions of the pair.

struct Event {
  const char* name;
  Cut cut;         // what happens at 300 s, after both went direct
  Ms healAt = -1;  // when it heals again (-1: never)
  // Bounds, counted from the cut: both on relay by then; and, after the heal,
  // both direct by then (-1: no bound checked).
  Ms relayBy = -1, directBy = -1;
};
void PrintTo(const Event& e, std::ostream* os) { *os << e.name; }

class AfterAnEvent : public ::testing::TestWithParam<Event> {};
TEST_P(AfterAnEvent, BothEndsMoveTogetherAndInTime) {
  const Event& e = GetParam();
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Life r(seed);
    r.path.at[s(300)] = e.cut;
    if (e.healAt >= 0) r.path.at[s(300) + e.healAt] = Cut::None;
    r.pair.start(0);
    r.pair.start(1);
    r.until(s(1500));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    // A probe is added anew where its answers go nowhere: a few times, then
    // at most once a minute; where the path works both ways or neither, only
    // after a collision.
    for (int x : {0, 1}) EXPECT_LE(r.pair.n[x].reprobes, 4u + 1500 / 60) << "node " << x;
    if (e.cut == Cut::Both) {
      EXPECT_LE(r.pair.n[0].reprobes + r.pair.n[1].reprobes, 2 * r.pair.collisions);
    }
    for (int x : {0, 1}) {
      EXPECT_EQ(r.rec.settled(x, true, 0, s(300)), s(0.1)) << "node " << x << " not direct all along before the cut";
      if (e.relayBy >= 0) {
        // Relay from some time within the bound until the heal (or the end).
        const Ms end = e.healAt >= 0 ? s(300) + e.healAt : s(1500);
        const Ms since = r.rec.settled(x, false, s(300), end - kStep);
        EXPECT_GE(since, s(300)) << "node " << x << " not on relay before the heal";
        EXPECT_LE(since, s(300) + e.relayBy) << "node " << x << " on relay too late";
      }
      if (e.directBy >= 0) {
        const Ms since = r.rec.settled(x, true, s(300) + e.healAt, s(1500));
        EXPECT_GE(since, 0) << "node " << x << " not direct again at the end";
        EXPECT_LE(since, s(300) + e.directBy) << "node " << x << " direct again too late";
      }
    }
  }
}
// The hold is 45 s; with a silence limit of 15 s and checks every 5 s, a cut
// is left within 20 s, so a heal 100 s after the cut comes after the hold.
INSTANTIATE_TEST_SUITE_P(
    Table, AfterAnEvent,
    ::testing::Values(Event{"cut both ways for good", Cut::Both, -1, s(20)},
                      Event{"A->B cut for good", Cut::AtoB, -1, s(40)},
                      Event{"B->A cut for good", Cut::BtoA, -1, s(40)},
                      Event{"cut both ways, healed after the hold", Cut::Both, s(100), s(20), s(100 + 30)},
                      Event{"A->B cut, healed after the hold", Cut::AtoB, s(100), s(40), s(100 + 30)},
                      Event{"B->A cut, healed after the hold", Cut::BtoA, s(100), s(40), s(100 + 30)},
                      // Healed during the hold: back by the end of the hold (at
                      // most 20 s to relay, then 45 s) and 30 s more.
                      Event{"cut both ways, healed during the hold", Cut::Both, s(30), -1, s(20 + 45 + 30)},
                      Event{"A->B cut, healed during the hold", Cut::AtoB, s(30), -1, s(40 + 45 + 30)},
                      Event{"a short cut", Cut::Both, s(8), -1, s(20 + 45 + 30)}));

TEST(PairSim, PathThatNeverWorkedIsLeftWithinTenSeconds) {
  for (Cut cut : {Cut::Both, Cut::AtoB, Cut::BtoA}) {
    for (uint32_t seed = 1; seed <= 40; ++seed) {
      Life r(seed);
      r.path.at[0] = cut;
      r.pair.start(0);
      r.until(s(37));
      r.pair.start(1);  // B installs A later, as a node that joined later would
      r.until(s(600));
      SCOPED_TRACE(std::string(cutName(cut)) + ", seed " + std::to_string(seed) + "\n" + r.why());
      const Ms a = r.rec.settled(0, false, 0, s(600));
      EXPECT_TRUE(a >= 0 && a <= s(10)) << "A on relay at " << a << ", not within 10 s of its install";
      const Ms b = r.rec.settled(1, false, s(37), s(600));
      EXPECT_TRUE(b >= s(37) && b <= s(37 + 10)) << "B on relay at " << b << ", not within 10 s of its install";
      EXPECT_LE(r.rec.longestDisagreement, s(10));
      EXPECT_EQ(r.pair.n[0].switches, 1u);
      EXPECT_EQ(r.pair.n[1].switches, 1u);
    }
  }
}

// A node that joined after the other and is not in its list yet: only one end
// has the peer. Relay until the refresh brings the entry, then direct.
TEST(PairSim, LateJoinerRelaysUntilTheRefreshThenGoesDirect) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Life r(seed);
    r.pair.start(1);
    r.pair.start(0, /*listed=*/false);  // A's list does not have B yet
    r.pinging = true;
    r.until(s(300));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    const Ms relay = r.rec.settled(1, false, 0, s(300));
    EXPECT_TRUE(relay >= 0 && relay <= s(10)) << "B on relay at " << relay;
    const int early = r.rec.answered;
    EXPECT_GE(early, 300 - 12) << "the relay did not carry the pair before the refresh";
    r.pair.refreshChanged(0);
    r.until(s(900));
    EXPECT_GE(r.rec.settled(0, true, s(300), s(900)), 0);
    EXPECT_GE(r.rec.settled(1, true, s(300), s(900)), 0);
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
  }
}

TEST(PairSim, OpenPathNeverSwitches) {
  for (uint32_t seed = 1; seed <= 10; ++seed) {
    Life r(seed);
    r.pinging = true;
    r.pair.start(0);
    r.pair.start(1);
    r.until(s(3600));
    EXPECT_EQ(r.pair.n[0].commands + r.pair.n[1].commands, 0u) << r.why();
    EXPECT_GE(r.rec.answered, r.rec.pings - 2) << r.why();
  }
}

// Events on one end only: a restart, a changed entry, a clock stepped. In every
// path state they may cost a fresh try, never a lasting disagreement.
TEST(PairSim, OneEndsEventsNeverLeaveThePairDisagreeing) {
  struct OneEnd {
    const char* name;
    std::function<void(Pair&)> act;
  };
  const OneEnd events[] = {
      {"B restarts", [](Pair& p) { p.start(1); }},
      {"A restarts", [](Pair& p) { p.start(0); }},
      {"A's entry for B changes", [](Pair& p) { p.refreshChanged(0); }},
      {"A's clock steps back 5 h", [](Pair& p) { p.n[0].wallOffset -= s(5 * 3600); }},
      {"B's clock steps ahead 3 h", [](Pair& p) { p.n[1].wallOffset += s(3 * 3600); }},
  };
  // When the event comes: on an open path, just after a cut (still direct),
  // during the hold, and probing on the cut path.
  const std::pair<const char*, Ms> moments[] = {
      {"open", s(200)}, {"just cut", s(305)}, {"held", s(340)}, {"probing", s(420)}};
  for (const OneEnd& ev : events) {
    for (auto [when, at] : moments) {
      for (uint32_t seed = 1; seed <= 12; ++seed) {
        Life r(seed);
        r.path.at[s(300)] = Cut::Both;
        r.path.at[s(500)] = Cut::None;
        r.pair.start(0);
        r.pair.start(1);
        r.until(at);
        ev.act(r.pair);
        r.until(s(1200));
        SCOPED_TRACE(std::string(ev.name) + " when " + when + ", seed " + std::to_string(seed) + "\n" + r.why());
        EXPECT_LE(r.rec.longestDisagreement, kAgreement);
        EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1)) << "not direct again on the open path";
      }
    }
  }
}

// The node's own uplink fails for a minute: it switches nothing, and takes up
// what the far end decided meanwhile within 20 s of coming back.
TEST(PairSim, OwnUplinkDownSwitchesNothing) {
  PathTiming everySecond;
  everySecond.check = std::chrono::seconds(1);
  everySecond.lateness = std::chrono::milliseconds(200);
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    // Checks every 5 s, and (odd seeds) every second: the hub's silence is
    // judged by its keep-alive period, not by a number of checks.
    Life r(seed, seed % 2 ? everySecond : PathTiming{});
    r.uplink = [](int x, Ms t) { return x != 0 || t < s(300) || t >= s(360); };
    r.pair.start(0);
    r.pair.start(1);
    r.until(s(359.9));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_EQ(r.pair.n[0].commands, 0u) << "A switched while cut off";
    r.until(s(1200));
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1));
  }
}

// A hub that does not keep its peers alive says nothing about the uplink: a
// cut is left as usual, also when relayed traffic had kept the hub busy (and
// so heard at every check) until just before.
TEST(PairSim, QuietHubStillLetsACutBeLeft) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Life r(seed);
    r.pair.hubKeepsAlive = false;
    r.path.at[s(20)] = Cut::Both;   // relayed from about 30 s, pings through the hub
    r.path.at[s(100)] = Cut::None;  // direct again, the hub quiet
    r.path.at[s(300)] = Cut::Both;
    r.pair.start(0);
    r.pair.start(1);
    r.pinging = true;
    r.until(s(300));
    r.pinging = false;
    r.until(s(600));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_TRUE(r.rec.settled(0, true, s(100), s(300)) >= 0 && r.rec.settled(1, true, s(100), s(300)) >= 0);
    for (int x : {0, 1}) {
      const Ms relay = r.rec.settled(x, false, s(300), s(600));
      EXPECT_TRUE(relay >= s(300) && relay <= s(320)) << "node " << x << " on relay at " << relay;
    }
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
  }
}

// Peers listed without an endpoint: only the end that is called can learn one.
// Whatever the path, the pair agrees, and goes direct when the path works.
TEST(PairSim, WithoutEndpointsThePairStillAgrees) {
  for (Cut cut : {Cut::None, Cut::Both, Cut::AtoB}) {
    for (uint32_t seed = 1; seed <= 10; ++seed) {
      Life r(seed);
      r.pair.endpointsKnown = false;
      r.path.at[0] = cut;
      r.pair.start(0);
      r.pair.start(1);
      r.until(s(600));
      SCOPED_TRACE(std::string(cutName(cut)) + ", seed " + std::to_string(seed) + "\n" + r.why());
      EXPECT_LE(r.rec.longestDisagreement, kAgreement);
      EXPECT_TRUE(r.pair.agree());
    }
  }
}

// ---------------------------------------------------------------------------
// Pairs in use: traffic at least once a second. A cut is seen within a second
// or two and confirmed by unanswered echoes, so both ends are on the hub
// within 6 s (5 s in the median); a pair whose traffic flows both ways is
// never sent an echo while it does. After a heal past the hold, both ends see
// the probes' handshake within a reading, so they are back direct within 10 s
// and at most 2 s apart (while apart, neither reaches the other).

struct Traffic {
  const char* name;
  std::function<void(Pair&)> step;  // called every 100 ms
};
const Traffic kPingEvery200ms{"A pings B every 200 ms", [](Pair& p) {
                                if (p.now % 200 == 0) p.ping(0);
                              }};
const Traffic kPingEverySecond{"B pings A once a second", [](Pair& p) {
                                 if (p.now % 1000 == 500) p.ping(1);
                               }};
const Traffic kTcpLike{"data both ways, as a TCP session", [](Pair& p) {
                         p.oneWay(0);
                         if (p.now % 300 == 0) p.oneWay(1);
                       }};
const Traffic kStreamAtoB{"A streams to B, nothing back", [](Pair& p) {
                            if (p.now % 200 == 0) p.oneWay(0);
                          }};

struct InUseEvent {
  const Traffic* traffic;
  Cut cut;
  // Both on the hub by then, and by that in the median. A verdict needs this
  // host's own uplink shown to work: by the hub's next keep-alive, or sooner
  // by a proof of its own, which needs no hub that keeps alive. (The 6 s
  // aimed at with a real hub; here the longest reach 4.3 s.)
  Ms relayBy = s(6), medianBy = s(5);
  // The ends see the other's echoes come in (a raw socket). Without (a ping
  // socket only), an end still hearing the other's data over a path cut one
  // way cannot be told: it follows once the other has left, a doubt later.
  bool hearEchoes = true;
  // After the heal: both direct by then, and apart at most that long.
  Ms backBy = s(10), apartBy = s(2);
  // The hub keeps the nodes alive; without, it sends nothing unasked, and
  // over a cut both ways only a proof of its own uplink tells a node that the
  // cut is not its own.
  bool hubKeepsAlive = true;
};
std::string describe(const InUseEvent& e) {
  return std::string(e.traffic->name) + ", " + cutName(e.cut) + (e.hearEchoes ? "" : ", ping sockets only") +
         (e.hubKeepsAlive ? "" : ", a quiet hub");
}
void PrintTo(const InUseEvent& e, std::ostream* os) { *os << describe(e); }

Ms median(std::vector<Ms> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

class InUseAfterACut : public ::testing::TestWithParam<InUseEvent> {};
TEST_P(InUseAfterACut, BothEndsOnTheHubWithinSecondsThenBackAfterTheHeal) {
  const InUseEvent& e = GetParam();
  std::vector<Ms> failover, each[2], back, apart;
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Life r(seed);
    // The cut falls anywhere in the checks' period; the heal after the hold,
    // with the probes' handshakes colliding or not, on the first probe or
    // minutes later.
    const Ms cut = s(300) + seed * 123 % 5000, heal = cut + s(100) + seed % 4 * s(60) + seed * 731 % 5000;
    r.path.at[cut] = e.cut;
    r.path.at[heal] = Cut::None;
    for (int x : {0, 1}) r.pair.n[x].hearsEchoes = e.hearEchoes;
    r.pair.hubKeepsAlive = e.hubKeepsAlive;
    r.pair.start(0);
    r.pair.start(1);
    r.until(heal + s(100), [&] { e.traffic->step(r.pair); });
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    Ms both = 0, direct[2];
    for (int x : {0, 1}) {
      EXPECT_EQ(r.rec.settled(x, true, 0, cut), s(0.1)) << "node " << x << " not direct all along before the cut";
      const Ms relay = r.rec.settled(x, false, cut, heal - kStep);
      EXPECT_GE(relay, cut) << "node " << x << " not on relay before the heal";
      both = std::max(both, relay - cut);
      each[x].push_back(relay - cut);
      direct[x] = r.rec.settled(x, true, heal, heal + s(100));
      EXPECT_GE(direct[x], 0) << "node " << x << " not direct again at the end";
      EXPECT_LE(direct[x] - heal, e.backBy) << "node " << x << " direct again too late";
    }
    EXPECT_LE(std::abs(direct[0] - direct[1]), e.apartBy) << "back direct apart";
    EXPECT_LE(both, e.relayBy);
    failover.push_back(both);
    back.push_back(std::max(direct[0], direct[1]) - heal);
    apart.push_back(std::abs(direct[0] - direct[1]));
  }
  EXPECT_LE(median(failover), e.medianBy);
  std::printf("%s: both on the hub after %.1f s in the median (A %.1f, B %.1f), %.1f s at most; "
              "both back %.1f s after the heal in the median, %.1f s at most, apart %.1f s at most\n",
              describe(e).c_str(), median(failover) / 1000.0,
              median(each[0]) / 1000.0, median(each[1]) / 1000.0,
              *std::max_element(failover.begin(), failover.end()) / 1000.0, median(back) / 1000.0,
              *std::max_element(back.begin(), back.end()) / 1000.0,
              *std::max_element(apart.begin(), apart.end()) / 1000.0);
}
INSTANTIATE_TEST_SUITE_P(
    Table, InUseAfterACut,
    // Where the cut leaves one end hearing the other's data (the end whose
    // own sending is cut: the replies it sends are lost, the requests it
    // gets still come), that end learns of the cut from the other's echoes.
    ::testing::Values(InUseEvent{&kPingEvery200ms, Cut::Both}, InUseEvent{&kPingEvery200ms, Cut::AtoB},
                      InUseEvent{&kPingEvery200ms, Cut::BtoA}, InUseEvent{&kPingEverySecond, Cut::Both},
                      InUseEvent{&kPingEverySecond, Cut::AtoB}, InUseEvent{&kPingEverySecond, Cut::BtoA},
                      InUseEvent{&kTcpLike, Cut::Both}, InUseEvent{&kTcpLike, Cut::AtoB},
                      InUseEvent{&kTcpLike, Cut::BtoA}, InUseEvent{&kStreamAtoB, Cut::Both},
                      InUseEvent{&kStreamAtoB, Cut::AtoB}, InUseEvent{&kStreamAtoB, Cut::BtoA},
                      // What ends with only a ping socket lose: where only one
                      // end can tell, the other follows within 11 s, 8.5 s in
                      // the median.
                      InUseEvent{&kPingEvery200ms, Cut::BtoA, s(11), s(8.5), false},
                      InUseEvent{&kTcpLike, Cut::AtoB, s(11), s(8.5), false},
                      InUseEvent{&kTcpLike, Cut::BtoA, s(11), s(8.5), false},
                      InUseEvent{&kStreamAtoB, Cut::BtoA, s(11), s(8.5), false},
                      // A hub that sends nothing unasked: the same bounds.
                      InUseEvent{&kPingEvery200ms, Cut::Both, s(6), s(5), true, s(10), s(2), false},
                      InUseEvent{&kPingEverySecond, Cut::Both, s(6), s(5), true, s(10), s(2), false},
                      InUseEvent{&kTcpLike, Cut::Both, s(6), s(5), true, s(10), s(2), false},
                      InUseEvent{&kStreamAtoB, Cut::Both, s(6), s(5), true, s(10), s(2), false},
                      InUseEvent{&kPingEvery200ms, Cut::AtoB, s(6), s(5), true, s(10), s(2), false},
                      InUseEvent{&kTcpLike, Cut::BtoA, s(6), s(5), true, s(10), s(2), false}));

// A heal long after the cut, once the probes are no longer read between the
// checks: the ends return up to a check apart, as idle pairs do, and the end
// back first waits for the other instead of leaving again. So too where only
// one end's probe is still read often (it restarted during the cut).
TEST(PairSim, InUseHealedLongAfterTheCutReturnsByTheChecks) {
  struct Way {
    bool restart;
    const Traffic* traffic;
    Cut cut;
  };
  std::vector<Way> ways;
  for (bool restart : {false, true}) {
    for (const Traffic* traffic : {&kPingEvery200ms, &kTcpLike, &kStreamAtoB}) {
      for (Cut c : {Cut::Both, Cut::AtoB, Cut::BtoA}) ways.push_back({restart, traffic, c});
    }
  }
  for (const Way& way : ways) {
    const bool restart = way.restart;
    const Traffic* traffic = way.traffic;
    const Cut c = way.cut;
    std::vector<Ms> back, apart;
    for (uint32_t seed = 1; seed <= 20; ++seed) {
      Life r(seed);
      const Ms cut = s(300) + seed * 123 % 5000, heal = cut + s(1200) + seed * 731 % 5000;
      r.path.at[cut] = c;
      r.path.at[heal] = Cut::None;
      r.pair.start(0);
      r.pair.start(1);
      if (restart) {
        r.until(heal - s(60) - seed * 97 % 10000, [&] { traffic->step(r.pair); });
        r.pair.start(1);
      }
      r.until(heal + s(200), [&] { traffic->step(r.pair); });
      SCOPED_TRACE(std::string(traffic->name) + ", " + cutName(c) + ", seed " + std::to_string(seed) + "\n" +
                   r.why());
      EXPECT_LE(r.rec.longestDisagreement, kAgreement);
      Ms direct[2];
      for (int x : {0, 1}) {
        direct[x] = r.rec.settled(x, true, heal, heal + s(200));
        EXPECT_GE(direct[x], 0) << "node " << x << " not direct again at the end";
        // A collision, a check to see it and one to see the handshake after.
        EXPECT_LE(direct[x] - heal, s(16)) << "node " << x << " direct again too late";
        EXPECT_EQ(r.pair.n[x].switches, restart && x == 1 ? 3u : 2u) << "node " << x << " left again";
      }
      // A check (and its lateness) apart at most.
      EXPECT_LE(std::abs(direct[0] - direct[1]), s(6)) << "back direct apart";
      back.push_back(std::max(direct[0], direct[1]) - heal);
      apart.push_back(std::abs(direct[0] - direct[1]));
    }
    std::printf("%s, %s, healed 20 min later%s: both back %.1f s in the median, %.1f s at most, apart %.1f s at most\n",
                traffic->name, cutName(c), restart ? ", B restarted" : "", median(back) / 1000.0,
                *std::max_element(back.begin(), back.end()) / 1000.0,
                *std::max_element(apart.begin(), apart.end()) / 1000.0);
  }
}

// What probing costs on an open path for an hour: traffic both ways is never
// sent an echo, a burst's end at most one per end, an idle pair nothing and
// no reading beyond the checks. Of proofs of the uplink, an end makes one
// when the pair first comes into use (to learn that it is answered), and
// none otherwise.
TEST(PairSim, EchoesOnlyWhereTrafficGoesOneWayOrStops) {
  struct Case {
    const char* name;
    std::function<void(Pair&)> step;
    uint64_t maxEchoes;  // per end
    bool idle;
  };
  const Case cases[] = {
      {"idle", [](Pair&) {}, 0, true},
      {kPingEvery200ms.name, kPingEvery200ms.step, 0, false},
      {kPingEverySecond.name, kPingEverySecond.step, 0, false},
      {kTcpLike.name, kTcpLike.step, 0, false},
      // Ten seconds of pings every minute: an echo or two per end as each stops.
      {"bursts of pings", [](Pair& p) {
         if (p.now % 60000 < 10000 && p.now % 200 == 0) p.ping(0);
       }, 120, false},
      // B answers with keep-alives only, every 5 s: A's echoes fill the gaps.
      {kStreamAtoB.name, kStreamAtoB.step, 3600, false},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      Life r(seed);
      r.pair.start(0);
      r.pair.start(1);
      r.until(s(3600), [&] { c.step(r.pair); });
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + "\n" + r.why());
      EXPECT_EQ(r.pair.n[0].commands + r.pair.n[1].commands, 0u);
      for (int x : {0, 1}) {
        EXPECT_LE(r.pair.n[x].echoes, c.maxEchoes) << "node " << x;
        EXPECT_LE(r.pair.n[x].proofs, c.idle ? 0u : 1u) << "node " << x;
        if (c.idle) {
          EXPECT_LE(r.pair.n[x].reads, 720u + 1) << "node " << x << " read between its checks";
        }
      }
      if (seed == 1) {
        std::printf("%s: echoes per hour %llu / %llu, readings %llu / %llu\n", c.name,
                    static_cast<unsigned long long>(r.pair.n[0].echoes),
                    static_cast<unsigned long long>(r.pair.n[1].echoes),
                    static_cast<unsigned long long>(r.pair.n[0].reads),
                    static_cast<unsigned long long>(r.pair.n[1].reads));
      }
    }
  }
}

// What waiting for a heal costs, for an hour on a path that never works (as
// behind a NAT): a probe is read between the checks only while traffic goes
// through the hub, and then only for its first minutes.
TEST(PairSim, ProbesAreReadOftenOnlyInUseAndNotForHours) {
  struct Case {
    const char* name;
    Cut cut;
    std::function<void(Pair&)> step;
    uint64_t maxReads;  // per end
  };
  const PathTiming t;
  const uint64_t checks = 3600 / 5, watch = t.returnWatch / t.look;
  const Case cases[] = {
      {"idle, cut both ways", Cut::Both, [](Pair&) {}, checks + 1},
      {"idle, A->B cut", Cut::AtoB, [](Pair&) {}, checks + 1},
      {kPingEvery200ms.name, Cut::Both, kPingEvery200ms.step, checks + watch + 10},
      {kStreamAtoB.name, Cut::AtoB, kStreamAtoB.step, checks + watch + 10},
  };
  for (const Case& c : cases) {
    for (uint32_t seed = 1; seed <= 4; ++seed) {
      Life r(seed);
      r.path.at[0] = c.cut;
      r.pair.start(0);
      r.pair.start(1);
      r.until(s(3600), [&] { c.step(r.pair); });
      SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + "\n" + r.why());
      for (int x : {0, 1}) {
        EXPECT_FALSE(r.pair.direct(x)) << "node " << x;
        EXPECT_LE(r.pair.n[x].reads, c.maxReads) << "node " << x;
      }
      if (seed == 1) {
        std::printf("%s, never direct: readings per hour %llu / %llu\n", c.name,
                    static_cast<unsigned long long>(r.pair.n[0].reads),
                    static_cast<unsigned long long>(r.pair.n[1].reads));
      }
    }
  }
}

// This host's own uplink lost under traffic: the echoes go unanswered, but
// nothing was heard since and no proof of the uplink is answered, so nothing
// is switched, also by a hub that keeps nobody alive and long past the
// silence limit. Proofs come one a second at most.
TEST(PairSim, OwnUplinkDownUnderTrafficSwitchesNothing) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    Life r(seed);
    r.pair.hubKeepsAlive = seed % 2;
    const Ms from = s(300) + seed * 177 % 5000;
    r.uplink = [from](int x, Ms t) { return x != 0 || t < from || t >= from + s(60); };
    r.pair.start(0);
    r.pair.start(1);
    r.until(from + s(60) - kStep, [&] { kPingEvery200ms.step(r.pair); });
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_EQ(r.pair.n[0].commands, 0u) << "A switched while cut off";
    EXPECT_GT(r.pair.n[0].echoes, 0u);
    if (!r.pair.hubKeepsAlive) {
      EXPECT_GT(r.pair.n[0].proofs, 10u);
    }
    EXPECT_LE(r.pair.n[0].proofs, 1u + 60u);
    r.until(s(1200), [&] { kPingEvery200ms.step(r.pair); });
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1));
  }
}

// ---------------------------------------------------------------------------
// Random schedules: cuts and heals of 15 to 60 s, one way and both, with
// restarts, changed entries, clock steps and lost uplinks thrown in.

Schedule flapping(std::mt19937& rng, Ms from, Ms to, std::vector<Ms>* oneWayCuts, std::vector<Ms>* otherChanges) {
  Schedule path;
  std::uniform_int_distribution<Ms> len(s(15), s(60));
  std::uniform_int_distribution<int> kind(0, 2);
  bool cut = false;
  for (Ms t = from; t < to; t += len(rng)) {
    Cut c = Cut::None;
    if (!cut) c = std::array{Cut::Both, Cut::AtoB, Cut::BtoA}[kind(rng)];
    path.at[t] = c;
    ((c == Cut::AtoB || c == Cut::BtoA) ? oneWayCuts : otherChanges)->push_back(t);
    cut = !cut;
  }
  path.at[to] = Cut::None;
  otherChanges->push_back(to);
  return path;
}

TEST(PairSim, FlappingPathAnswersNinetyFivePercent) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    Life r(seed);
    std::mt19937 rng(seed * 7919);
    std::vector<Ms> oneWay, other{0};
    r.path = flapping(rng, s(120), s(3720), &oneWay, &other);
    r.pair.start(0);
    r.pair.start(1);
    // Only seconds outside the first 45 s after a one-way cut and the first
    // 25 s after any other change count.
    auto counted = [&](Ms t) {
      for (Ms c : oneWay) if (t >= c && t < c + s(45)) return false;
      for (Ms c : other) if (t >= c && t < c + s(25)) return false;
      return true;
    };
    int seconds = 0, answered = 0;
    r.until(s(3720), [&] {
      if (r.pair.now % 1000 != 0) return;
      const bool ok = r.pair.ping(0) && r.pair.ping(1);
      if (!counted(r.pair.now)) return;
      ++seconds;
      answered += ok;
    });
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_GE(answered * 100, seconds * 95) << answered << " of " << seconds << " s answered";
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
  }
}

// Now and then one end's uplink goes for up to two minutes.
std::function<bool(int, Ms)> randomOutages(std::mt19937& rng) {
  std::vector<std::tuple<int, Ms, Ms>> outages;
  for (Ms t = s(200); t < s(2800); t += std::uniform_int_distribution<Ms>(s(200), s(900))(rng)) {
    // One draw a statement: the order in which a call's arguments are
    // evaluated is the compiler's choice and differs between targets (g++
    // takes them last to first on x86-64, first to last on ARM), and with it
    // the lives every seed stands for. This is the order x86-64 always took.
    const Ms end = t + std::uniform_int_distribution<Ms>(s(5), s(120))(rng);
    const int who = std::uniform_int_distribution<int>(0, 1)(rng);
    outages.emplace_back(who, t, end);
  }
  return [outages](int x, Ms t) {
    for (auto [who, from, to] : outages) {
      if (who == x && t >= from && t < to) return false;
    }
    return true;
  };
}

TEST(PairSim, RandomLivesAgreeAndNeverStayStuck) {
  for (uint32_t seed = 1; seed <= 60; ++seed) {
    Life r(seed);
    std::mt19937 rng(seed);
    std::vector<Ms> ignored1, ignored2;
    r.path = flapping(rng, s(60), s(3000), &ignored1, &ignored2);
    r.uplink = randomOutages(rng);
    r.pair.start(0);
    r.pair.start(1);
    std::uniform_int_distribution<int> dice(0, 2999);
    r.until(s(3000), [&] {
      if (r.pair.now % 1000 != 0) return;
      switch (dice(rng)) {  // each about once an hour
        case 0: r.pair.start(0); break;
        case 1: r.pair.start(1); break;
        case 2: r.pair.refreshChanged(0); break;
        case 3: r.pair.n[1].wallOffset -= s(7200); break;
        case 4: r.pair.n[0].wallOffset += s(86400); break;
        default: break;
      }
    });
    // Ten open minutes: more than the longest hold, and a probe's handshake.
    r.until(s(3600));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1)) << "stuck on relay on an open path";
    if (seed == 1) {
      std::printf("random life: %llu collisions, %llu + %llu probes added anew\n",
                  static_cast<unsigned long long>(r.pair.collisions),
                  static_cast<unsigned long long>(r.pair.n[0].reprobes),
                  static_cast<unsigned long long>(r.pair.n[1].reprobes));
    }
  }
}

// The same lives with the pair in use now and then: bursts of pings both
// ways or one way, of 5 s to 3 min. Fast failover must not cost agreement,
// nor leave anything stuck.
TEST(PairSim, RandomLivesInUseAgreeAndNeverStayStuck) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    Life r(seed);
    std::mt19937 rng(seed * 31);
    std::vector<Ms> ignored1, ignored2;
    r.path = flapping(rng, s(60), s(3000), &ignored1, &ignored2);
    r.uplink = randomOutages(rng);
    r.pair.start(0);
    r.pair.start(1);
    std::uniform_int_distribution<int> dice(0, 2999);
    int kind = 0;
    Ms burstEnd = 0;
    r.until(s(3000), [&] {
      if (r.pair.now >= burstEnd && r.pair.now % 1000 == 0 && dice(rng) < 100) {
        kind = std::uniform_int_distribution<int>(1, 3)(rng);
        burstEnd = r.pair.now + std::uniform_int_distribution<Ms>(s(5), s(180))(rng);
      }
      if (r.pair.now < burstEnd && r.pair.now % 200 == 0) {
        if (kind == 1) r.pair.ping(0);
        if (kind == 2) r.pair.ping(1);
        if (kind == 3) r.pair.oneWay(0);
      }
      if (r.pair.now % 1000 != 0) return;
      switch (dice(rng)) {
        case 0: r.pair.start(0); break;
        case 1: r.pair.start(1); break;
        case 2: r.pair.refreshChanged(0); break;
        case 3: r.pair.n[1].wallOffset -= s(7200); break;
        case 4: r.pair.n[0].wallOffset += s(86400); break;
        default: break;
      }
    });
    r.until(s(3600), [&] { kPingEvery200ms.step(r.pair); });
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_LE(r.rec.longestDisagreement, kAgreement);
    EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1)) << "stuck on relay on an open path";
  }
}

// Site to site: each node's LAN prefix rides on the other's peer exactly as
// its /32 does, so whenever the nodes can talk, their LANs can too, straight
// or through the hub, and a path that works again brings both prefixes back.
TEST(PairSim, PrefixesFollowTheSlash32) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Life r(seed);
    r.pair.routes = true;
    std::mt19937 rng(seed);
    std::vector<Ms> ignored1, ignored2;
    r.path = flapping(rng, s(60), s(1200), &ignored1, &ignored2);
    r.pair.start(0);
    r.pair.start(1);
    int nodesOnly = 0, both = 0;
    r.until(s(1900), [&] {
      if (r.pair.now % 1000 != 0) return;
      for (int x : {0, 1}) {
        EXPECT_EQ(r.pair.holdsLan(x), r.pair.direct(x)) << "node " << x << " at " << r.pair.now;
      }
      if (!(r.pair.ping(0) && r.pair.ping(1))) return;
      if (r.pair.lanPing(0) && r.pair.lanPing(1)) {
        ++both;
      } else {
        ++nodesOnly;
      }
    });
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_EQ(nodesOnly, 0) << "the nodes talked while their LANs could not";
    EXPECT_GT(both, 0);
    EXPECT_TRUE(r.pair.holdsLan(0) && r.pair.holdsLan(1)) << "a prefix not back on an open path";
  }
}

// A switch command that fails is asked for again at the next check: the pair
// still ends up together, each failure costing at most one more check.
TEST(PairSim, FailingCommandsOnlyDelay) {
  for (uint32_t seed = 1; seed <= 20; ++seed) {
    Life r(seed);
    r.pair.failChance = 0.3;
    std::mt19937 rng(seed);
    std::vector<Ms> ignored1, ignored2;
    r.path = flapping(rng, s(60), s(1200), &ignored1, &ignored2);
    r.pair.start(0);
    r.pair.start(1);
    r.until(s(1900));
    SCOPED_TRACE("seed " + std::to_string(seed) + "\n" + r.why());
    EXPECT_TRUE(r.pair.direct(0) && r.pair.direct(1));
  }
}

}  // namespace
}  // namespace vexo::sim

namespace vexo::sim {
namespace {

// Local endpoints: both ends list candidates, nearest first. A candidate
// reaches the far end (a handshake completes over it), leads nowhere, or
// reaches a stranger that answers (another host at that address at another
// site: packets come back, but no handshake with the peer's key). The ends
// must agree as ever, go direct only over a candidate that reaches the peer,
// and never over a stranger.
struct CandidateEnd {
  PathWatch watch;
  std::string key, ip;
  bool direct = false;
  int64_t handshake = 0;
  uint64_t rx = 0, tx = 0;
};
enum class Reach { Peer, Nowhere, Stranger };

struct CandidateOutcome {
  bool direct[2] = {false, false};
  Ms apart = 0;  // the longest time the ends disagreed
  std::string via[2];
};

CandidateOutcome runCandidatePair(const std::map<std::string, Reach>& reach, Ms length) {
  const std::vector<std::string> cands = {"192.0.2.20:51820", "10.9.0.4:51820", "203.0.113.40:51820"};
  std::array<CandidateEnd, 2> e;
  e[0].key = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=", e[0].ip = "100.64.1.2";
  e[1].key = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=", e[1].ip = "100.64.1.3";
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
  auto at = [&](Ms ms) { return t0 + std::chrono::milliseconds(ms); };
  for (int x = 0; x < 2; ++x) e[x].watch.installCandidates(e[1 - x].key, e[1 - x].ip, cands.back(), cands, at(x * 3000));
  auto reaches = [&](int x) {
    auto it = reach.find(e[x].watch.candidateEndpoint(e[1 - x].key));
    return it == reach.end() ? Reach::Nowhere : it->second;
  };
  CandidateOutcome out;
  Ms apartFrom = -1;
  for (Ms now = 0; now <= length; now += 500) {
    // A handshake completes over a candidate that reaches the far end; data
    // flows once both hold the other's /32 over such a path.
    const bool path = reaches(0) == Reach::Peer || reaches(1) == Reach::Peer;
    for (int x = 0; x < 2; ++x) {
      if (now % 5000 == 0 && path && (!e[x].direct || !e[1 - x].direct)) {
        e[0].handshake = e[1].handshake = 1'790'000'000 + now / 1000;
        e[0].rx += 92, e[1].rx += 92;
      }
      if (reaches(x) == Reach::Stranger) e[x].rx += 60;  // it answers
      if (e[x].direct && e[1 - x].direct && path) e[x].rx += 32;
    }
    for (int x = 0; x < 2; ++x) {
      if ((now + x * 2500) % 5000 != 0) continue;  // each end checks every 5 s, out of step
      const std::string endpoint = e[x].watch.candidateEndpoint(e[1 - x].key);
      std::vector<DumpRow> rows = {
          {e[1 - x].key, endpoint, e[x].direct ? "x/32" : "(none)", e[x].handshake, e[x].rx, e[x].tx}};
      for (const PathSwitch& sw : e[x].watch.check(rows, at(now))) {
        if (sw.kind == PathSwitch::ToDirect) e[x].direct = true;
        if (sw.kind == PathSwitch::ToRelay) e[x].direct = false;
        if (sw.kind == PathSwitch::Probe || sw.kind == PathSwitch::Reprobe) e[x].rx = e[x].tx = 0, e[x].handshake = 0;
        e[x].watch.switched(sw, true, at(now));
      }
    }
    if (e[0].direct != e[1].direct) {
      if (apartFrom < 0) apartFrom = now;
      out.apart = std::max(out.apart, now - apartFrom);
    } else {
      apartFrom = -1;
    }
  }
  for (int x = 0; x < 2; ++x) {
    out.direct[x] = e[x].direct;
    out.via[x] = e[x].watch.candidateEndpoint(e[1 - x].key);
  }
  return out;
}

TEST(PairSim, CandidatesAgreeAndOnlyAHandshakeProvesOne) {
  struct Case {
    const char* what;
    std::map<std::string, Reach> reach;
    bool direct;
    std::string via;
  } cases[] = {
      {"one LAN: direct over it", {{"192.0.2.20:51820", Reach::Peer}}, true, "192.0.2.20:51820"},
      {"different sites: over the listed endpoint",
       {{"203.0.113.40:51820", Reach::Peer}}, true, "203.0.113.40:51820"},
      {"a stranger at the nearest, the far end at the listed one",
       {{"192.0.2.20:51820", Reach::Stranger}, {"203.0.113.40:51820", Reach::Peer}}, true, "203.0.113.40:51820"},
      {"only strangers: both stay on the hub",
       {{"192.0.2.20:51820", Reach::Stranger}, {"10.9.0.4:51820", Reach::Stranger}}, false, "203.0.113.40:51820"},
      {"nothing reaches: both stay on the hub", {}, false, "203.0.113.40:51820"},
  };
  for (const Case& c : cases) {
    const CandidateOutcome o = runCandidatePair(c.reach, s(120));
    EXPECT_LE(o.apart, kAgreement) << c.what;
    EXPECT_EQ(o.direct[0], c.direct) << c.what;
    EXPECT_EQ(o.direct[1], c.direct) << c.what;
    EXPECT_EQ(o.via[0], c.via) << c.what;
    EXPECT_EQ(o.via[1], c.via) << c.what;
  }
}

}  // namespace
}  // namespace vexo::sim
