// The table of installed peers: exact texts whatever their length, byte order
// of keys (as the removals run), replacement in place.
#include "peertable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexo {
namespace {

// Keys whose first characters sort differently in byte order and in base64's
// own alphabet ('+' and '/' before the digits, the digits before the letters).
const std::string kKeyPlus = "+" + std::string(42, 'A') + "=";
const std::string kKeyDigit = "0" + std::string(42, 'A') + "=";
const std::string kKeyUpper = "B" + std::string(42, 'A') + "=";
const std::string kKeyLower = "b" + std::string(42, 'A') + "=";

TEST(PeerTable, KeepsEveryPeerExactlyAndInByteOrder) {
  const std::string longName = "relay-" + std::string(60, 'x') + ".example.net:51820";
  const std::vector<WantedPeer> peers = {
      {kKeyLower, "100.64.1.3", "198.51.100.3:51820"},                  // inline
      {kKeyUpper, "255.255.255.255", "255.255.255.255:65535"},         // the longest inline texts
      {kKeyDigit, "100.64.1.5", "[2001:db8::1234:5678:9abc]:51820"},  // past inline: kept aside
      {kKeyPlus, "100.64.1.6", ""},                                      // no endpoint
  };
  PeerTable t;
  for (const WantedPeer& p : peers) EXPECT_TRUE(t.set(p)) << p.key;
  EXPECT_EQ(t.size(), 4u);
  for (const WantedPeer& p : peers) {
    EXPECT_TRUE(t.contains(p.key));
    EXPECT_TRUE(t.holds(p)) << p.key;
    EXPECT_EQ(t.get(p.key), p);
    for (WantedPeer other : {WantedPeer{p.key, p.ip, p.endpoint + "0"}, WantedPeer{p.key, "100.64.9.9", p.endpoint},
                             WantedPeer{p.key, p.ip, p.endpoint.empty() ? "198.51.100.3:1" : ""}}) {
      EXPECT_FALSE(t.holds(other)) << other.ip << " " << other.endpoint;
    }
  }
  EXPECT_THAT(t.keys(), ::testing::ElementsAre(kKeyPlus, kKeyDigit, kKeyUpper, kKeyLower));

  // Replaced in place: a long endpoint for a short one and back.
  const WantedPeer named{kKeyLower, "100.64.1.3", longName};
  ASSERT_TRUE(t.set(named));
  EXPECT_TRUE(t.holds(named));
  EXPECT_FALSE(t.holds(peers[0]));
  ASSERT_TRUE(t.set(peers[0]));
  EXPECT_EQ(t.get(kKeyLower), peers[0]);
  EXPECT_EQ(t.size(), 4u);

  t.erase(kKeyDigit);
  t.erase(kKeyDigit);  // gone already: nothing happens
  EXPECT_FALSE(t.contains(kKeyDigit));
  EXPECT_FALSE(t.holds(peers[2]));
  EXPECT_EQ(t.get(kKeyDigit), std::nullopt);
  EXPECT_THAT(t.keys(), ::testing::ElementsAre(kKeyPlus, kKeyUpper, kKeyLower));
}

// What checkEntry never lets through is refused, not cut to fit.
TEST(PeerTable, RefusesWhatDoesNotFit) {
  PeerTable t;
  EXPECT_FALSE(t.set({kKeyUpper.substr(1), "100.64.1.3", ""}));
  EXPECT_FALSE(t.set({kKeyUpper + "A", "100.64.1.3", ""}));
  EXPECT_FALSE(t.set({kKeyUpper, "1000.1000.1000.1", ""}));
  EXPECT_EQ(t.size(), 0u);
}

}  // namespace
}  // namespace vexo
