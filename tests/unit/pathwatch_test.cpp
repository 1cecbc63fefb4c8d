// Direct or relay, decided from scripted `wg show IFACE dump` texts read by a
// check every 5 s on a fake clock: when a peer goes to the hub, when it comes
// back, what a failed switch or a refresh does to that, and that a lossy path
// does not flap.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wg/pathwatch.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using time_point = PathWatch::time_point;

const std::string kA = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
const std::string kB = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";
const std::string kHub = "Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=";
const std::string kInterfaceLine = "cHJpdmF0ZQ==\tIO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=\t51820\toff\n";
constexpr int64_t kEpoch = 1'790'000'000;  // wall-clock seconds at the start
const time_point kStart = time_point{} + 1000h;

time_point at(int seconds) { return kStart + std::chrono::seconds(seconds); }

std::string dumpLine(const std::string& key, const std::string& allowed, int64_t handshake, uint64_t rx,
                     uint64_t tx) {
  return key + "\t(none)\t198.51.100.2:51820\t" + allowed + "\t" + std::to_string(handshake) + "\t" +
         std::to_string(rx) + "\t" + std::to_string(tx) + "\t5\n";
}

// ---------------------------------------------------------------------------
// Reading a dump.

TEST(ParseDump, ReadsEveryPeerLine) {
  const std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, 1234, 5678) +
                           kA + "\t(none)\t(none)\t(none)\t0\t0\t0\toff\n";
  auto rows = parseDump(text);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].key, kHub);
  EXPECT_EQ((*rows)[0].endpoint, "198.51.100.2:51820");
  EXPECT_EQ((*rows)[0].allowedIPs, "0.0.0.0/0");
  EXPECT_EQ((*rows)[0].latestHandshake, kEpoch);
  EXPECT_EQ((*rows)[0].rx, 1234u);
  EXPECT_EQ((*rows)[0].tx, 5678u);
  EXPECT_EQ((*rows)[1].key, kA);
  EXPECT_EQ((*rows)[1].allowedIPs, "(none)");
  EXPECT_EQ((*rows)[1].latestHandshake, 0);
  EXPECT_EQ(parseDump(kInterfaceLine)->size(), 0u);
}

struct BadDump {
  const char* why;
  std::string text;
};
void PrintTo(const BadDump& c, std::ostream* os) { *os << c.why; }

class ParseDumpRejects : public ::testing::TestWithParam<BadDump> {};
TEST_P(ParseDumpRejects, Table) { EXPECT_FALSE(parseDump(GetParam().text)); }
INSTANTIATE_TEST_SUITE_P(
    Table, ParseDumpRejects,
    ::testing::Values(
        BadDump{"empty", ""}, BadDump{"an error message", "Unable to access interface: No such device\n"},
        BadDump{"cut off in a line", kInterfaceLine + dumpLine(kA, "100.64.1.3/32", 0, 1, 2).substr(0, 60)},
        BadDump{"no final newline", kInterfaceLine.substr(0, kInterfaceLine.size() - 1)},
        BadDump{"an empty line", kInterfaceLine + "\n" + dumpLine(kA, "100.64.1.3/32", 0, 1, 2)},
        BadDump{"interface line short", "a\tb\t51820\n"},
        BadDump{"port not a number", "a\tb\tport\toff\n"},
        BadDump{"peer line short", kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\t0\t0\n"},
        BadDump{"peer line long", kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\t0\t0\t5\tx\n"},
        BadDump{"all interfaces' form", kInterfaceLine + "wg0\t" + dumpLine(kA, "100.64.1.3/32", 0, 1, 2)},
        BadDump{"key not a key", kInterfaceLine + dumpLine("not-a-key", "100.64.1.3/32", 0, 1, 2)},
        BadDump{"negative handshake", kInterfaceLine + dumpLine(kA, "100.64.1.3/32", -1, 1, 2)},
        BadDump{"rx not a number", kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\tx\t0\t5\n"},
        BadDump{"rx past 64 bits", kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\t18446744073709551616\t0\t5\n"},
        BadDump{"rx with a sign", kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\t+1\t0\t5\n"},
        BadDump{"keep-alive neither off nor a number",
                kInterfaceLine + kA + "\t(none)\t(none)\t(none)\t0\t0\t0\tsometimes\n"}));

// ---------------------------------------------------------------------------
// Deciding, one end alone. Peer A is installed fresh at 0; a check reads a
// dump every 5 s. The test keeps A's line as WireGuard would: gone once A is
// taken off, counters from zero once it is added back. `path` says what came
// in from A before each check; the hub's keep-alives come in between all
// checks unless `hub` says otherwise. The pair of ends together is proven in
// pair_sim_test.cpp.

struct Arrival {
  uint64_t bytes = 0;
  bool handshake = false;
  uint64_t sent = 148;  // what this end sent meanwhile: its own initiation, by default
};
using Path = std::function<Arrival(int t)>;

struct Iface {
  bool present = true;
  uint64_t rx = 0, tx = 0;
  int64_t handshake = 0;
};

struct Case {
  const char* name;
  int until;  // last check
  Path path;
  std::vector<std::string> want = {};  // asked for: "T relay" / "T probe" / "T direct"
  std::set<int> failing = {};          // checks at which the switch command fails
  // Something the refresh does just before the check at `eventAt`.
  int eventAt = -1;
  std::function<void(PathWatch&, time_point, Iface&)> event = nullptr;
  std::function<bool(int t)> hubHeard = [](int) { return true; };
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const char* kindName(PathSwitch::Kind k) {
  return k == PathSwitch::ToRelay ? "relay" : k == PathSwitch::Probe ? "probe" : k == PathSwitch::Reprobe ? "reprobe" : "direct";
}

// `late(t)`: how late the check due at t reads the clock.
std::vector<std::string> run(const Case& c, PathWatch& w,
                             std::function<std::chrono::milliseconds(int)> late = [](int) { return 0ms; }) {
  std::vector<std::string> asked;
  Iface a;
  uint64_t hubRx = 0;
  for (int t = 5; t <= c.until; t += 5) {
    const time_point now = at(t) + late(t);
    if (t == c.eventAt) c.event(w, now, a);
    if (c.hubHeard(t)) hubRx += 32;
    const Arrival got = c.path(t);
    if (a.present) {
      a.rx += got.bytes;
      a.tx += got.sent;
      if (got.handshake) a.handshake = kEpoch + t;
    }
    std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, hubRx, 32 * uint64_t(t / 5));
    if (a.present) text += dumpLine(kA, "100.64.1.3/32", a.handshake, a.rx, a.tx);
    auto rows = parseDump(text);
    if (!rows) ADD_FAILURE() << "unreadable scripted dump at " << t;
    for (const PathSwitch& s : w.check(*rows, now)) {
      EXPECT_EQ(s.key, kA);
      EXPECT_EQ(s.ip, "100.64.1.3");
      asked.push_back(std::to_string(t) + " " + kindName(s.kind));
      const bool ok = !c.failing.count(t);
      w.switched(s, ok, now);
      if (!ok) continue;
      if (s.kind == PathSwitch::ToRelay) a.present = false;
      if (s.kind == PathSwitch::Probe || s.kind == PathSwitch::Reprobe) a = Iface{};
    }
  }
  return asked;
}

PathWatch watching() {
  PathWatch w;
  w.setHub(kHub);
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  return w;
}

// Paths, by what comes in. A working path brings a handshake response at
// once and a keep-alive (32 bytes) every 5 s; a one-way path brings only the
// far end's handshake initiations (148 bytes each).
Arrival live(int) { return {32, false}; }
Arrival handshaking(int t) { return t == 5 ? Arrival{92 + 32, true} : live(t); }
Arrival nothing(int) { return {}; }
Arrival initiations(int) { return {148, false}; }
// Nothing until a handshake at `open`, a working path from then on.
Path opensAt(int open) {
  return [=](int t) { return t < open ? Arrival{} : t == open ? Arrival{92 + 32, true} : live(t); };
}
Path until(int end, Path before, Path after = nothing) {
  return [=](int t) { return t <= end ? before(t) : after(t); };
}
void reinstall(PathWatch& w, time_point now, Iface& a) {
  w.install(kA, "100.64.1.3", "198.51.100.9:51820", true, now);
  if (!a.present) a = Iface{};
}

class Decide : public ::testing::TestWithParam<Case> {};
TEST_P(Decide, Table) {
  const Case& c = GetParam();
  PathWatch w = watching();
  EXPECT_EQ(run(c, w), c.want);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Decide,
    ::testing::Values(
        Case{"a working path stays direct", 600, handshaking, {}},
        // The try begins at the first check that sees the peer.
        Case{"never heard: relay one check after the first", 20, nothing, {"10 relay"}},
        Case{"only the far end's initiations: relay", 20, initiations, {"10 relay"}},
        Case{"heard in time", 60, [](int sec) { return sec == 10 ? Arrival{92, true} : live(sec); }, {}},
        // rx last grew at the check at 30; three keep-alive periods later it is left.
        Case{"cut while direct", 60, until(30, handshaking), {"45 relay"}},
        Case{"cut one way: the far end's initiations are no sign of life", 60, until(30, handshaking, initiations),
             {"45 relay"}},
        // Off the interface for the 45 s hold, then a probe; direct again only
        // on a handshake completed since.
        Case{"back on a handshake after the probe", 200, opensAt(100),
             {"10 relay", "55 probe", "100 direct"}},
        Case{"a probe without a handshake stays a probe", 600, until(30, handshaking, initiations),
             {"45 relay", "90 probe"}},
        // The far end's initiations come in and are answered, and still no
        // handshake: the two ends' handshakes collide (each drops the answer
        // to its own uncounted). Added anew (not at the first check after the
        // probe, when one may still be under way), it completes one.
        Case{"a probe whose handshakes collide is added anew", 200,
             [](int sec) {
               return sec <= 30 ? handshaking(sec) : sec < 95 ? Arrival{} : sec < 105 ? Arrival{148, false, 148 + 92}
                                                      : sec == 105 ? Arrival{92 + 32, true} : live(sec);
             },
             {"45 relay", "90 probe", "100 reprobe", "105 direct"}},
        // So it looks, too, where this end's packets are lost: added anew
        // less and less often, after 2, 4, 8, then every 12 checks.
        Case{"answers lost for good: added anew less and less often", 300,
             until(30, handshaking, [](int) { return Arrival{148, false, 148 + 92}; }),
             {"45 relay", "90 probe", "100 reprobe", "120 reprobe", "160 reprobe", "220 reprobe", "280 reprobe"}},
        Case{"a failed switch to relay is asked again", 30, nothing, {"10 relay", "15 relay"}, {10}},
        Case{"a failed probe is asked again", 70, nothing, {"10 relay", "55 probe", "60 probe"}, {55}},
        // The promotion may be asked once more at the next check; after that
        // the handshake is too old to vouch for the path.
        Case{"failed switches back: a stale handshake is not enough", 400,
             [](int sec) { return sec == 60 || sec == 300 ? Arrival{92, true} : sec > 60 ? live(sec) : Arrival{}; },
             {"10 relay", "55 probe", "60 direct", "65 direct", "300 direct"}, {60, 65}},
        // The try begins at the check right after the install.
        Case{"changed entry while off the interface: a fresh try", 40, nothing, {"10 relay", "35 relay"}, {}, 30,
             reinstall},
        Case{"changed entry while direct: silence counts anew", 90, until(30, handshaking), {"55 relay"}, {}, 40,
             reinstall},
        Case{"removed while relayed: never asked about again", 200, nothing, {"10 relay"}, {}, 30,
             [](PathWatch& w, time_point, Iface&) { w.remove(kA); }},
        Case{"an entry now unwatched is never switched", 90, nothing, {"10 relay"}, {}, 30,
             [](PathWatch& w, time_point now, Iface& a) {
               w.install(kA, "100.64.1.3", "", false, now);
               a = Iface{};
             }},
        // The hub falls silent with the peer: this host's own uplink. Nothing
        // is switched until the hub is back, and then the peer has a full
        // silence limit to be heard.
        Case{"own uplink down, back with the peer", 300, [](int sec) { return sec > 100 && sec <= 200 ? nothing(sec) : handshaking(sec); },
             {}, {}, -1, nullptr, [](int sec) { return sec <= 100 || sec > 200; }},
        Case{"own uplink down, back without the peer", 250, until(100, handshaking), {"215 relay"}, {}, -1, nullptr,
             [](int sec) { return sec <= 100 || sec > 200; }},
        // A hub that never speaks says nothing about the uplink.
        Case{"quiet hub", 60, until(30, handshaking), {"45 relay"}, {}, -1, nullptr, [](int) { return false; }},
        // A hub heard only now and then is no yardstick either.
        Case{"hub heard every 20 s", 60, until(30, handshaking), {"45 relay"}, {}, -1, nullptr,
             [](int sec) { return sec % 20 == 0; }}));

// A handshake is new when its time changed, whatever the clock says: one dated
// before the last (a clock stepped back) brings the peer back as well.
TEST(Decide, HandshakeTimesAreComparedForChangeOnly) {
  for (int64_t step : {-5 * 3600, +48 * 3600}) {
    Case c{"stepped", 200, nothing};
    PathWatch w = watching();
    std::vector<std::string> asked;
    time_point now;
    std::string line = dumpLine(kA, "(none)", 0, 0, 0);
    auto checkAt = [&](int t, int64_t handshake) {
      now = at(t);
      std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, 32 * t, 0) +
                         dumpLine(kA, "(none)", handshake, handshake ? 92 : 0, 0);
      for (const PathSwitch& s : w.check(*parseDump(text), now)) {
        asked.push_back(std::to_string(t) + " " + kindName(s.kind));
        w.switched(s, s.kind != PathSwitch::ToDirect, now);  // coming back fails
      }
    };
    for (int t = 5; t <= 55; t += 5) checkAt(t, 0);
    checkAt(60, kEpoch);         // a handshake; the switch back fails twice
    checkAt(65, kEpoch);
    checkAt(70, kEpoch);         // too old now
    checkAt(75, kEpoch + step);  // the next one, by a stepped clock
    EXPECT_EQ(asked, (std::vector<std::string>{"10 relay", "55 probe", "60 direct", "65 direct", "75 direct"}))
        << step;
  }
}

// Checks that read the clock late by varying amounts keep the same schedule:
// a limit of three periods is met at the third check, not the fourth.
TEST(Decide, ChecksThatReadTheClockLateKeepTime) {
  auto late = [](int t) { return std::chrono::milliseconds(t % 10 == 0 ? 40 : 1); };
  for (const Case& c : {Case{"cut", 120, until(30, handshaking), {"45 relay", "90 probe"}},
                        Case{"back", 200, opensAt(100), {"10 relay", "55 probe", "100 direct"}}}) {
    PathWatch w;
    w.setHub(kHub);
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0) + late(0));
    EXPECT_EQ(run(c, w, late), c.want) << c.name;
  }
}

// A handshake completes at every probe but nothing else gets through. The peer
// goes back and forth, but each round trip takes longer, up to 8 minutes.
TEST(Decide, LossyPathDoesNotFlap) {
  std::set<int> probes;
  Case c{"lossy", 3600, [&](int t) { return probes.count(t - 5) ? Arrival{92, true} : Arrival{}; }};
  PathWatch w = watching();
  std::vector<std::string> asked;
  {
    // run() with the probes noted as they are asked for.
    Iface a;
    uint64_t hubRx = 0;
    for (int t = 5; t <= c.until; t += 5) {
      hubRx += 32;
      const Arrival got = c.path(t);
      if (a.present && got.handshake) a.rx += got.bytes, a.handshake = kEpoch + t;
      std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, hubRx, 0);
      if (a.present) text += dumpLine(kA, "100.64.1.3/32", a.handshake, a.rx, 0);
      for (const PathSwitch& s : w.check(*parseDump(text), at(t))) {
        asked.push_back(std::to_string(t) + " " + kindName(s.kind));
        w.switched(s, true, at(t));
        if (s.kind == PathSwitch::ToRelay) a.present = false;
        if (s.kind == PathSwitch::Probe) a = Iface{}, probes.insert(t);
      }
    }
  }
  std::vector<int> relays;
  for (const std::string& s : asked) {
    if (s.ends_with(" relay")) relays.push_back(std::stoi(s));
  }
  ASSERT_GE(relays.size(), 3u) << "the path should still be tried now and then";
  for (size_t i = 1; i < relays.size(); ++i) {
    EXPECT_GE(relays[i] - relays[i - 1], 60) << "relay at " << relays[i - 1] << " and " << relays[i];
    EXPECT_LE(relays[i] - relays[i - 1], 480 + 30) << "held longer than 8 minutes";
    if (i > 1) {
      EXPECT_GE(relays[i] - relays[i - 1], relays[i - 1] - relays[i - 2]) << "round trips got shorter";
    }
  }
  EXPECT_LE(asked.size(), 40u) << ::testing::PrintToString(asked);
}

// A path that held for more than two minutes after coming back gets the short
// hold again at its next failure.
TEST(Decide, HoldShrinksAfterAStableSpell) {
  // Nothing until 100: relay at 10, probe at 55; a handshake then, so back at
  // 60 but silent again: relay at 75, hold doubled to 90 s, probe at 165.
  // Working from then on until 600: back at 170; cut at 600: relay at 615 and
  // the hold is 45 s again, so the probe comes at 660.
  Case c{"recovers", 700, [](int t) -> Arrival {
           if (t == 60 || t == 170) return {92, true};
           if (t > 170 && t <= 600) return live(t);
           return {};
         }};
  PathWatch w = watching();
  std::vector<std::string> asked = run(c, w);
  EXPECT_EQ(asked, (std::vector<std::string>{"10 relay", "55 probe", "60 direct", "75 relay", "165 probe",
                                             "170 direct", "615 relay", "660 probe"}));
}

TEST(PathWatch, IdleWithoutWatchedPeers) {
  PathWatch w;
  EXPECT_TRUE(w.idle());
  w.install(kB, "100.64.1.4", "", false, at(0));
  EXPECT_TRUE(w.idle());
  w.install(kA, "100.64.1.3", "", true, at(0));  // watched, though without an endpoint
  EXPECT_FALSE(w.idle());
  w.install(kA, "100.64.1.3", "", false, at(1));
  EXPECT_TRUE(w.idle());
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(2));
  w.remove(kA);
  EXPECT_TRUE(w.idle());
  w.remove(kA);  // twice is harmless
  EXPECT_TRUE(w.idle());
}

// Readings between the checks: only when echoes can be sent, only while a
// peer carries data (echoes and keep-alives are none), and less often the
// more peers a reading holds.
TEST(PathWatch, LooksBetweenChecksOnlyWhileAPeerIsInUse) {
  struct LookCase {
    const char* name;
    bool probes;
    size_t peers;
    uint64_t got;  // what came in from the first peer in 5 s
    std::optional<std::chrono::milliseconds> every;
  };
  const LookCase cases[] = {
      {"no echoes to send", false, 2, 5000, std::nullopt},
      {"keep-alives only", true, 2, 64, std::nullopt},
      {"two echoes and a keep-alive", true, 2, 2 * kEchoWireBytes + 32, std::nullopt},
      {"data", true, 2, 5000, 1000ms},
      {"data, 1000 peers", true, 1000, 5000, 3906ms},
      {"data, 5000 peers: no more often than the checks", true, 5000, 5000, 5000ms},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathWatch w;
    if (c.probes) w.enableProbes();
    std::vector<std::string> keys;
    for (size_t i = 0; i < c.peers; ++i) {
      keys.push_back("peer-" + std::to_string(i));
      w.install(keys.back(), "100.64.2." + std::to_string(i % 250), "", true, at(0));
    }
    std::vector<DumpRow> rows;
    for (const std::string& k : keys) rows.push_back({k, "", "100.64.2.1/32", kEpoch, 1000, 1000});
    w.check(rows, at(0));
    EXPECT_EQ(w.nextLook(), std::nullopt);
    rows[0].rx += c.got;
    for (size_t i = 1; i < rows.size(); ++i) rows[i].rx += 32;
    w.check(rows, at(5));
    if (c.every) {
      EXPECT_EQ(w.nextLook(), at(5) + *c.every);
    } else {
      EXPECT_EQ(w.nextLook(), std::nullopt);
    }
    EXPECT_THAT(w.takeProbes(), IsEmpty());
  }
}

// A probe (back on the interface after its hold) is read every second while
// traffic goes through the hub, from the moment it is added, for the first
// five minutes of its wait; an added-anew probe keeps that watch's start. A
// handshake then brings it back at once, not at the next check.
TEST(PathWatch, AProbeIsReadOftenWhileRelayedTrafficFlowsForAWhile) {
  struct ProbeCase {
    const char* name;
    bool probes;         // echoes can be sent
    uint64_t hubData;    // what went to the hub in each 5 s, beside keep-alives
    int handshakeAt;     // seconds after the probe was added; -1: none
    std::vector<int> looks;  // seconds after the probe was added: the readings between checks
  };
  const ProbeCase cases[] = {
      {"relayed traffic", true, 5000, -1, {1, 2, 3, 4, 6, 299}},
      {"relayed traffic, no echoes to send", false, 5000, -1, {1, 2, 3, 4, 6, 299}},
      {"relayed traffic, a handshake", true, 5000, 7, {1, 2, 3, 4, 6, 7}},
      {"keep-alives only through the hub", true, 0, -1, {}},
  };
  for (const ProbeCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathWatch w;
    w.setHub(kHub);
    if (c.probes) w.enableProbes();
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
    uint64_t hubTx = 0, hubRx = 0;
    int64_t handshake = 0;
    bool present = true;
    std::vector<int> looks;
    std::vector<std::string> asked;
    std::optional<int> added;
    auto read = [&](time_point now) {
      std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, hubRx, hubTx);
      if (present) text += dumpLine(kA, added ? "(none)" : "100.64.1.3/32", handshake, 0, 148);
      for (const PathSwitch& s : w.check(*parseDump(text), now)) {
        asked.push_back(kindName(s.kind));
        w.switched(s, true, now);
        if (s.kind == PathSwitch::ToRelay) present = false;
        if (s.kind == PathSwitch::Probe) present = true;
      }
    };
    for (int ms = 100; ms <= 500'000; ms += 100) {
      const time_point now = kStart + std::chrono::milliseconds(ms);
      if (ms % 1000 == 0) hubRx += 32 + c.hubData / 5, hubTx += 32 + c.hubData / 5;
      if (added && c.handshakeAt >= 0 && ms == (*added + c.handshakeAt) * 1000 - 500) handshake = kEpoch + 99;
      if (ms % 5000 == 0) {
        read(now);
        if (!added && !asked.empty() && asked.back() == std::string("probe")) added = ms / 1000;
      } else if (auto look = w.nextLook(); look && now >= *look) {
        looks.push_back(ms / 1000 - *added);
        read(now);
      }
      if (!asked.empty() && asked.back() == std::string("direct")) break;
    }
    // Every look is one a second, up to the watch's end or the return.
    std::vector<int> want;
    for (int t = 1; !c.looks.empty() && t <= c.looks.back(); ++t) {
      if (t % 5 != 0) want.push_back(t);
    }
    EXPECT_EQ(looks, want);
    ASSERT_TRUE(added);
    EXPECT_EQ(asked.back(), c.handshakeAt >= 0 ? "direct" : "probe");
  }
}

// Back from a probe, a peer in use is not doubted until the far end, which saw
// the same handshake, has had a check to follow: until then this end hears
// nothing from it, and echoes would take it away again.
TEST(PathWatch, APeerBackFromAProbeIsDoubtedOnlyOnceTheFarEndCouldFollow) {
  PathWatch w;
  w.setHub(kHub);
  w.enableProbes();
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  std::string text;  // the rows point into it: it outlives each check
  auto rows = [&](uint64_t rx, uint64_t tx, int64_t handshake) {
    text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, 0, 0) +
           dumpLine(kA, "100.64.1.3/32", handshake, rx, tx);
    return *parseDump(text);
  };
  for (int t = 5; t <= 15; t += 5) EXPECT_THAT(w.check(rows(t * 100, t * 1000, kEpoch), at(t)), IsEmpty());
  // Say it went to relay, probed, and saw a handshake at 100 s.
  w.switched({PathSwitch::ToRelay, kA, "100.64.1.3", "198.51.100.2:51820"}, true, at(20));
  w.switched({PathSwitch::Probe, kA, "100.64.1.3", "198.51.100.2:51820"}, true, at(65));
  auto back = w.check(rows(92, 148, kEpoch + 100), at(100));
  ASSERT_THAT(back, ElementsAre(Field(&PathSwitch::kind, PathSwitch::ToDirect)));
  w.switched(back[0], true, at(100));
  // Data goes out every second, and nothing comes in.
  int doubted = -1;
  for (int t = 101; t <= 110 && doubted < 0; ++t) {
    w.check(rows(92, 148 + (t - 100) * 5000, kEpoch + 100), at(t));
    if (!w.takeProbes().empty()) doubted = t;
  }
  EXPECT_EQ(doubted, 106);
}

// The far end's echo told this end that it doubts the path: only a direct
// peer in use that is not in doubt already falls in doubt for it, at once.
TEST(PathWatch, TheFarEndsDoubtIsHeededOnlyForADirectPeerInUse) {
  struct ToldCase {
    const char* name;
    bool probes;
    uint64_t got;   // what came in from kA in each of the two checks before
    bool relayed;   // kA was taken to relay before
    const char* ip;  // the echo's source
    bool probed;
  };
  const ToldCase cases[] = {
      {"in use", true, 5000, false, "100.64.1.3", true},
      {"in use, another source", true, 5000, false, "100.64.1.9", false},
      {"idle", true, 32, false, "100.64.1.3", false},
      {"no echoes to send", false, 5000, false, "100.64.1.3", false},
      {"on relay", true, 5000, true, "100.64.1.3", false},
  };
  for (const ToldCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathWatch w;
    if (c.probes) w.enableProbes();
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
    w.install(kB, "100.64.1.4", "198.51.100.3:51820", true, at(0));
    std::vector<DumpRow> rows{{kA, "", "100.64.1.3/32", kEpoch, 1000, 1000},
                              {kB, "", "100.64.1.4/32", kEpoch, 1000, 1000}};
    w.check(rows, at(0));
    for (int t : {5, 10}) {
      rows[0].rx += c.got;
      rows[1].rx += 32;
      w.check(rows, at(t));
    }
    if (c.relayed) w.switched({PathSwitch::ToRelay, kA, "100.64.1.3", "198.51.100.2:51820"}, true, at(10));
    EXPECT_THAT(w.takeProbes(), IsEmpty());
    w.told(c.ip, at(11));
    if (c.probed) {
      EXPECT_THAT(w.takeProbes(), ElementsAre(PathProbe{kA, "100.64.1.3"}));
      EXPECT_TRUE(w.nextLook());
      w.told(c.ip, at(11) + 300ms);  // already in doubt: nothing more
    }
    EXPECT_THAT(w.takeProbes(), IsEmpty());
  }
}

// A pair in use cut both ways, with a hub that sends nothing unasked: its
// echoes go unanswered and nothing comes in, so only a proof of this host's
// own uplink can tell. Readings every second (as between the checks); kA
// talks both ways until 10 s, and from then on only data goes out to it.
TEST(PathWatch, AnUnansweredPeerInUseWaitsForAProofOfTheUplink) {
  using Uplink = PathWatch::Uplink;
  struct ProofCase {
    const char* name;
    bool proofs;          // enableUplinkProof()
    bool learnt;          // the proof made when the pair came into use was answered
    Uplink verdict;       // of every proof after the cut
    bool hubHeard;        // the hub is heard after the cut
    int relayBy;          // kA goes to relay at this second (0: not within `until`)
    int until = 40;
  };
  const ProofCase cases[] = {
      {"answered", true, true, Uplink::Up, false, 13},
      {"unanswered: the uplink is down, also past the silence limit", true, true, Uplink::Down, false, 0, 130},
      {"unanswered for two minutes: the silence rule from then on", true, true, Uplink::Down, false, 147, 200},
      {"unanswered, never answered before: the silence rule", true, false, Uplink::Down, false, 25},
      {"not made", true, true, Uplink::Unproven, false, 25},
      {"no proofs: the silence rule", false, true, Uplink::Up, false, 25},
      {"unanswered, then the hub heard: something heard wins", true, true, Uplink::Down, true, 12},
  };
  const auto ms = [](int64_t n) { return kStart + std::chrono::milliseconds(n); };
  for (const ProofCase& c : cases) {
    SCOPED_TRACE(c.name);
    PathWatch w;
    w.setHub(kHub);
    w.enableProbes();
    if (c.proofs) w.enableUplinkProof();
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, ms(0));
    std::vector<DumpRow> rows{{kHub, "192.0.2.1:10005", "0.0.0.0/0", kEpoch, 1000, 1000},
                              {kA, "198.51.100.2:51820", "100.64.1.3/32", kEpoch, 1000, 1000}};
    int relayAt = 0, proofs = 0;
    std::optional<int64_t> lastProof;
    std::function<void(int64_t)> read = [&](int64_t t) {
      for (const PathSwitch& sw : w.check(rows, ms(t))) {
        if (sw.kind == PathSwitch::ToRelay && relayAt == 0) relayAt = static_cast<int>((t + 999) / 1000);
      }
      for (const PathProbe& p : w.takeProbes()) {
        EXPECT_EQ(p.key, kA);
        w.probed(kA, false, ms(t + 1500));  // no answer
        read(t + 1500);
      }
      if (std::optional<std::string> to = w.takeUplinkProof(ms(t))) {
        EXPECT_EQ(*to, "192.0.2.1:10005");
        EXPECT_TRUE(!lastProof || t - *lastProof >= 1000) << "proofs at " << *lastProof << " and " << t << " ms";
        EXPECT_FALSE(w.takeUplinkProof(ms(t))) << "a second proof while one is under way";
        lastProof = t;
        ++proofs;
        const Uplink v = t < 10000 ? (c.learnt ? Uplink::Up : Uplink::Down) : c.verdict;
        w.uplinkProved(v, ms(t), ms(t + (v == Uplink::Up ? 20 : 1000)));
        if (v == Uplink::Up) read(t + 20);
      }
    };
    for (int64_t t = 0; t <= c.until * 1000 && relayAt == 0; t += 1000) {
      rows[1].tx += 5000;
      if (t <= 10000) rows[1].rx += 5000;
      if (t > 10000 && c.hubHeard) rows[0].rx += 32;
      read(t);
    }
    EXPECT_EQ(relayAt, c.relayBy);
    if (!c.proofs) {
      EXPECT_EQ(proofs, 0);
    }
  }
}

// An open path in use both ways costs one proof, when it first comes into
// use: none while it stays so, nor for an idle peer.
TEST(PathWatch, AProofOnlyWhereAPairInUseIsInDoubt) {
  for (uint64_t got : {uint64_t{5000}, uint64_t{32}}) {
    PathWatch w;
    w.setHub(kHub);
    w.enableProbes();
    w.enableUplinkProof();
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
    std::vector<DumpRow> rows{{kHub, "192.0.2.1:10005", "0.0.0.0/0", kEpoch, 1000, 1000},
                              {kA, "198.51.100.2:51820", "100.64.1.3/32", kEpoch, 1000, 1000}};
    int proofs = 0;
    for (int t = 0; t <= 600; ++t) {
      rows[1].rx += got;
      rows[1].tx += got;
      w.check(rows, at(t));
      if (w.takeUplinkProof(at(t))) {
        ++proofs;
        w.uplinkProved(PathWatch::Uplink::Up, at(t), at(t));
      }
    }
    EXPECT_EQ(proofs, got > 32 ? 1 : 0) << got << " bytes a second";
  }
}

TEST(PathWatch, SwitchesAreWgSetWords) {
  EXPECT_EQ(pathSwitchArgs({PathSwitch::ToRelay, kA, "100.64.1.3", "198.51.100.2:51820"}),
            (std::vector<std::string>{"peer", kA, "remove"}));
  EXPECT_EQ(pathSwitchArgs({PathSwitch::Probe, kA, "100.64.1.3", "198.51.100.2:51820"}),
            (std::vector<std::string>{"peer", kA, "endpoint", "198.51.100.2:51820", "persistent-keepalive", "5"}));
  EXPECT_EQ(pathSwitchArgs({PathSwitch::Probe, kA, "100.64.1.3", ""}),
            (std::vector<std::string>{"peer", kA, "persistent-keepalive", "5"}));
  // Off and back on in one command: a handshake starts at once.
  EXPECT_EQ(pathSwitchArgs({PathSwitch::Reprobe, kA, "100.64.1.3", "198.51.100.2:51820"}),
            (std::vector<std::string>{"peer", kA, "remove", "peer", kA, "endpoint", "198.51.100.2:51820",
                                      "persistent-keepalive", "5"}));
  EXPECT_EQ(pathSwitchArgs({PathSwitch::ToDirect, kA, "100.64.1.3", "198.51.100.2:51820"}),
            (std::vector<std::string>{"peer", kA, "allowed-ips", "100.64.1.3/32"}));
}

TEST(PathWatch, PathsShowTheLastReadingTheModeAndTheSwitches) {
  PathWatch w;
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  w.install(kB, "100.64.1.4", "", false, at(0));
  EXPECT_THAT(w.paths(), ElementsAre(PeerPath{"100.64.1.4", kB, "", PathMode::Direct, 0, 0, 0, 0},
                                     PeerPath{"100.64.1.3", kA, "198.51.100.2:51820", PathMode::Direct, 0, 0, 0, 0}));
  std::string text = kInterfaceLine + dumpLine(kA, "100.64.1.3/32", 0, 0, 444) + dumpLine(kB, "100.64.1.4/32", kEpoch, 700, 800);
  for (int t : {5, 10, 15}) {
    for (const PathSwitch& s : w.check(*parseDump(text), at(t))) {
      w.switched(s, false, at(t));  // a failed switch is no switch
      w.switched(s, true, at(t));
    }
  }
  EXPECT_THAT(w.paths(), ElementsAre(PeerPath{"100.64.1.4", kB, "", PathMode::Direct, kEpoch, 700, 800, 0},
                                     PeerPath{"100.64.1.3", kA, "198.51.100.2:51820", PathMode::Relay, 0, 0, 444, 1}));
  // Added back by a changed entry: direct again, counters from zero as on the
  // interface, switches still counted.
  w.install(kA, "100.64.1.3", "198.51.100.9:51820", true, at(20));
  EXPECT_THAT(w.paths()[1], (PeerPath{"100.64.1.3", kA, "198.51.100.9:51820", PathMode::Direct, 0, 0, 0, 1}));
}

// Texts of every length come back as they went in: keys, addresses and
// endpoints short and long (a DNS name, a bracketed IPv6 address), also after
// a change to one of them and after the peer is switched.
TEST(PathWatch, KeepsTextsOfEveryLength) {
  const std::string longKey(60, 'k'), longHost = "a-rather-long-host-name.example.net:51820";
  const std::string v6 = "[2001:db8:1234:5678:9abc:def0:1234:5678]:51820";
  PathWatch w;
  w.install(longKey, "100.64.1.3", longHost, true, at(0));
  w.install("k", "100.64.1.4", v6, true, at(0));
  w.install(kA, "100.64.1.5", "", true, at(0));
  EXPECT_THAT(w.paths(), ElementsAre(PeerPath{"100.64.1.5", kA, "", PathMode::Direct, 0, 0, 0, 0},
                                     PeerPath{"100.64.1.4", "k", v6, PathMode::Direct, 0, 0, 0, 0},
                                     PeerPath{"100.64.1.3", longKey, longHost, PathMode::Direct, 0, 0, 0, 0}));
  w.install(longKey, "100.64.1.3", "198.51.100.2:51820", true, at(1));
  w.install("k", "100.64.1.4", longHost + v6, true, at(1));
  EXPECT_EQ(w.paths()[1].endpoint, longHost + v6);
  EXPECT_EQ(w.paths()[2].endpoint, "198.51.100.2:51820");
  // Silent: each goes to relay, its switch carrying its texts.
  std::vector<PathSwitch> due;
  for (int t : {5, 10, 15}) due = w.check({}, at(t));
  EXPECT_THAT(due, ElementsAre(PathSwitch{PathSwitch::ToRelay, kA, "100.64.1.5", ""},
                               PathSwitch{PathSwitch::ToRelay, "k", "100.64.1.4", longHost + v6},
                               PathSwitch{PathSwitch::ToRelay, longKey, "100.64.1.3", "198.51.100.2:51820"}));
  w.remove("k");
  EXPECT_THAT(w.paths(), ElementsAre(Field(&PeerPath::key, kA), Field(&PeerPath::key, longKey)));
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

// The status copies the paths only when the version moved: it must move with
// every change a reader would see, and stay put for a check that saw the same.
TEST(PathWatchVersion, MovesExactlyWhenThePathsChange) {
  PathWatch w;
  uint64_t v = w.version();
  auto moved = [&] {
    const bool m = w.version() != v;
    v = w.version();
    return m;
  };
  std::string dump;  // the rows point into it
  auto check = [&](int t, uint64_t rx) {
    dump = kInterfaceLine + dumpLine(kA, "100.64.1.2/32", 0, rx, 0);
    auto rows = parseDump(dump);
    return w.check(*rows, at(t));
  };
  w.install(kA, "100.64.1.2", "198.51.100.2:51820", true, at(0));
  EXPECT_TRUE(moved()) << "install";
  check(0, 0);
  EXPECT_FALSE(moved()) << "a check that read what was known";
  check(5, 32);
  EXPECT_TRUE(moved()) << "a check that read new counters";
  check(10, 32);
  EXPECT_FALSE(moved()) << "the same counters again";
  std::vector<PathSwitch> due = check(25, 32);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_FALSE(moved()) << "a switch asked for, not made";
  w.switched(due[0], false, at(25));
  EXPECT_FALSE(moved()) << "a switch that failed";
  w.switched(due[0], true, at(25));
  EXPECT_TRUE(moved()) << "a switch made";
  w.remove(kB);
  EXPECT_FALSE(moved()) << "removing a peer it does not know";
  w.remove(kA);
  EXPECT_TRUE(moved()) << "removing a peer";
}


// ---------------------------------------------------------------------------
// Local endpoints: a peer with candidates starts as a probe over the nearest,
// and only a handshake proves one.

// A far end reachable only over `works` (its handshake completes there and
// nowhere else), driven through the watch for `seconds`, a check every 5 s.
// Returns the endpoints probed, in order, and leaves the mode in `mode`.
struct CandidateRun {
  std::vector<std::string> probed;
  std::vector<PathSwitch::Kind> kinds;
  PathMode mode = PathMode::Relay;
};
CandidateRun runCandidates(const std::vector<std::string>& candidates, const std::string& works, int seconds,
                           bool answersWithoutHandshake = false) {
  PathWatch w;
  w.setHub(kHub);
  const std::string listed = candidates.back();
  w.installCandidates(kA, "100.64.1.3", listed, candidates, at(0));
  CandidateRun run;
  run.probed.push_back(w.candidateEndpoint(kA));
  int64_t handshake = 0;
  uint64_t rx = 0, tx = 0;
  bool direct = false;
  for (int t = 5; t <= seconds; t += 5) {
    const std::string now = w.candidateEndpoint(kA);
    if (now == works && handshake == 0) {
      handshake = kEpoch + t;
      rx += 92;
      tx += 148;
    } else if (direct) {
      rx += 32;
      tx += 32;
    } else if (answersWithoutHandshake) {
      rx += 148;  // something answers there, but it holds no session with the peer's key
    }
    std::vector<DumpRow> rows = {{kA, now, direct ? "100.64.1.3/32" : "(none)", handshake, rx, tx}};
    for (const PathSwitch& sw : w.check(rows, at(t))) {
      run.kinds.push_back(sw.kind);
      if (sw.kind == PathSwitch::Reprobe || sw.kind == PathSwitch::Probe) {
        run.probed.push_back(sw.endpoint);
        handshake = 0;
        rx = tx = 0;
      }
      if (sw.kind == PathSwitch::ToDirect) direct = true;
      w.switched(sw, true, at(t));
    }
  }
  run.mode = w.paths().at(0).mode;
  return run;
}

TEST(PathWatchCandidates, NearestFirstAndOnlyAHandshakeProvesOne) {
  const std::vector<std::string> cands = {"192.0.2.20:51820", "10.0.0.5:51820", "203.0.113.9:4000"};
  struct CandidateCase {
    const char* what;
    std::string works;
    bool answers;
    std::vector<std::string> probed;
    PathMode mode;
  } candidateCases[] = {
      {"the LAN works: direct at the first check", cands[0], false, {cands[0]}, PathMode::Direct},
      {"the second", cands[1], false, {cands[0], cands[1]}, PathMode::Direct},
      {"only the listed endpoint", cands[2], false, cands, PathMode::Direct},
      {"none: the listed endpoint probed on, the hub carrying", "", false, cands, PathMode::Relay},
      {"an address that answers without a handshake is not the peer", "", true, cands, PathMode::Relay},
  };
  for (const CandidateCase& c : candidateCases) {
    CandidateRun run = runCandidates(cands, c.works, 60, c.answers);
    EXPECT_EQ(run.probed, c.probed) << c.what;
    EXPECT_EQ(run.mode, c.mode) << c.what;
  }
  // Until a handshake, the hub carries the peer: it shows as relayed.
  PathWatch w;
  w.installCandidates(kA, "100.64.1.3", cands[2], cands, at(0));
  EXPECT_EQ(w.paths().at(0).mode, PathMode::Relay);
  EXPECT_EQ(w.paths().at(0).endpoint, cands[2]);
  EXPECT_EQ(w.candidateEndpoint(kA), cands[0]);
  // A plain install drops the candidates.
  w.install(kA, "100.64.1.3", cands[2], true, at(1));
  EXPECT_EQ(w.candidateEndpoint(kA), "");
}

TEST(PathWatchCandidates, CandidatesThatLeadNowhereCostAtMostTwentyTriesAnHour) {
  // A peer reachable only at its listed endpoint, over a path that fails a
  // minute after each return: every probe after a hold starts at the nearest
  // candidate again, within the budget.
  std::vector<std::string> cands;
  for (int i = 1; i <= 7; ++i) cands.push_back("10.0.0." + std::to_string(i) + ":51820");
  cands.push_back("203.0.113.9:4000");
  PathWatch w;
  w.setHub(kHub);
  w.installCandidates(kA, "100.64.1.3", cands.back(), cands, at(0));
  int tries = 1, returns = 0;
  int64_t handshake = 0;
  uint64_t rx = 0;
  int directSince = -1;
  for (int t = 5; t <= 3600; t += 5) {
    const std::string now = w.candidateEndpoint(kA);
    const bool direct = directSince >= 0;
    if (!direct && now == cands.back() && handshake == 0) {
      handshake = kEpoch + t;
      rx += 92;
    } else if (direct && t - directSince < 60) {
      rx += 32;
    }
    std::vector<DumpRow> rows = {{kA, now, direct ? "100.64.1.3/32" : "(none)", handshake, rx, rx}};
    for (const PathSwitch& sw : w.check(rows, at(t))) {
      if ((sw.kind == PathSwitch::Probe || sw.kind == PathSwitch::Reprobe) && sw.endpoint != cands.back()) ++tries;
      if (sw.kind == PathSwitch::Probe || sw.kind == PathSwitch::Reprobe) handshake = 0, rx = 0;
      if (sw.kind == PathSwitch::ToDirect) directSince = t, ++returns;
      if (sw.kind == PathSwitch::ToRelay) directSince = -1, rx = 0;
      w.switched(sw, true, at(t));
    }
  }
  EXPECT_GE(returns, 5);  // the pair behaves as without candidates: back on its listed endpoint each time
  EXPECT_GE(tries, 7);
  EXPECT_LE(tries, static_cast<int>(PathWatch::kCandidateTriesPerHour)) << returns << " returns";
}

}  // namespace
}  // namespace vexo
