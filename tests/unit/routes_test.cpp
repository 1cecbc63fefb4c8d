// Site to site: the strict prefix reader, what a node may advertise, which of a
// peer's prefixes are installed and why the others are refused, which router a
// prefix shared by several goes to, and the book that keeps the interface's
// allowed IPs in line with the path watch's modes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/routes.h"
#include "prefix_support.h"
#include "wg/pathwatch.h"
#include "wg/peers.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::ip;
using testing::pre;

TEST(PrefixText, StrictReading) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"198.51.100.0/24", true}, {"0.0.0.0/0", true},        {"203.0.113.7/32", true},
      {"198.51.100.1/24", true},  // host bits: a prefix, refused later with its own reason
      {"198.51.100.0", false},   {"198.51.100.0/", false},   {"198.51.100.0/33", false},
      {"198.51.100.0/024", false}, {"198.051.100.0/24", false}, {"198.51.100/24", false},
      {"198.51.100.0.0/24", false}, {"256.1.1.1/8", false},   {" 198.51.100.0/24", false},
      {"198.51.100.0/24 ", false}, {"198.51.100.0/+8", false}, {"::/0", false},
      {"198.51.100.0/24/1", false}, {"", false},             {"1.2.3.4/8\n", false},
      {"255.255.255.255/32", true},
  };
  for (const Case& c : cases) {
    auto p = parsePrefix(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (p) {
      EXPECT_EQ(prefixText(*p), c.text);
    }
  }
}

TEST(PrefixText, Relations) {
  EXPECT_TRUE(hasHostBits(pre("198.51.100.1/24")));
  EXPECT_FALSE(hasHostBits(pre("198.51.100.0/24")));
  EXPECT_FALSE(hasHostBits(pre("0.0.0.0/0")));
  EXPECT_TRUE(prefixesOverlap(pre("198.51.100.0/24"), pre("198.51.100.128/25")));
  EXPECT_TRUE(prefixesOverlap(pre("198.51.100.128/25"), pre("198.51.0.0/16")));
  EXPECT_FALSE(prefixesOverlap(pre("198.51.100.0/25"), pre("198.51.100.128/25")));
  EXPECT_TRUE(prefixContains(pre("0.0.0.0/0"), ip("203.0.113.9")));
  EXPECT_TRUE(prefixContains(pre("203.0.113.9/32"), ip("203.0.113.9")));
  EXPECT_FALSE(prefixContains(pre("203.0.113.8/32"), ip("203.0.113.9")));
}

HostFacts facts() {
  HostFacts f;
  f.overlay = pre("100.64.1.0/24");
  f.hubAddresses = {ip("192.0.2.1")};
  f.localAddresses = {ip("192.0.2.50"), ip("127.0.0.1")};
  f.connected = {pre("192.0.2.0/28"), pre("127.0.0.0/8")};
  f.advertised = {pre("203.0.113.128/25")};
  f.peerEndpoints = {ip("198.51.100.200"), ip("198.51.100.130")};  // list order, not sorted
  return f;
}

TEST(Advertised, EveryRefusalNamesThePrefix) {
  struct Case {
    const char* setting;
    const char* error;  // "" when accepted
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"198.51.100.0/25,203.0.113.0/24", ""},
      {" 198.51.100.0/25 , 203.0.113.0/24 ", ""},
      {"198.51.100.0/25,nonsense", "\"nonsense\": not an IPv4 prefix (ADDRESS/LENGTH)"},
      {"198.51.100.0/25,", "\"\": not an IPv4 prefix (ADDRESS/LENGTH)"},
      {"198.51.100.1/25", "\"198.51.100.1/25\": host bits set (the network is 198.51.100.0/25)"},
      {"0.0.0.0/0", "\"0.0.0.0/0\": the default route 0.0.0.0/0"},
      {"100.64.0.0/16", "\"100.64.0.0/16\": overlaps the overlay network 100.64.1.0/24"},
      {"100.64.1.128/25", "\"100.64.1.128/25\": overlaps the overlay network 100.64.1.0/24"},
      {"192.0.2.0/24", "\"192.0.2.0/24\": covers the coordinator or the hub at 192.0.2.1"},
      {"198.51.100.0/25,198.51.100.0/25", "\"198.51.100.0/25\": listed twice"},
  };
  for (const Case& c : cases) {
    std::string error;
    auto got = parseAdvertised(c.setting, facts(), error);
    EXPECT_EQ(got.has_value(), *c.error == '\0') << c.setting;
    EXPECT_EQ(got ? "" : error, c.error) << c.setting;
  }
  std::string error;
  EXPECT_THAT(*parseAdvertised("203.0.113.0/24, 198.51.100.0/25", facts(), error),
              ElementsAre(pre("203.0.113.0/24"), pre("198.51.100.0/25")));  // in the order given
}

TEST(Received, EachRefusalHasItsReason) {
  struct Case {
    Json element;
    const char* reason;  // "" when installed
  } cases[] = {
      {"198.51.100.0/25", ""},
      {"203.0.113.0/26", ""},  // beside, not inside, what this node carries
      {5, "not a text"},
      {Json::array({"198.51.100.0/25"}), "not a text"},
      {nullptr, "not a text"},
      {"198.51.100.0", "not an IPv4 prefix"},
      {"fd00::/8", "not an IPv4 prefix"},
      {"198.51.100.7/25", "host bits set (the network is 198.51.100.0/25)"},
      {"0.0.0.0/0", "the default route 0.0.0.0/0"},
      {"100.64.0.0/10", "overlaps the overlay network 100.64.1.0/24"},
      {"100.64.1.9/32", "overlaps the overlay network 100.64.1.0/24"},
      {"192.0.2.0/30", "covers the coordinator or the hub at 192.0.2.1"},
      {"192.0.2.48/28", "covers 192.0.2.50, an address of this host"},
      {"192.0.2.8/29", "overlaps 192.0.2.0/28, a network connected here"},
      {"192.0.0.0/16", "covers the coordinator or the hub at 192.0.2.1"},
      {"127.0.0.0/16", "covers 127.0.0.1, an address of this host"},
      {"198.51.100.128/25", "covers the endpoint 198.51.100.200 of a peer"},  // the first of the list
      {"198.51.100.128/26", "covers the endpoint 198.51.100.130 of a peer"},
      {"198.51.100.192/27", "covers the endpoint 198.51.100.200 of a peer"},
      {"198.51.100.132/30", ""},
      {"203.0.113.0/24", "overlaps 203.0.113.128/25, which this node carries"},
      {"203.0.113.192/26", "overlaps 203.0.113.128/25, which this node carries"},
  };
  for (const Case& c : cases) {
    Prefix p;
    EXPECT_EQ(refuseReceived(c.element, facts(), p), c.reason) << c.element.dump();
  }
}

TEST(Received, AListKeepsTheValidOnesAndSaysWhyNotTheRest) {
  const Json routes = Json::array({"198.51.100.0/25", 7, "0.0.0.0/0", "198.51.100.0/25", "203.0.113.0/26"});
  size_t budget = kMaxRoutesInAll;
  PeerRouteCheck c = checkPeerRoutes(&routes, facts(), budget);
  EXPECT_THAT(c.accepted, ElementsAre(pre("198.51.100.0/25"), pre("203.0.113.0/26")));  // a repeat counts once
  EXPECT_THAT(c.refused, ElementsAre(RefusedRoute{"7", "not a text"},
                                     RefusedRoute{"0.0.0.0/0", "the default route 0.0.0.0/0"}));
  EXPECT_EQ(budget, kMaxRoutesInAll - 2);

  for (const Json& none : {Json(nullptr), Json("198.51.100.0/25"), Json::object({{"a", 1}})}) {
    c = checkPeerRoutes(&none, facts(), budget);  // not a list: no routes, nothing refused
    EXPECT_THAT(c.accepted, IsEmpty());
    EXPECT_THAT(c.refused, IsEmpty());
  }
  EXPECT_THAT(checkPeerRoutes(nullptr, facts(), budget).accepted, IsEmpty());
}

Json manyPrefixes(int n, int second = 0) {
  Json list = Json::array();
  for (int i = 0; i < n; ++i) {
    list.push_back("198." + std::to_string(second) + "." + std::to_string(i / 256) + "." + std::to_string(i % 256) +
                   "/32");
  }
  return list;
}

TEST(Received, Limits) {
  // 256 for one peer: the rest refused, each with the reason.
  Json list = manyPrefixes(258);
  size_t budget = kMaxRoutesInAll;
  PeerRouteCheck c = checkPeerRoutes(&list, facts(), budget);
  EXPECT_EQ(c.accepted.size(), 256u);
  ASSERT_EQ(c.refused.size(), 2u);
  EXPECT_EQ(c.refused[0], (RefusedRoute{"198.0.1.0/32", "more than 256 prefixes for one peer"}));
  // 4,096 in all: the peer that finds the budget spent gets the refusals.
  budget = 100;
  list = manyPrefixes(101, 1);
  c = checkPeerRoutes(&list, facts(), budget);
  EXPECT_EQ(c.accepted.size(), 100u);
  EXPECT_EQ(budget, 0u);
  EXPECT_THAT(c.refused, ElementsAre(RefusedRoute{"198.1.0.100/32", "more than 4096 prefixes in all"}));
}

TEST(Routers, DirectFirstThenLowestNodeId) {
  struct Case {
    std::vector<RouterCandidate> cs;
    std::optional<size_t> want;
  } cases[] = {
      {{}, std::nullopt},
      {{{"kA", "node-a", true}}, 0},
      {{{"kA", "node-a", false}}, std::nullopt},  // none direct: the hub
      {{{"kB", "node-b", true}, {"kA", "node-a", true}}, 1},
      {{{"kA", "node-a", false}, {"kB", "node-b", true}}, 1},
      {{{"kA", "node-a", false}, {"kB", "node-b", false}}, std::nullopt},
      {{{"kZ", "same", true}, {"kY", "same", true}}, 1},  // a tie goes by key
      {{{"kA", "", true}, {"kB", "node-b", true}}, 0},    // no node id sorts first
  };
  for (const Case& c : cases) EXPECT_EQ(chooseRouter(c.cs), c.want);
}

// ---------------------------------------------------------------------------
// The book: two routers A (node-a) and B (node-b) for one prefix, A also with
// one of its own; a plain node C.

const Json kRoutesA = Json::array({"198.51.100.0/25", "203.0.113.0/26"});
const Json kRoutesB = Json::array({"198.51.100.0/25"});

std::vector<RouteBook::Listed> listAB(const Json* a = &kRoutesA, const Json* b = &kRoutesB) {
  return {{"kB", "node-b", "100.64.1.3", b}, {"kA", "node-a", "100.64.1.2", a}, {"kC", "node-c", "100.64.1.4", nullptr}};
}

// Applies what pending() asks, as the interface would.
void applyAll(RouteBook& book) {
  for (const auto& p : book.pending()) book.applied(p.key, p.prefixes);
}

TEST(RouteBook, InstallsEachPrefixOnItsRouterAndRoutesAll) {
  RouteBook book;
  auto u = book.update(listAB(), facts());
  EXPECT_THAT(u.routesAdded, ElementsAre(pre("198.51.100.0/25"), pre("203.0.113.0/26")));
  EXPECT_THAT(u.newRefusals, IsEmpty());
  EXPECT_THAT(book.prefixesIfDirect("kA"), ElementsAre("198.51.100.0/25", "203.0.113.0/26"));
  EXPECT_THAT(book.prefixesIfDirect("kB"), IsEmpty());  // A's node id is lower
  EXPECT_THAT(book.prefixesIfDirect("kC"), IsEmpty());
  EXPECT_THAT(book.pending(), ElementsAre(RouteBook::Pending{"kA", "100.64.1.2", {"198.51.100.0/25", "203.0.113.0/26"}}));
  applyAll(book);
  EXPECT_THAT(book.pending(), IsEmpty());
  EXPECT_THAT(book.view("kA").installed, ElementsAre("198.51.100.0/25", "203.0.113.0/26"));
}

TEST(RouteBook, ThePrefixFollowsTheDirectRouterAndComesBack) {
  RouteBook book;
  book.update(listAB(), facts());
  applyAll(book);
  // A goes to relay: its prefixes leave with it, B takes the shared one, the
  // other falls to the hub (no pending entry for A: it is off the interface).
  book.cleared("kA");
  EXPECT_THAT(book.pending(), ElementsAre(RouteBook::Pending{"kB", "100.64.1.3", {"198.51.100.0/25"}}));
  applyAll(book);
  EXPECT_THAT(book.view("kA").installed, IsEmpty());
  // A's probe carries nothing; its return to direct takes both back (what the
  // switch's allowed IPs say), and WireGuard takes the shared one from B.
  EXPECT_THAT(book.prefixesIfDirect("kA"), ElementsAre("198.51.100.0/25", "203.0.113.0/26"));
  book.applied("kA", book.prefixesIfDirect("kA"));
  EXPECT_THAT(book.view("kB").installed, IsEmpty());
  EXPECT_THAT(book.pending(), IsEmpty());
  // Both relayed: the hub carries everything; routes into the interface stay.
  book.cleared("kA");
  book.cleared("kB");
  EXPECT_THAT(book.pending(), IsEmpty());
  EXPECT_EQ(book.routed().size(), 2u);
}

TEST(RouteBook, ARefreshAddsAndWithdrawsAndReportsRefusalsOnce) {
  RouteBook book;
  book.update(listAB(), facts());
  applyAll(book);
  // A withdraws its own prefix and lists a bad one; B leaves the list.
  const Json a2 = Json::array({"198.51.100.0/25", "0.0.0.0/0"});
  std::vector<RouteBook::Listed> list{{"kA", "node-a", "100.64.1.2", &a2}};
  auto u = book.update(list, facts());
  EXPECT_THAT(u.routesRemoved, ElementsAre(pre("203.0.113.0/26")));
  EXPECT_THAT(u.routesAdded, IsEmpty());
  ASSERT_EQ(u.newRefusals.size(), 1u);
  EXPECT_EQ(u.newRefusals[0].first, "100.64.1.2");
  EXPECT_EQ(u.newRefusals[0].second.prefix, "0.0.0.0/0");
  EXPECT_THAT(book.pending(), ElementsAre(RouteBook::Pending{"kA", "100.64.1.2", {"198.51.100.0/25"}}));
  EXPECT_THAT(book.view("kA").refused, ElementsAre(RefusedRoute{"0.0.0.0/0", "the default route 0.0.0.0/0"}));
  // The same list again: nothing new to say, nothing to do once applied.
  applyAll(book);
  u = book.update(list, facts());
  EXPECT_THAT(u.newRefusals, IsEmpty());
  EXPECT_THAT(u.routesAdded, IsEmpty());
  EXPECT_THAT(u.routesRemoved, IsEmpty());
  EXPECT_THAT(book.pending(), IsEmpty());
  // Gone from the list: no route left.
  u = book.update({}, facts());
  EXPECT_THAT(u.routesRemoved, ElementsAre(pre("198.51.100.0/25")));
  EXPECT_THAT(book.routed(), IsEmpty());
}

TEST(RouteBook, TheLastEntryOfAKeyWins) {
  RouteBook book;
  const Json first = Json::array({"203.0.113.0/26"});
  book.update({{"kA", "node-a", "100.64.1.2", &first}, {"kA", "node-a", "100.64.1.2", &kRoutesB}}, facts());
  EXPECT_THAT(book.prefixesIfDirect("kA"), ElementsAre("198.51.100.0/25"));
}

// An entry with the hub's key takes over the hub peer: a prefix there would
// leave the hub's 0.0.0.0/0, so none goes to it, not even one no other
// router carries, and the refusal says why.
TEST(RouteBook, AnEntryWithTheHubsKeyGetsNoPrefix) {
  RouteBook book;
  HostFacts f = facts();
  f.hubKey = "kA";
  auto u = book.update(listAB(), f);
  EXPECT_THAT(book.prefixesIfDirect("kA"), IsEmpty());
  EXPECT_THAT(book.prefixesIfDirect("kB"), ElementsAre("198.51.100.0/25"));  // the shared one: B's alone now
  EXPECT_THAT(book.routed(), ElementsAre(pre("198.51.100.0/25")));
  EXPECT_THAT(book.view("kA").refused, ElementsAre(RefusedRoute{"198.51.100.0/25", "the peer has the hub's key"},
                                                   RefusedRoute{"203.0.113.0/26", "the peer has the hub's key"}));
  EXPECT_EQ(u.newRefusals.size(), 2u);
}

TEST(RouteBook, ARelayedPeerStaysRelayedAcrossARefresh) {
  RouteBook book;
  book.update(listAB(), facts());
  applyAll(book);
  book.cleared("kA");
  book.update(listAB(), facts());
  EXPECT_THAT(book.pending(), ElementsAre(RouteBook::Pending{"kB", "100.64.1.3", {"198.51.100.0/25"}}));
}

// The prefixes ride on the commands that give a peer its /32: its install and
// its return to direct. A probe and a relay carry none.
TEST(RouteCommands, PrefixesGoWithTheSlash32) {
  const WantedPeer p{"kA", "100.64.1.2", "198.51.100.3:51820"};
  EXPECT_THAT(addPeerArgs("wg0", p, {"198.51.100.128/25", "203.0.113.0/24"}),
              ElementsAre("set", "wg0", "peer", "kA", "allowed-ips", "100.64.1.2/32,198.51.100.128/25,203.0.113.0/24",
                          "endpoint", "198.51.100.3:51820", "persistent-keepalive", "5"));
  EXPECT_THAT(addPeerArgs("wg0", p), ElementsAre("set", "wg0", "peer", "kA", "allowed-ips", "100.64.1.2/32", "endpoint",
                                                 "198.51.100.3:51820", "persistent-keepalive", "5"));
  PathSwitch sw{PathSwitch::ToDirect, "kA", "100.64.1.2", "198.51.100.3:51820", {"203.0.113.0/24"}};
  EXPECT_THAT(pathSwitchArgs(sw), ElementsAre("peer", "kA", "allowed-ips", "100.64.1.2/32,203.0.113.0/24"));
  sw.kind = PathSwitch::Probe;
  EXPECT_THAT(pathSwitchArgs(sw), ElementsAre("peer", "kA", "endpoint", "198.51.100.3:51820", "persistent-keepalive", "5"));
  sw.kind = PathSwitch::ToRelay;
  EXPECT_THAT(pathSwitchArgs(sw), ElementsAre("peer", "kA", "remove"));
}

}  // namespace
}  // namespace vexo
