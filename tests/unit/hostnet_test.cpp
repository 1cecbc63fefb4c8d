// The host's side of carrying prefixes: the nftables table as loaded, and
// spotting another table whose forward hook drops what ours accepts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "net/hostnet.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HostnetRuleset, ReplacesTheTableAndCoversBothDirections) {
  const std::vector<Prefix> carried{*parsePrefix("198.51.100.0/25"), *parsePrefix("203.0.113.0/24")};
  EXPECT_EQ(vexoRuleset("wg0", carried, true),
            "table inet vexo\n"
            "delete table inet vexo\n"
            "table inet vexo {\n"
            "\tchain forward {\n"
            "\t\ttype filter hook forward priority filter; policy accept;\n"
            "\t\tiifname \"wg0\" tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n"
            "\t\toifname \"wg0\" tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n"
            "\t\tiifname \"wg0\" ip daddr { 198.51.100.0/25, 203.0.113.0/24 } accept\n"
            "\t\toifname \"wg0\" ip saddr { 198.51.100.0/25, 203.0.113.0/24 } accept\n"
            "\t}\n"
            "\tchain postrouting {\n"
            "\t\ttype nat hook postrouting priority srcnat; policy accept;\n"
            "\t\tiifname \"wg0\" ip daddr { 198.51.100.0/25, 203.0.113.0/24 } masquerade\n"
            "\t}\n"
            "}\n");
  // VEXO_ROUTES_SNAT=0: no masquerade (the LAN routes the overlay back itself).
  const std::string plain = vexoRuleset("vexo-relay", carried, false);
  EXPECT_EQ(plain.find("masquerade"), std::string::npos);
  EXPECT_NE(plain.find("oifname \"vexo-relay\" ip saddr"), std::string::npos);
  // Nothing to carry, or a name nft cannot be given: no table.
  EXPECT_EQ(vexoRuleset("wg0", {}, true), "");
  EXPECT_EQ(vexoRuleset("w\"g", carried, true), "");
  EXPECT_EQ(vexoRuleset("", carried, true), "");
}

TEST(HostnetDroppers, OnlyForwardBaseChainsWithPolicyDropInOtherTables) {
  const std::string listing =
      "table inet vexo {\n"
      "\tchain forward {\n"
      "\t\ttype filter hook forward priority filter; policy drop;\n"
      "\t}\n"
      "}\n"
      "table ip filter {\n"
      "\tchain INPUT {\n"
      "\t\ttype filter hook input priority filter; policy drop;\n"
      "\t}\n"
      "\tchain FORWARD {\n"
      "\t\ttype filter hook forward priority filter; policy drop;\n"
      "\t}\n"
      "\tchain DOCKER {\n"
      "\t}\n"
      "}\n"
      "table inet firewalld {\n"
      "\tchain filter_FORWARD {\n"
      "\t\ttype filter hook forward priority filter + 10; policy accept;\n"
      "\t}\n"
      "}\n"
      "table inet host {\n"
      "\tchain fwd {\n"
      "\t\ttype filter hook forward priority -5; policy drop;\n"
      "\t}\n"
      "\tchain fwd2 {\n"
      "\t\ttype filter hook forward priority 5; policy drop;\n"
      "\t}\n"
      "}\n";
  EXPECT_THAT(forwardDroppers(listing), ElementsAre("ip filter", "inet host"));
  EXPECT_THAT(forwardDroppers(""), IsEmpty());
}

}  // namespace
}  // namespace vexo
