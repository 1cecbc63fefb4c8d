// The access policy file, the groups a peer entry carries, and what a named
// source stands for among the peers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "net/policy.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dereferences the result unchecked, so the literal must be a valid prefix; anything else is
// undefined behaviour, not a failed test.
Prefix P(const char* s) { return *parsePrefix(s); }
const std::vector<Prefix> kCarried{P("198.51.100.0/25"), P("203.0.113.0/24")};

TEST(PolicyParse, TheDocumentedExample) {
  Policy p;
  std::string error;
  ASSERT_TRUE(parsePolicy(R"({"inbound": [
     {"from": ["group:web", "node:0123abcd", "100.64.0.7", "100.64.0.0/26", "group:web"],
      "to": ["self", "198.51.100.0/25", "198.51.100.10"],
      "proto": "tcp", "ports": ["22", "8000-8100"]},
     {"from": ["any"], "proto": "icmp"},
     {"from": ["node:0123abcd"], "proto": "udp"}
   ]})",
                          kCarried, p, error))
      << error;
  ASSERT_EQ(p.inbound.size(), 3u);
  // Named sources are kept once for the whole policy and rules refer to them by index. "group:web"
  // stands twice in the first rule and "node:0123abcd" in two rules, yet there are two terms.
  EXPECT_THAT(p.terms, ElementsAre(PolicyTerm{PolicyTerm::Group, "web"}, PolicyTerm{PolicyTerm::Node, "0123abcd"}));
  const PolicyRule& r = p.inbound[0];
  EXPECT_FALSE(r.fromAny);
  // The /26 covers .0 to .63, so the single address adds nothing and is dropped.
  EXPECT_THAT(r.fromPrefixes, ElementsAre(P("100.64.0.0/26")));  // .7 lies inside it
  EXPECT_THAT(r.fromTerms, ElementsAre(0u, 1u));
  EXPECT_TRUE(r.toSelf);
  EXPECT_THAT(r.toPrefixes, ElementsAre(P("198.51.100.0/25")));
  EXPECT_EQ(r.proto, PolicyRule::Tcp);
  // A single port is a range with equal ends.
  EXPECT_THAT(r.ports, ElementsAre(PortRange{22, 22}, PortRange{8000, 8100}));
  // Defaults: to self, any protocol, every port.
  EXPECT_TRUE(p.inbound[1].fromAny);
  EXPECT_TRUE(p.inbound[1].toSelf);
  EXPECT_EQ(p.inbound[1].proto, PolicyRule::Icmp);
  // Index 1 is the same node term that the first rule uses.
  EXPECT_THAT(p.inbound[2].fromTerms, ElementsAre(1u));
  // No rules: nothing is allowed.
  ASSERT_TRUE(parsePolicy(R"({"inbound": []})", {}, p, error));
  // p still held three rules from the parse above, so a successful parse replaces the old content
  // instead of adding to it.
  EXPECT_THAT(p.inbound, IsEmpty());
}

TEST(PolicyParse, PortsAreMergedAndOrdered) {
  Policy p;
  std::string error;
  ASSERT_TRUE(parsePolicy(R"({"inbound": [{"from": ["any"], "proto": "udp",
      "ports": ["65535", "53", "50-54", "55", "1-1", "60-70", "65"]}]})", {}, p, error)) << error;
  // 53 lies in 50-54, and 55 follows directly on 54, so the three become 50-55. 56 to 59 are not
  // listed, which keeps 60-70 separate; 65 vanishes into it.
  EXPECT_THAT(p.inbound[0].ports, ElementsAre(PortRange{1, 1}, PortRange{50, 55}, PortRange{60, 70}, PortRange{65535, 65535}));
}

TEST(PolicyParse, FaultsNameTheRuleAndKey) {
  struct Case {
    const char* text;
    // Only the beginning of the message. The "not JSON: " cases stop where further detail may
    // follow.
    const char* error;
  } cases[] = {
      {"", "the file: not JSON: "},
      {"\xEF\xBB\xBF{\"inbound\": []}", "the file: starts with a byte-order mark"},
      {R"({"inbound": []} [])", "the file: not JSON: "},
      {R"({"inbound": [], "inbound": []})", "the file: not JSON: a key repeated in one object"},
      {R"([])", "the file: must be an object {\"inbound\": [...]}"},
      {R"({})", "inbound: missing (a list of rules)"},
      {R"({"inbound": {}})", "inbound: must be a list of rules"},
      {R"({"inbound": [], "outbound": []})", "the file: unknown key \"outbound\""},
      {R"({"inbound": [7]})", "inbound[0]: must be an object"},
      {R"({"inbound": [{"from": ["any"], "port": ["22"]}]})", "inbound[0]: unknown key \"port\""},
      {R"({"inbound": [{"to": ["self"]}]})", "inbound[0].from: missing (a list of sources, or [\"any\"])"},
      {R"({"inbound": [{"from": []}]})", "inbound[0].from: must not be empty"},
      {R"({"inbound": [{"from": "any"}]})", "inbound[0].from: must be a list of texts"},
      {R"({"inbound": [{"from": ["any"]}, {"from": ["any", 7]}]})", "inbound[1].from[1]: 7 is not a text"},
      {R"({"inbound": [{"from": ["everyone"]}]})",
       "inbound[0].from[0]: \"everyone\" is not any, an IPv4 address or prefix, node:ID or group:NAME"},
      {R"({"inbound": [{"from": ["100.64.0.1/24"]}]})",
       "inbound[0].from[0]: \"100.64.0.1/24\" has host bits set (the prefix is 100.64.0.0/24)"},
      {R"({"inbound": [{"from": ["100.64.0.01"]}]})",
       "inbound[0].from[0]: \"100.64.0.01\" is not any, an IPv4 address or prefix, node:ID or group:NAME"},
      {R"({"inbound": [{"from": ["group:"]}]})",
       "inbound[0].from[0]: \"group:\" is no group name (1 to 64 letters, digits, '-', '_', '.')"},
      {R"({"inbound": [{"from": ["group:a b"]}]})",
       "inbound[0].from[0]: \"group:a b\" is no group name (1 to 64 letters, digits, '-', '_', '.')"},
      {R"({"inbound": [{"from": ["node:"]}]})", "inbound[0].from[0]: \"node:\" names no node id"},
      {R"({"inbound": [{"from": ["any"], "to": []}]})", "inbound[0].to: must not be empty"},
      {R"({"inbound": [{"from": ["any"], "to": ["anywhere"]}]})",
       "inbound[0].to[0]: \"anywhere\" is not self or an IPv4 address or prefix"},
      {R"({"inbound": [{"from": ["any"], "to": ["self", "198.51.100.128/25"]}]})",
       "inbound[0].to[1]: \"198.51.100.128/25\" is not inside a prefix this node advertises"},
      {R"({"inbound": [{"from": ["any"], "to": ["198.51.100.0/24"]}]})",
       "inbound[0].to[0]: \"198.51.100.0/24\" is not inside a prefix this node advertises"},
      {R"({"inbound": [{"from": ["any"], "proto": "sctp"}]})", "inbound[0].proto: \"sctp\" is not tcp, udp, icmp or any"},
      {R"({"inbound": [{"from": ["any"], "proto": 6}]})", "inbound[0].proto: 6 is not tcp, udp, icmp or any"},
      {R"({"inbound": [{"from": ["any"], "ports": ["22"]}]})", "inbound[0].ports: only with proto tcp or udp"},
      {R"({"inbound": [{"from": ["any"], "proto": "icmp", "ports": ["22"]}]})", "inbound[0].ports: only with proto tcp or udp"},
      {R"({"inbound": [{"from": ["any"], "proto": "tcp", "ports": []}]})", "inbound[0].ports: must not be empty"},
      {R"({"inbound": [{"from": ["any"], "proto": "tcp", "ports": [22]}]})", "inbound[0].ports[0]: 22 is not a text"},
  };
  // A fresh policy for each case, so that the check for no rules shows that a refused file leaves
  // none behind, not even the good rule that stands before a faulty one.
  for (const Case& c : cases) {
    Policy p;
    std::string error;
    EXPECT_FALSE(parsePolicy(c.text, kCarried, p, error)) << c.text;
    EXPECT_TRUE(error.starts_with(c.error)) << c.text << "\n  gave: " << error;
    EXPECT_THAT(p.inbound, IsEmpty()) << c.text;
  }
  // Besides values out of range, this refuses a leading zero, a sign, a blank, an open or reversed
  // range and a second dash.
  for (const char* bad : {"0", "65536", "022", "-", "10-", "-10", "20-10", "1 ", "+1", "1-2-3", "99999"}) {
    Policy p;
    std::string error;
    // The valid "22" comes first, so the error has to point at index 1 and one good port does not
    // save the list.
    const std::string text = std::string(R"({"inbound": [{"from": ["any"], "proto": "tcp", "ports": ["22", ")") + bad + "\"]}]}";
    EXPECT_FALSE(parsePolicy(text, kCarried, p, error)) << bad;
    // Compared whole here, unlike the table above, as the text is the same for each bad port.
    EXPECT_EQ(error, std::string("inbound[0].ports[1]: \"") + bad + "\" is not a port N or range N-M of 1 to 65535");
  }
}

TEST(PolicyGroups, ElementsRefusedOneByOneTheRestKept) {
  Json g = Json::parse(R"(["web", 7, "", "a b", "ops.eu-1_x", "web", null, "é"])");
  GroupCheck c = checkGroups(&g);
  // The second "web" is dropped without a word: it appears neither here again nor among the
  // refused.
  EXPECT_THAT(c.groups, ElementsAre("web", "ops.eu-1_x"));
  const std::string notName = ": not a group name (1 to 64 letters, digits, '-', '_', '.')";
  // A refused text is shown in quotes and any other value bare, so 7 and null cannot be mistaken
  // for names. "é" fails because only ASCII letters count.
  EXPECT_THAT(c.refused, ElementsAre("7: not a text", "\"\"" + notName, "\"a b\"" + notName, "null: not a text",
                                     "\"é\"" + notName));
  EXPECT_TRUE(validGroupName(std::string(64, 'g')));
  EXPECT_FALSE(validGroupName(std::string(65, 'g')));
  // At most 32: the 33rd and on are refused.
  Json many = Json::array();
  // Makes g0 to g33, 34 valid names, two over the limit. The first 32 are kept in list order, so
  // g32 and g33 are the ones refused.
  for (int i = 0; i < 34; ++i) many.push_back("g" + std::to_string(i));
  c = checkGroups(&many);
  EXPECT_EQ(c.groups.size(), 32u);
  EXPECT_THAT(c.refused, ElementsAre("\"g32\": more than 32 groups", "\"g33\": more than 32 groups"));
  // Not a list, or absent: no groups, nothing said.
  Json text = "web";
  // Takes a pointer so that an absent field can be passed as null, which gives the same empty
  // result as a value of the wrong type.
  EXPECT_THAT(checkGroups(&text).groups, IsEmpty());
  EXPECT_THAT(checkGroups(&text).refused, IsEmpty());
  EXPECT_THAT(checkGroups(nullptr).groups, IsEmpty());
}

TEST(PolicyTerms, NodesAndGroupsStandForTheirPeersAddressesAndPrefixes) {
  Policy p;
  std::string error;
  ASSERT_TRUE(parsePolicy(R"({"inbound": [{"from": ["group:web", "node:n2", "group:none", "node:gone"]}]})", {}, p, error));
  // Each peer is its node id, address, groups and accepted prefixes. n1 and n3 share the group
  // "web", and n2 has one prefix inside another.
  const std::vector<PolicyPeer> peers{
      {"n1", *parseIPv4Strict("100.64.1.5"), {"web", "db"}, {}},
      {"n2", *parseIPv4Strict("100.64.1.3"), {}, {P("203.0.113.0/25"), P("203.0.113.0/24")}},
      {"n3", *parseIPv4Strict("100.64.1.4"), {"web"}, {P("192.0.2.0/24")}},
  };
  // One list per term, in the order of p.terms, so the indexes in fromTerms fit here too. "web"
  // gathers the /32 of n1 and n3 and the prefix of n3, sorted by address rather than by peer. For
  // n2 the /25 disappears into its /24. A term that matches no peer keeps its place with an empty
  // list; leaving it out would shift the ones after it.
  EXPECT_THAT(resolveTerms(p, peers),
              ElementsAre(ElementsAre(P("100.64.1.4/32"), P("100.64.1.5/32"), P("192.0.2.0/24")),
                          ElementsAre(P("100.64.1.3/32"), P("203.0.113.0/24")), IsEmpty(), IsEmpty()));
}

TEST(PolicyTerms, DisjointPrefixes) {
  EXPECT_THAT(disjointPrefixes({P("192.0.2.128/25"), P("192.0.2.0/24"), P("192.0.2.0/24"), P("198.51.100.7/32"),
                                P("192.0.2.1/32")}),
              ElementsAre(P("192.0.2.0/24"), P("198.51.100.7/32")));
  // Side by side is not inside: both stay.
  EXPECT_THAT(disjointPrefixes({P("192.0.2.128/25"), P("192.0.2.0/25")}), ElementsAre(P("192.0.2.0/25"), P("192.0.2.128/25")));
}

}  // namespace
}  // namespace vexo
