// The table's text: what a router carries, the sources it takes, the access
// policy's rules, and the changes to the sets that follow the peer list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "net/nftable.h"

namespace vexo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compares the nft text generated for a node with the exact text expected, since rule order and
// set contents decide what is dropped. A TablePlan gives the fixed part (interface, own address,
// carried prefixes, policy) and TableSets the part that follows the peers; tableText joins them
// into a whole table, and setsUpdateText turns two TableSets into the commands between them.
// Another test reads the drop counters back from a listing. The helper here dereferences the parse
// result unchecked, so it is only for valid literals.
Prefix P(const char* s) { return *parsePrefix(s); }

TablePlan router() {
  TablePlan s;
  s.iface = "wg0";
  s.self = *parseIPv4Strict("100.64.1.2");
  s.carried = {P("203.0.113.0/24"), P("198.51.100.0/25")};
  return s;
}

TEST(NftableText, RouterCarriesOnlyWhatItAdvertisesAndChecksSources) {
  TableSets sets;
  sets.sources = sourcePrefixes(P("100.64.1.0/24"), {P("192.0.2.0/24")});
  // Declaring the table before deleting it keeps the delete from failing when there is none yet,
  // so the same text serves for the first load and for a reload. In the forward chain the drops
  // must precede the two accepts, because nft stops at the first verdict.
  EXPECT_EQ(tableText(router(), sets),
            "table inet vexo\n"
            "delete table inet vexo\n"
            "table inet vexo {\n"
            "\tcounter not_carried {\n\t}\n"
            "\tcounter bad_source {\n\t}\n"
            "\tcounter no_rule {\n\t}\n"
            "\tset carried {\n\t\ttype ipv4_addr; flags interval;\n"
            "\t\telements = { 198.51.100.0/25, 203.0.113.0/24 }\n\t}\n"
            "\tset sources {\n\t\ttype ipv4_addr; flags interval;\n"
            "\t\telements = { 100.64.1.0/24, 192.0.2.0/24 }\n\t}\n"
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n"
            "\t\tiifname \"wg0\" ip saddr != @sources counter name \"bad_source\" drop\n"
            "\t\tiifname \"wg0\" meta nfproto ipv6 counter name \"bad_source\" drop\n"
            "\t}\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\tiifname \"wg0\" ip saddr != @sources counter name \"bad_source\" drop\n"
            "\t\tiifname \"wg0\" meta nfproto ipv6 counter name \"bad_source\" drop\n"
            "\t\tiifname \"wg0\" ip daddr != @carried counter name \"not_carried\" drop\n"
            "\t\toifname \"wg0\" ip saddr != @carried ip saddr != 100.64.1.2 counter name \"not_carried\" drop\n"
            "\t\tiifname \"wg0\" tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n"
            "\t\toifname \"wg0\" tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n"
            "\t\tiifname \"wg0\" accept\n"
            "\t\toifname \"wg0\" accept\n"
            "\t}\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\tiifname \"wg0\" ip daddr @carried masquerade\n"
            "\t}\n"
            "}\n");
}

TEST(NftableText, VariantsOfTheTable) {
  TablePlan s = router();
  // VEXO_ROUTES_SNAT=0: no masquerade (the LAN routes the overlay back itself).
  s.snat = false;
  s.iface = "vexo-relay";
  // Both the missing masquerade and the new interface name are checked in one text.
  const std::string plain = tableText(s, {});
  EXPECT_THAT(plain, Not(HasSubstr("masquerade")));
  EXPECT_THAT(plain, HasSubstr("oifname \"vexo-relay\" ip saddr != @carried"));
  // Empty sets are declared without elements.
  EXPECT_THAT(plain, HasSubstr("\tset sources {\n\t\ttype ipv4_addr; flags interval;\n\t}\n"));
  // An instance's table is named after it.
  s.table = tableName("site-b");
  EXPECT_THAT(tableText(s, {}), HasSubstr("table inet vexo-site-b\ndelete table inet vexo-site-b\ntable inet vexo-site-b {\n"));
  // A name nft cannot be given: no table.
  s.iface = "w\"g";
  // The name goes between quotes in the rules, so a quote inside it would end the string early.
  // The whole text is then empty, not just the rules that use the name.
  EXPECT_EQ(tableText(s, {}), "");
  s.iface = "";
  EXPECT_EQ(tableText(s, {}), "");
  EXPECT_EQ(tableName(""), "vexo");
}

TEST(NftableText, PolicyRulesInTheirChains) {
  Policy policy;
  std::string error;
  ASSERT_TRUE(parsePolicy(R"({"inbound": [
      {"from": ["group:web", "node:n7", "100.64.1.7", "100.64.1.0/26"], "to": ["self", "198.51.100.10", "198.51.100.0/25"],
       "proto": "tcp", "ports": ["8000-8100", "22", "8050"]},
      {"from": ["any"], "proto": "icmp"},
      {"from": ["group:web"], "to": ["203.0.113.0/24"], "proto": "udp"}]})",
                          router().carried, policy, error))
      << error;
  // The plan only points at the policy, so the policy has to outlive the calls to tableText.
  TablePlan s = router();
  s.policy = &policy;
  TableSets sets;
  // The lists are matched to the policy's named sources by position, in order of first appearance:
  // group:web is term 0 and node:n7 is term 1. The third rule names group:web again and reuses
  // term_0.
  sets.terms = {{P("100.64.1.9/32")}, {}};
  const std::string t = tableText(s, sets);
  EXPECT_THAT(t, HasSubstr("\tset term_0 {\n\t\ttype ipv4_addr; flags interval;\n\t\telements = { 100.64.1.9 }\n\t}\n"
                           "\tset term_1 {\n\t\ttype ipv4_addr; flags interval;\n\t}\n"));
  // The jump is the input chain's last rule, so a packet with a bad source is dropped before the
  // policy sees it.
  EXPECT_THAT(t, HasSubstr("\t\tiifname \"wg0\" jump inbound_self\n\t}\n"));
  // The jump must stand before the general accept, which would otherwise let everything through
  // without asking the policy. It comes after the segment size rules, so those still apply to
  // connections the policy accepts.
  EXPECT_THAT(t, HasSubstr("\t\toifname \"wg0\" tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n"
                           "\t\tiifname \"wg0\" jump inbound_forward\n\t\tiifname \"wg0\" accept\n"));
  EXPECT_THAT(t, HasSubstr("\tchain inbound_self {\n"
                           "\t\tct state established,related accept\n"
                           "\t\tip saddr @sources icmp type { echo-request, echo-reply } @th,64,64 0x7665786f6563686f counter accept\n"
                           "\t\tip saddr { 100.64.1.0/26 } tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tip saddr @term_0 tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tip saddr @term_1 tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tmeta l4proto icmp accept\n"
                           "\t\tcounter name \"no_rule\" drop\n"
                           "\t}\n"));
  EXPECT_THAT(t, HasSubstr("\tchain inbound_forward {\n"
                           "\t\tct state established,related accept\n"
                           "\t\tip daddr { 198.51.100.0/25 } ip saddr { 100.64.1.0/26 } tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tip daddr { 198.51.100.0/25 } ip saddr @term_0 tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tip daddr { 198.51.100.0/25 } ip saddr @term_1 tcp dport { 22, 8000-8100 } accept\n"
                           "\t\tip daddr { 203.0.113.0/24 } ip saddr @term_0 meta l4proto udp accept\n"
                           "\t\tcounter name \"no_rule\" drop\n"
                           "\t}\n"));
  // A policy on a node that carries nothing: it still forwards nothing from the overlay.
  Policy empty;
  s.policy = &empty;
  // With the carried set empty, "not in the set" is true of every destination, so the ordinary
  // rule drops all forwarding from the overlay. There is nothing to masquerade for either, so the
  // chain for it is left out.
  s.carried.clear();
  const std::string bare = tableText(s, {});
  EXPECT_THAT(bare, HasSubstr("iifname \"wg0\" ip daddr != @carried counter name \"not_carried\" drop\n"));
  EXPECT_THAT(bare, Not(HasSubstr("postrouting")));
}

TEST(NftableSets, UpdatesChangeElementsOnly) {
  struct Case {
    const char* name;
    TableSets before, after;
    std::string want;
  } cases[] = {
      {"nothing changed", {{P("100.64.1.0/24")}, {{P("100.64.1.9/32")}}}, {{P("100.64.1.0/24")}, {{P("100.64.1.9/32")}}}, ""},
      {"a prefix added and one withdrawn",
       {{P("100.64.1.0/24"), P("192.0.2.0/25")}, {}},
       {{P("100.64.1.0/24"), P("203.0.113.0/24")}, {}},
       "delete element inet vexo sources { 192.0.2.0/25 }\nadd element inet vexo sources { 203.0.113.0/24 }\n"},
      {"a term's peer gone, another's address in",
       {{P("100.64.1.0/24")}, {{P("100.64.1.9/32")}, {P("100.64.1.3/32")}}},
       {{P("100.64.1.0/24")}, {{}, {P("100.64.1.3/32"), P("100.64.1.4/32")}}},
       "delete element inet vexo term_0 { 100.64.1.9 }\nadd element inet vexo term_1 { 100.64.1.4 }\n"},
      {"a prefix widened over the one it replaces: the set filled anew",
       {{P("100.64.1.0/24"), P("192.0.2.0/25")}, {}},
       {{P("100.64.1.0/24"), P("192.0.2.0/24")}, {}},
       "flush set inet vexo sources\nadd element inet vexo sources { 100.64.1.0/24, 192.0.2.0/24 }\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(setsUpdateText("vexo", c.before, c.after), c.want) << c.name;
}

TEST(NftableSets, SourcesAreDisjoint) {
  EXPECT_EQ(sourcePrefixes(P("100.64.1.0/24"), {P("100.64.1.128/25"), P("192.0.2.0/24"), P("192.0.2.7/32")}),
            (std::vector<Prefix>{P("100.64.1.0/24"), P("192.0.2.0/24")}));
  // No overlay network and no accepted prefixes is valid input and gives an empty list.
  EXPECT_EQ(sourcePrefixes(std::nullopt, {}), std::vector<Prefix>{});
}

TEST(NftableCounters, PacketsByReasonFromTheListing) {
  const std::string listing =
      "table inet vexo {\n"
      "\tcounter not_carried {\n\t\tpackets 12 bytes 1008\n\t}\n\n"
      "\tcounter other {\n\t\tpackets 99 bytes 1\n\t}\n\n"
      "\tcounter no_rule {\n\t\tpackets 18446744073709551615 bytes 0\n\t}\n"
      "}\n";
  // The slots are not_carried, bad_source and no_rule, whatever the listing holds. bad_source is
  // missing from it and reads 0, the unknown counter is skipped, and the last value is the largest
  // a uint64_t can hold, so parsing must not go through a signed type.
  EXPECT_EQ(parseDropCounters(listing), (std::array<uint64_t, 3>{12, 0, 18446744073709551615u}));
  EXPECT_EQ(parseDropCounters(""), (std::array<uint64_t, 3>{}));
}

}  // namespace
}  // namespace vexo
