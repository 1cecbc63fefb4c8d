// The host's side of carrying prefixes: spotting another table whose forward
// hook drops what ours accepts (the table's text: nftable_test.cpp).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "net/hostnet.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The listing mixes one table of ours with three others. Our own "inet vexo" is left out although
// its forward chain drops. In "ip filter" the INPUT chain hangs on another hook and DOCKER has no
// hook line, so FORWARD alone makes the table count. "inet firewalld" accepts by policy. "inet
// host" has two dropping chains but is named once, and the names come back in listing order.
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
  // An empty listing is valid input and yields no droppers.
  EXPECT_THAT(forwardDroppers(""), IsEmpty());
}

}  // namespace
}  // namespace vexo
