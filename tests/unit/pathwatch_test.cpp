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

#include "pathwatch.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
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
// Deciding. Peer A is installed at 0 with an endpoint; a check reads a dump
// every 5 s; `path` says what A's line shows at each check.

struct Reading {
  uint64_t rx = 0;
  int64_t handshake = 0;  // seconds after the start; 0: none
};
using Path = std::function<std::optional<Reading>(int t)>;

struct Case {
  const char* name;
  int until;  // last check
  Path path;
  std::vector<std::string> want = {};  // switches asked for: "T relay" / "T direct"
  std::set<int> failing = {};     // checks at which the switch command fails
  // Something the refresh does just before the check at `eventAt`.
  int eventAt = -1;
  std::function<void(PathWatch&, time_point)> event = nullptr;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// `late(t)`: how late the check due at t reads the clock.
std::vector<std::string> run(const Case& c, PathWatch& w,
                             std::function<std::chrono::milliseconds(int)> late = [](int) { return 0ms; }) {
  std::vector<std::string> asked;
  for (int t = 5; t <= c.until; t += 5) {
    const time_point now = at(t) + late(t);
    if (t == c.eventAt) c.event(w, now);
    std::string text = kInterfaceLine + dumpLine(kHub, "0.0.0.0/0", kEpoch, 99 * t, 99 * t);
    if (std::optional<Reading> r = c.path(t)) {
      text += dumpLine(kA, "100.64.1.3/32", r->handshake ? kEpoch + r->handshake : 0, r->rx, 92 * t);
    }
    auto rows = parseDump(text);
    if (!rows) ADD_FAILURE() << "unreadable scripted dump at " << t;
    for (const PathSwitch& s : w.check(*rows, now)) {
      EXPECT_EQ(s.key, kA);
      EXPECT_EQ(s.ip, "100.64.1.3");
      asked.push_back(std::to_string(t) + " " + pathModeName(s.to));
      w.switched(s, !c.failing.count(t), now);
    }
  }
  return asked;
}

// Paths, by what happens to them. Keep-alives every 5 s make rx grow by 32
// bytes a period while the path works; a handshake adds 92.
Reading live(int t, int since = 0) { return {148 + 32 * uint64_t((t - since) / 5), since + 1}; }
std::optional<Reading> works(int t) { return live(t); }
std::optional<Reading> blocked(int) { return Reading{}; }
Path cutAt(int cut) {
  return [cut](int t) { return live(std::min(t, cut)); };
}
Path blockedUntil(int open) {
  return [open](int t) { return t < open ? Reading{} : live(t, open); };
}

class Decide : public ::testing::TestWithParam<Case> {};
TEST_P(Decide, Table) {
  const Case& c = GetParam();
  PathWatch w;
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  EXPECT_EQ(run(c, w), c.want);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Decide,
    ::testing::Values(
        Case{"a working path stays direct", 600, works, {}},
        Case{"no handshake after install: relay at 15 s", 40, blocked, {"15 relay"}},
        Case{"a late handshake still in time", 60, blockedUntil(12), {}},
        // rx last grew in the check at 30; three keep-alives later it is left.
        Case{"cut while direct", 120, cutAt(30), {"45 relay"}},
        Case{"cut: the session's old handshake does not bring it back", 400, cutAt(30), {"45 relay"}},
        Case{"unblocked late: back at its first handshake", 200, blockedUntil(100), {"15 relay", "100 direct"}},
        Case{"unblocked at once: back when the hold is over", 200, blockedUntil(20), {"15 relay", "60 direct"}},
        Case{"not read yet: nothing decided", 60, [](int) { return std::optional<Reading>(); }, {}},
        Case{"failed switch to relay: asked again at the next check", 40, blocked, {"15 relay", "20 relay"}, {15}},
        Case{"failed switch back: asked again at the next check",
             200,
             blockedUntil(100),
             {"15 relay", "100 direct", "105 direct"},
             {100}},
        Case{"changed entry while relayed: a fresh direct try",
             90,
             blocked,
             {"15 relay", "65 relay"},
             {},
             50,
             [](PathWatch& w, time_point now) { w.install(kA, "100.64.1.3", "198.51.100.9:51820", true, now); }},
        Case{"changed entry while direct: silence counts anew",
             90,
             cutAt(30),
             {"55 relay"},
             {},
             40,
             [](PathWatch& w, time_point now) { w.install(kA, "100.64.1.3", "198.51.100.9:51820", true, now); }},
        Case{"removed while relayed: never asked about again",
             200,
             blockedUntil(100),
             {"15 relay"},
             {},
             50,
             [](PathWatch& w, time_point) { w.remove(kA); }},
        Case{"an entry now without endpoint is never switched",
             90,
             blocked,
             {"15 relay"},
             {},
             30,
             [](PathWatch& w, time_point now) { w.install(kA, "100.64.1.3", "", false, now); }}));

// Checks that read the clock late by varying amounts keep the same schedule:
// a limit of three periods is met at the third check, not the fourth.
TEST(Decide, ChecksThatReadTheClockLateKeepTime) {
  auto late = [](int t) { return std::chrono::milliseconds(t % 10 == 0 ? 40 : 1); };
  for (const Case& c : {Case{"cut", 120, cutAt(30), {"45 relay"}},
                        Case{"unblocked", 200, blockedUntil(20), {"15 relay", "60 direct"}}}) {
    PathWatch w;
    w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0) + late(0));
    EXPECT_EQ(run(c, w, late), c.want) << c.name;
  }
}

// Handshakes get through but nothing else does: every check sees a new one and
// rx never moves. The peer goes to relay and back, but each round trip takes
// longer, and none is shorter than a minute.
TEST(Decide, LossyPathDoesNotFlap) {
  Case c{"lossy", 3600, [](int t) { return Reading{0, t}; }, {}};
  PathWatch w;
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  std::vector<std::string> asked = run(c, w);
  std::vector<int> relays;
  for (const std::string& s : asked) {
    if (s.ends_with(" relay")) relays.push_back(std::stoi(s));
  }
  ASSERT_GE(relays.size(), 3u) << "the path should still be tried now and then";
  for (size_t i = 1; i < relays.size(); ++i) {
    EXPECT_GE(relays[i] - relays[i - 1], 60) << "relay at " << relays[i - 1] << " and " << relays[i];
    if (i > 1) {
      EXPECT_GE(relays[i] - relays[i - 1], relays[i - 1] - relays[i - 2]) << "round trips got shorter";
    }
  }
  EXPECT_LE(asked.size(), 20u) << ::testing::PrintToString(asked);
}

// A path that worked for minutes after some lossy rounds gets the short hold
// back at its next failure.
TEST(Decide, HoldShrinksAfterAStableSpell) {
  // Lossy until 200, working from 200, cut at 600, working again from 650.
  Case c{"recovers", 700, [](int t) -> std::optional<Reading> {
           if (t < 200) return Reading{0, t};
           if (t < 650) return live(std::min(t, 600), 200);
           return live(t, 650);
         }};
  PathWatch w;
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  std::vector<std::string> asked = run(c, w);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_THAT(std::vector<std::string>(asked.end() - 2, asked.end()), ElementsAre("615 relay", "660 direct"));
}

TEST(PathWatch, IdleWithoutPeersThatHaveAnEndpoint) {
  PathWatch w;
  EXPECT_TRUE(w.idle());
  w.install(kB, "100.64.1.4", "", false, at(0));
  EXPECT_TRUE(w.idle());
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  EXPECT_FALSE(w.idle());
  w.install(kA, "100.64.1.3", "", false, at(1));  // its endpoint went away
  EXPECT_TRUE(w.idle());
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(2));
  w.remove(kA);
  EXPECT_TRUE(w.idle());
  w.remove(kA);  // twice is harmless
  EXPECT_TRUE(w.idle());
}

TEST(PathWatch, PathsShowTheLastReadingAndTheMode) {
  PathWatch w;
  w.install(kA, "100.64.1.3", "198.51.100.2:51820", true, at(0));
  w.install(kB, "100.64.1.4", "", false, at(0));
  EXPECT_THAT(w.paths(), ElementsAre(PeerPath{"100.64.1.4", kB, "", PathMode::Direct, 0, 0, 0},
                                     PeerPath{"100.64.1.3", kA, "198.51.100.2:51820", PathMode::Direct, 0, 0, 0}));
  std::string text = kInterfaceLine + dumpLine(kA, "100.64.1.3/32", 0, 0, 444) + dumpLine(kB, "100.64.1.4/32", kEpoch, 700, 800);
  for (int t : {5, 10, 15}) {
    for (const PathSwitch& s : w.check(*parseDump(text), at(t))) {
      w.switched(s, false, at(t));  // a failed switch is no switch
      w.switched(s, true, at(t));
    }
  }
  EXPECT_THAT(w.paths(), ElementsAre(PeerPath{"100.64.1.4", kB, "", PathMode::Direct, kEpoch, 700, 800, 0},
                                     PeerPath{"100.64.1.3", kA, "198.51.100.2:51820", PathMode::Relay, 0, 0, 444, 1}));
  // A changed entry starts direct again but keeps what was read of its key,
  // and the count of its switches.
  w.install(kA, "100.64.1.3", "198.51.100.9:51820", true, at(20));
  EXPECT_THAT(w.paths()[1], (PeerPath{"100.64.1.3", kA, "198.51.100.9:51820", PathMode::Direct, 0, 0, 444, 1}));
}

}  // namespace
}  // namespace vexo
