// Local endpoints: which of this host's addresses a node reports, how a peer's
// reported list is checked, and the order in which its endpoints are tried.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <string>
#include <vector>

#include "coord/endpointreport.h"
#include "coord/peerentry.h"
#include "net/localaddrs.h"
#include "prefix_support.h"
#include "wg/endpoints.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using testing::ip;
using testing::pre;

// Checks the rules that turn a host's interface addresses into reported endpoints, filter the list
// a peer reports, rank the ways to reach that peer, and decide when a report goes out. Most tests
// walk a table in which an empty text stands for "accepted" and any other text is the exact reason
// expected, so rewording a message breaks them. The table rows do not depend on each other. The
// schedule tests are the exception: one EndpointReport lives through all the steps, which call
// joined, due and sent in that order on hand-fed times, so moving a step changes what the later
// ones mean.
HostAddress addr(const char* iface, const char* a, uint8_t len = 24) {
  HostAddress h;
  h.iface = iface;
  h.addr = ip(a);
  h.len = len;
  h.up = true;
  return h;
}

TEST(LocalAddressFilter, WhichAddressesAreReported) {
  const LocalAddressRules rules{"vexo0", pre("100.64.7.0/24"), {}};
  auto down = addr("eth1", "192.0.2.9");
  down.up = false;
  auto lo = addr("lo", "127.0.0.1", 8);
  lo.loopback = true;
  // The flag alone must refuse this one and wg9: their addresses are ordinary and neither is the
  // overlay interface.
  auto tun = addr("tun0", "198.51.100.77", 32);
  tun.tunnel = true;
  auto otherWg = addr("wg9", "203.0.113.1");
  otherWg.tunnel = true;
  struct Case {
    HostAddress a;
    const char* refusal;
  } cases[] = {
      {addr("eth0", "192.0.2.10"), ""},
      // In a container the LAN link is a veth named eth0: by name, it is the LAN.
      {addr("eth0", "198.51.100.4"), ""},
      {addr("ens3", "100.64.9.2", 16), ""},  // shared space, but outside the overlay's /24
      {down, "interface down"},
      {lo, "loopback"},
      {addr("dummy0", "127.0.0.2"), "loopback"},
      {addr("vexo0", "192.0.2.50"), "the overlay interface"},
      {tun, "a tunnel interface"},
      {otherWg, "a tunnel interface"},
      {addr("docker0", "192.0.2.1"), "a container bridge or veth"},
      {addr("br-1a2b3c", "192.0.2.1"), "a container bridge or veth"},
      {addr("veth12ab", "192.0.2.1"), "a container bridge or veth"},
      {addr("cni0", "192.0.2.1"), "a container bridge or veth"},
      {addr("virbr0", "192.0.2.1"), "a container bridge or veth"},
      {addr("lxcbr0", "192.0.2.1"), "a container bridge or veth"},
      {addr("docker1", "192.0.2.1"), ""},  // not a name the managers give
      {addr("eth0", "169.254.3.3", 16), "link-local"},
      {addr("eth0", "100.64.7.20"), "inside the overlay's network"},
      {addr("eth0", "0.1.2.3"), "not a host address"},
      {addr("eth0", "224.0.0.9"), "not a host address"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(localAddressRefusal(c.a, rules), c.refusal) << c.a.iface << " " << ipv4Text(c.a.addr);
  }
  LocalAddressRules limited = rules;
  limited.allow = {pre("192.0.2.0/25"), pre("203.0.113.0/24")};
  EXPECT_EQ(localAddressRefusal(addr("eth0", "192.0.2.10"), limited), "");
  EXPECT_EQ(localAddressRefusal(addr("eth0", "192.0.2.200"), limited), "outside VEXO_LOCAL_ENDPOINTS_ALLOW");
  EXPECT_EQ(localAddressRefusal(addr("eth0", "198.51.100.4"), limited), "outside VEXO_LOCAL_ENDPOINTS_ALLOW");
}

TEST(LocalAddressFilter, SortedOnceAndAtMostEight) {
  // With no overlay network given, the filter has to work without that check.
  const LocalAddressRules rules{"vexo0", std::nullopt, {}};
  std::vector<HostAddress> all;
  // Added from .20 down to .1, so the result shows that sorting comes before the cut to eight:
  // cutting first would keep .20 to .13.
  for (int i = 20; i >= 1; --i) all.push_back(addr("eth0", ("192.0.2." + std::to_string(i)).c_str()));
  // If the second .3 were kept, it would take one of the eight places and the last address would
  // be .7 instead of .8.
  all.push_back(addr("eth1", "192.0.2.3"));  // the same address twice
  auto usable = usableLocalAddresses(all, rules);
  ASSERT_EQ(usable.size(), kMaxLocalEndpoints);
  EXPECT_EQ(usable.front(), ip("192.0.2.1"));
  EXPECT_EQ(usable.back(), ip("192.0.2.8"));
  // The one port is put on every address, and the order given is kept.
  EXPECT_THAT(localEndpointTexts({ip("192.0.2.1"), ip("203.0.113.5")}, 51821),
              ElementsAre("192.0.2.1:51821", "203.0.113.5:51821"));
  EXPECT_THAT(usableLocalAddresses({}, rules), IsEmpty());
}

TEST(LocalAddressFilter, AllowSetting) {
  struct Case {
    const char* text;
    // An empty list can stand for a refusal because no accepted text yields an empty list: a
    // setting with only blanks and commas is refused too.
    std::vector<Prefix> want;  // empty: refused
  } cases[] = {
      {"192.0.2.0/24", {pre("192.0.2.0/24")}},
      {" 192.0.2.0/24 , 198.51.100.0/25,", {pre("192.0.2.0/24"), pre("198.51.100.0/25")}},
      {"0.0.0.0/0", {pre("0.0.0.0/0")}},
      {"192.0.2.1/24", {}},
      {"192.0.2.0", {}},
      {"lan", {}},
      {"", {}},
      {" , ", {}},
  };
  for (const Case& c : cases) {
    std::string error;
    auto got = parseLocalAllow(c.text, error);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
      // A refusal must also fill in the error, though its wording is left open here.
      EXPECT_FALSE(error.empty()) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << error;
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(LocalAddressFilter, ConnectedNetworks) {
  auto lo = addr("lo", "127.0.0.1", 8);
  lo.loopback = true;
  auto tun = addr("tun0", "203.0.113.9", 24);
  tun.tunnel = true;
  EXPECT_THAT(connectedNetworks({addr("eth0", "192.0.2.10"), addr("eth1", "198.51.100.3", 25), lo, tun,
                                 addr("vexo0", "100.64.0.2"), addr("eth2", "192.0.2.11"),
                                 addr("eth3", "203.0.113.200", 32)},
                                "vexo0"),
              ElementsAre(pre("192.0.2.0/24"), pre("198.51.100.0/25")));
}

// Takes any JSON value, not just a list, so that tests can put a malformed value in the field of
// an otherwise plain entry.
PeerEntry entryWith(Json endpoints) {
  return Json{{"public_key", "x"}, {"ip", "100.64.0.3"}, {"endpoints", std::move(endpoints)}};
}

TEST(PeerEndpoints, EachCheckedOnItsOwn) {
  const EndpointFacts facts{"203.0.113.1:10005", {ip("203.0.113.1")}, {ip("192.0.2.10")}};
  struct Case {
    Json element;
    const char* reason;  // "" for kept
  } cases[] = {
      {"192.0.2.20:51820", ""},
      {"198.51.100.7:1", ""},
      {"203.0.113.1:10005", "the hub's endpoint"},
      {"203.0.113.1:51820", "the hub's or coordinator's address"},
      {"192.0.2.10:51820", "an address of this host"},
      {"224.0.0.251:51820", "a multicast or broadcast address"},
      {"255.255.255.255:51820", "a multicast or broadcast address"},
      {"127.0.0.1:51820", "not a host address"},
      {"0.0.0.0:51820", "not a host address"},
      {"192.0.2.20:0", "not host:port"},
      {"192.0.2.20:65536", "not host:port"},
      {"192.0.2.20", "not host:port"},
      {"nonsense", "not host:port"},
      {"", "not host:port"},
      {"peer.example:51820", "not an IPv4 address"},
      {"[2001:db8::1]:51820", "not an IPv4 address"},
      {7, "not a text"},
      {Json::object(), "not a text"},
      {nullptr, "not a text"},
  };
  for (const Case& c : cases) {
    // Each element goes in a list of its own, so a refusal can only be about that element.
    auto got = checkEndpoints(entryWith(Json::array({c.element})), facts, kMaxLocalEndpoints);
    if (*c.reason == 0) {
      EXPECT_THAT(got.kept, ElementsAre(c.element.get<std::string>())) << c.element.dump();
      EXPECT_EQ(got.refused, 0u);
    } else {
      EXPECT_THAT(got.kept, IsEmpty()) << c.element.dump();
      ASSERT_EQ(got.reasons.size(), 1u) << c.element.dump();
      // Only the end is compared, because what precedes the colon differs from case to case.
      EXPECT_THAT(got.reasons[0], ::testing::EndsWith(std::string(": ") + c.reason)) << c.element.dump();
    }
  }
}

TEST(PeerEndpoints, HostileLists) {
  const EndpointFacts facts{"203.0.113.1:10005", {ip("203.0.113.1")}, {}};
  // Hundreds, with refusals among them: eight kept, the rest counted, a few named.
  Json many = Json::array();
  // The last number of the address wraps at 256, but the port grows with i, so all 500 texts
  // differ and none is dropped as a duplicate. The bare numbers are added at i = 0, 100, 200, 300
  // and 400.
  for (int i = 0; i < 500; ++i) {
    many.push_back("198.51.100." + std::to_string(i % 256) + ":" + std::to_string(1000 + i));
    if (i % 100 == 0) many.push_back(i);
  }
  auto got = checkEndpoints(entryWith(many), facts, kMaxLocalEndpoints);
  EXPECT_EQ(got.kept.size(), kMaxLocalEndpoints);
  EXPECT_EQ(got.kept.front(), "198.51.100.0:1000");
  // Four of the five bad elements come after the eighth good one, so checking must go on once the
  // list is full. The 505 elements split into 8 kept, 5 refused and 492 over.
  EXPECT_EQ(got.refused, 5u);
  EXPECT_EQ(got.reasons.size(), kNamedEndpointRefusals);
  EXPECT_EQ(got.over, 500u - kMaxLocalEndpoints);

  // Not a list: none, one refusal. Absent or null: none, quietly.
  for (Json v : {Json("192.0.2.20:51820"), Json::object(), Json(3)}) {
    // A value of the wrong type counts as one refusal as a whole, however much it holds.
    auto c = checkEndpoints(entryWith(v), facts, kMaxLocalEndpoints);
    EXPECT_THAT(c.kept, IsEmpty());
    EXPECT_EQ(c.refused, 1u);
  }
  EXPECT_EQ(checkEndpoints(entryWith(nullptr), facts, 8).refused, 0u);
  EXPECT_EQ(checkEndpoints(Json{{"ip", "100.64.0.3"}}, facts, 8).refused, 0u);
  // Here the entry itself is not an object, so there is no field to look up; that must give an
  // empty result and not fail.
  EXPECT_EQ(checkEndpoints(Json::array(), facts, 8).refused, 0u);

  // The same text twice counts once; a long text is cut in its reason.
  auto dup = checkEndpoints(entryWith({"192.0.2.20:1", "192.0.2.20:1", std::string(300, 'a')}), facts, 8);
  EXPECT_THAT(dup.kept, ElementsAre("192.0.2.20:1"));
  // The one reason belongs to the 300-letter text: a repeated endpoint is skipped without being
  // counted as refused.
  ASSERT_EQ(dup.reasons.size(), 1u);
  EXPECT_LT(dup.reasons[0].size(), 100u);
}

TEST(CandidateOrder, NearestFirstListedLast) {
  const std::vector<Prefix> connected = {pre("192.0.2.0/24"), pre("10.1.0.0/16")};
  struct Case {
    std::vector<std::string> endpoints;
    std::string listed;
    std::vector<Candidate> want;
  } cases[] = {
      {{}, "203.0.113.5:4000", {{"203.0.113.5:4000", CandidateKind::Listed}}},
      {{}, "", {}},
      {{"198.51.100.9:51820", "172.20.0.4:51820", "192.168.1.4:51820", "192.0.2.4:51820", "10.1.2.3:51820"},
       "203.0.113.5:4000",
       {{"192.0.2.4:51820", CandidateKind::Lan},
        {"10.1.2.3:51820", CandidateKind::Lan},  // private, but on a network of this host's
        {"172.20.0.4:51820", CandidateKind::Private},
        {"192.168.1.4:51820", CandidateKind::Private},
        {"198.51.100.9:51820", CandidateKind::Other},
        {"203.0.113.5:4000", CandidateKind::Listed}}},
      // The listed endpoint among the peer's own: tried once, as listed.
      {{"203.0.113.5:4000", "192.0.2.4:51820"},
       "203.0.113.5:4000",
       {{"192.0.2.4:51820", CandidateKind::Lan}, {"203.0.113.5:4000", CandidateKind::Listed}}},
      // No listed endpoint: the candidates alone, each once.
      {{"10.9.0.1:5", "10.9.0.1:5", "172.15.0.1:5", "172.31.255.1:5", "172.32.0.1:5"},
       "",
       {{"10.9.0.1:5", CandidateKind::Private},
        {"172.31.255.1:5", CandidateKind::Private},
        {"172.15.0.1:5", CandidateKind::Other},
        {"172.32.0.1:5", CandidateKind::Other}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(orderCandidates(c.endpoints, c.listed, connected), c.want) << ::testing::PrintToString(c.endpoints);
  }
  // The first argument wins over both endpoints. Without it, an endpoint equal to the listed one,
  // or an empty one, counts as listed, and one that differs counts as lan.
  EXPECT_STREQ(pathKindOf(true, "192.0.2.4:51820", "203.0.113.5:4000"), "hub");
  EXPECT_STREQ(pathKindOf(false, "192.0.2.4:51820", "203.0.113.5:4000"), "lan");
  EXPECT_STREQ(pathKindOf(false, "203.0.113.5:4000", "203.0.113.5:4000"), "listed");
  EXPECT_STREQ(pathKindOf(false, "", "203.0.113.5:4000"), "listed");
  EXPECT_STREQ(candidateKindName(CandidateKind::Lan), "lan");
  EXPECT_STREQ(candidateKindName(CandidateKind::Listed), "listed");
}

}  // namespace
}  // namespace vexo

namespace vexo {
namespace {

TEST(EndpointReportSchedule, AfterEachJoinAndEachChangeAtMostOncePerGap) {
  using namespace std::chrono_literals;
  // An hour past the clock's zero, so that no step coincides with a default time point.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EndpointReport r(10s);
  const std::vector<std::string> a = {"192.0.2.10:51820"}, b = {"192.0.2.10:51820", "198.51.100.3:51820"};
  struct Step {
    const char* what;
    std::chrono::seconds at;
    bool join;
    const std::vector<std::string>* set;
    bool due;
  } steps[] = {
      {"nothing before the first join", 0s, false, &a, false},
      {"the join", 1s, true, &a, true},
      {"unchanged", 11s, false, &a, false},
      {"changed", 15s, false, &b, true},
      {"changed back, but within the gap of the last ...", 20s, false, &a, false},
      {"... until the gap is over", 25s, false, &a, true},
      {"unchanged", 35s, false, &a, false},
      {"a join: the same set again", 41s, true, &a, true},
      {"a join within the gap waits ...", 45s, true, &a, false},
      {"... until the gap is over", 51s, false, &a, true},
      {"changed", 61s, false, &b, true},
  };
  // The gap runs from the last report sent and its end is inclusive: b goes out at 15 s, so a
  // waits at 20 s and is due at 25 s. The join at 45 s stays pending in the same way until 51 s,
  // ten seconds after the report at 41 s.
  for (const Step& s : steps) {
    if (s.join) r.joined();
    const bool due = r.due(*s.set, t0 + s.at);
    EXPECT_EQ(due, s.due) << s.what;
    // sent is not given the set, so the report must remember the one that due has just approved.
    // Calling it without a due that returned true would break that pairing.
    if (due) r.sent(true, t0 + s.at);
  }
}

TEST(EndpointReportSchedule, AFailureIsSaidOnceAndTriedAgainAtTheNextChangeOrJoin) {
  using namespace std::chrono_literals;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EndpointReport r(10s);
  // The empty set is a real value here: going from one address to none is a change that has to be
  // reported.
  const std::vector<std::string> a = {"192.0.2.10:51820"}, b = {};
  r.joined();
  ASSERT_TRUE(r.due(a, t0));
  // The result of sent tells the caller whether to mention this failure.
  EXPECT_TRUE(r.sent(false, t0));       // said
  // 20 s is well past the gap of 10 s, so it is the unchanged set that holds the report back.
  EXPECT_FALSE(r.due(a, t0 + 20s));     // not asked again for the same set
  ASSERT_TRUE(r.due(b, t0 + 30s));      // a change tries again ...
  EXPECT_FALSE(r.sent(false, t0 + 30s));  // ... quietly
  // The set is still b, so only the join can make the next call due.
  r.joined();
  ASSERT_TRUE(r.due(b, t0 + 40s));
  EXPECT_FALSE(r.sent(true, t0 + 40s));   // taken: the next failure is said again
  ASSERT_TRUE(r.due(a, t0 + 50s));
  EXPECT_TRUE(r.sent(false, t0 + 50s));
}

TEST(EndpointReportSchedule, BodyAndOutcome) {
  // The text is compared exactly: keys in alphabetical order, no blanks, and the quote in the node
  // id escaped.
  EXPECT_EQ(endpointsRequestBody("net-1", "n\"1", {"192.0.2.10:51820", "198.51.100.3:51820"}),
            R"({"endpoints":["192.0.2.10:51820","198.51.100.3:51820"],"network_id":"net-1","node_id":"n\"1"})");
  EXPECT_EQ(endpointsRequestBody("n", "i", {}), R"({"endpoints":[],"network_id":"n","node_id":"i"})");
  struct Case {
    HttpResult r;
    bool failed;
    const char* why;
  } cases[] = {
      {{true, 200, R"({"success":true})", ""}, false, ""},
      {{true, 200, "", ""}, false, ""},
      {{true, 200, R"({"success":false,"message":"node has not joined"})", ""}, true, "node has not joined"},
      {{true, 409, R"({"success":"false"})", ""}, true, "HTTP 409"},
      {{true, 404, "not found", ""}, true, "the coordinator does not know /node/endpoints (HTTP 404)"},
      {{true, 500, "", ""}, true, "HTTP 500"},
      {{false, 0, "", "connection refused"}, true, "connection refused"},
  };
  // A 200 with an empty body is a success, but a 200 whose body says success is false is a failure
  // with the body's message. Without a usable message the status is given, and when no answer
  // came, the transport's error. On success the reason stays empty.
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(endpointReportFailed(c.r, why), c.failed) << c.r.body;
    EXPECT_EQ(why, c.why) << c.r.body;
  }
}

}  // namespace
}  // namespace vexo
