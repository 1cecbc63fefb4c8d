// The wanted interface against a run of readings: which repairs each reading
// calls for, and what is never taken for drift (the client's own changes,
// parts never seen right, peers it does not want, WireGuard following a peer).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "wg/heal.h"

namespace vexo {
namespace {

// The hub and A are the peers the client wants from the start. B is one it adds later, and kHand
// belongs to a peer somebody else put on the interface.
const std::string kHub = "Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=";
const std::string kA = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
const std::string kB = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";
const std::string kHand = "IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=";

WantedInterface wanted() {
  WantedInterface w;
  w.listenPort = 51820;
  w.address = "100.64.1.2/24";
  w.mtu = 1380;
  // The hub's empty endpoint means that none is wanted, so wherever it is seen is accepted. A has
  // two allowed networks, the second of which is also the one wanted route.
  w.peers = {{kHub, {"0.0.0.0/0"}, "", 5}, {kA, {"100.64.1.3/32", "192.0.2.128/25"}, "198.51.100.2:51820", 5}};
  w.routes = {"192.0.2.128/25"};
  w.table = true;
  return w;
}

// A reading that shows the interface exactly as wanted.
InterfaceReading good() {
  InterfaceReading r;
  r.linkExists = true;
  r.up = true;
  r.addresses = std::vector<std::string>{"100.64.1.2/24"};
  r.mtu = 1380;
  r.listenPort = 51820;
  r.keyMatches = true;
  // A's allowed IPs are in the opposite order to wanted(), so they have to be compared as a set.
  // The last number is the count of received bytes, which later tells a peer that moved from an
  // endpoint changed by hand.
  r.peers = std::vector<ReadPeer>{{kHub, "0.0.0.0/0", "192.0.2.1:10005", 5, 100},
                                  {kA, "192.0.2.128/25,100.64.1.3/32", "198.51.100.2:51820", 5, 200}};
  // The first route is not among the wanted ones; an extra route is no drift.
  r.routes = std::vector<std::string>{"100.64.1.0/24", "192.0.2.128/25"};
  r.table = true;
  return r;
}

// The reference points into the vector inside r, so it must not be kept across an insertion or
// removal. An unknown key throws, so a mistake in a case cannot pass unnoticed.
ReadPeer& peer(InterfaceReading& r, const std::string& key) {
  for (ReadPeer& p : *r.peers)
    if (p.key == key) return p;
  throw std::logic_error("no such peer");
}

// Every interface-wide part otherwise than wanted.
void unlikeWanted(InterfaceReading& r) {
  r.up = false;
  r.addresses->clear();
  r.mtu = 1420;
  r.listenPort = 0;
  r.keyMatches = false;
  r.routes->clear();
  r.table = false;
}

using Change = std::function<void(WantedInterface&, InterfaceReading&)>;

struct Case {
  const char* name;
  // Both changes start from a fresh wanted() and good(). The second therefore does not inherit
  // from the first, and a case that needs an altered wish at both readings has to make it twice.
  Change first;   // the first reading (after the interface was built)
  Change second;  // the reading after it
  std::vector<Repair> want;  // at the second
};

void none(WantedInterface&, InterfaceReading&) {}

TEST(DriftCheck, RepairsOnlyWhatDriftedFromAStateSeenRight) {
  // The rule behind the table: a part is repaired when an earlier reading showed it as wanted, the
  // wish has not changed since, and the reading now differs. Extra addresses, routes or peers on
  // the interface do not count.
  const std::vector<Case> cases = {
      {"nothing changed", none, none, {}},
      {"link deleted: a rebuild alone", none,
       [](WantedInterface&, InterfaceReading& r) {
         // Clearing the reading leaves the other parts unread, as they would be for a link that is
         // gone, and no repair but the rebuild may be asked for.
         r = {};
         r.linkExists = false;
       },
       {{Repair::Rebuild, ""}}},
      {"link set down", none, [](WantedInterface&, InterfaceReading& r) { r.up = false; }, {{Repair::LinkUp, ""}}},
      {"address flushed", none, [](WantedInterface&, InterfaceReading& r) { r.addresses->clear(); },
       {{Repair::Address, ""}}},
      {"another address beside ours is no drift", none,
       [](WantedInterface&, InterfaceReading& r) { r.addresses->push_back("203.0.113.9/32"); }, {}},
      {"mtu changed", none, [](WantedInterface&, InterfaceReading& r) { r.mtu = 1420; }, {{Repair::Mtu, ""}}},
      {"mtu not set by us: not compared", [](WantedInterface& w, InterfaceReading&) { w.mtu.reset(); },
       [](WantedInterface& w, InterfaceReading& r) {
         // Repeated because the second reading starts from a fresh wanted(), which has an MTU
         // again.
         w.mtu.reset();
         r.mtu = 1420;
       },
       {}},
      {"listen port changed", none, [](WantedInterface&, InterfaceReading& r) { r.listenPort = 51999; },
       {{Repair::ListenPort, ""}}},
      {"private key changed", none, [](WantedInterface&, InterfaceReading& r) { r.keyMatches = false; },
       {{Repair::PrivateKey, ""}}},
      {"peer removed", none, [](WantedInterface&, InterfaceReading& r) { r.peers->erase(r.peers->begin() + 1); },
       {{Repair::Peer, kA}}},
      {"hub peer removed", none, [](WantedInterface&, InterfaceReading& r) { r.peers->erase(r.peers->begin()); },
       {{Repair::Peer, kHub}}},
      {"allowed IP changed", none,
       [](WantedInterface&, InterfaceReading& r) { peer(r, kA).allowedIPs = "100.64.1.3/32"; },
       {{Repair::AllowedIPs, kA}}},
      {"keep-alive changed", none, [](WantedInterface&, InterfaceReading& r) { peer(r, kA).keepalive = 0; },
       {{Repair::Keepalive, kA}}},
      {"endpoint changed while the peer was silent", none,
       [](WantedInterface&, InterfaceReading& r) { peer(r, kA).endpoint = "203.0.113.7:4444"; },
       {{Repair::Endpoint, kA}}},
      {"endpoint moved with the peer's own packets: WireGuard's to keep", none,
       [](WantedInterface&, InterfaceReading& r) {
         peer(r, kA).endpoint = "203.0.113.7:4444";
         // The received bytes grow from 200 to 232, so packets from A arrived in between and
         // WireGuard moved the endpoint by itself. Setting it back would cut off the peer's new
         // address.
         peer(r, kA).rx += 32;
       },
       {}},
      {"no endpoint wanted: any is fine", none,
       [](WantedInterface&, InterfaceReading& r) { peer(r, kHub).endpoint = "203.0.113.7:10005"; }, {}},
      {"several parts at once, one repair each", none,
       [](WantedInterface&, InterfaceReading& r) {
         r.up = false;
         r.listenPort = 1;
         peer(r, kA).allowedIPs = "(none)";
         // Allowed IPs and keep-alive of A are both wrong, yet one repair is expected for the
         // peer: the allowed IPs stand for it, and a second entry would only repeat the work.
         peer(r, kA).keepalive = 0;
       },
       {{Repair::LinkUp, ""}, {Repair::ListenPort, ""}, {Repair::AllowedIPs, kA}}},
      {"route deleted", none, [](WantedInterface&, InterfaceReading& r) { r.routes->pop_back(); },
       {{Repair::Route, "192.0.2.128/25"}}},
      {"link set down, its routes gone with it: the link's repair brings them", none,
       [](WantedInterface&, InterfaceReading& r) {
         r.up = false;
         // The kernel drops a link's routes when the link goes down, so a missing route is not
         // counted on its own while the link is down.
         r.routes->pop_back();
       },
       {{Repair::LinkUp, ""}}},
      {"the client withdrew a route itself", none,
       [](WantedInterface& w, InterfaceReading& r) {
         // Taken out of the wish as well as the reading, which is what sets this case apart from
         // the deleted route above.
         w.routes.clear();
         r.routes->pop_back();
       },
       {}},
      {"a route the client adds is seen before it can drift", none,
       [](WantedInterface& w, InterfaceReading&) { w.routes.push_back("203.0.113.0/28"); }, {}},
      {"its nftables table deleted", none, [](WantedInterface&, InterfaceReading& r) { r.table = false; },
       {{Repair::Table, ""}}},
      {"no table of its own: none looked for", [](WantedInterface& w, InterfaceReading&) { w.table = false; },
       [](WantedInterface& w, InterfaceReading& r) {
         w.table = false;
         r.table = false;
       },
       {}},
      {"a peer added by hand is left alone", none,
       [](WantedInterface&, InterfaceReading& r) { r.peers->push_back({kHand, "198.51.100.77/32", "(none)", 0, 0}); },
       {}},
      {"the client took a peer off (relay): not wanted, not missing", none,
       [](WantedInterface& w, InterfaceReading& r) {
         // A is the last entry in both lists, so both calls take off the same peer.
         w.peers.pop_back();
         r.peers->pop_back();
       },
       {}},
      {"a relayed peer put back by hand is left alone", [](WantedInterface& w, InterfaceReading&) { w.peers.pop_back(); },
       [](WantedInterface& w, InterfaceReading&) { w.peers.pop_back(); }, {}},
      {"the client made a peer a probe: seen anew first, even unlike it", none,
       [](WantedInterface& w, InterfaceReading&) { w.peers[1].allowedIPs.clear(); }, {}},
      {"the client added a peer the reading does not show yet", none,
       [](WantedInterface& w, InterfaceReading&) { w.peers.push_back({kB, {"100.64.1.4/32"}, "", 5}); }, {}},
      {"parts never seen right are never repaired",
       [](WantedInterface&, InterfaceReading& r) {
         unlikeWanted(r);
         peer(r, kA).allowedIPs = "100.64.1.3/32";
       },
       [](WantedInterface&, InterfaceReading& r) {
         unlikeWanted(r);
         // A was already unlike its wish at the first reading, so its absence now is no drift
         // either.
         r.peers->pop_back();  // A, never seen as wanted
       },
       {}},
      {"a link never seen is never rebuilt",
       [](WantedInterface&, InterfaceReading& r) {
         r = {};
         r.linkExists = false;
       },
       [](WantedInterface&, InterfaceReading& r) {
         r = {};
         r.linkExists = false;
       },
       {}},
      {"parts not read change nothing", none,
       [](WantedInterface&, InterfaceReading& r) {
         // An unset part means it could not be read, which differs from an empty one: no peers in
         // a list that was read are missing peers, an unset list says nothing.
         r.up.reset();
         r.addresses.reset();
         r.mtu.reset();
         r.listenPort.reset();
         r.keyMatches.reset();
         r.peers.reset();
         r.routes.reset();
         r.table.reset();
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The check keeps what it has seen right from one reading to the next, so each case needs its
    // own.
    DriftCheck check;
    check.built();
    WantedInterface w = wanted();
    InterfaceReading r = good();
    c.first(w, r);
    // The first reading after a build must not call for repairs, whatever it shows; it only
    // records which parts are right.
    EXPECT_EQ(check.compare(w, r), std::vector<Repair>{});
    w = wanted();
    r = good();
    c.second(w, r);
    // Repairs are compared in order too: link first, then interface settings, then peers.
    EXPECT_EQ(check.compare(w, r), c.want);
  }
}

TEST(DriftCheck, AChangedPartIsConfirmedAnewBeforeItCanDrift) {
  DriftCheck check;
  check.built();
  WantedInterface w = wanted();
  InterfaceReading r = good();
  ASSERT_TRUE(check.compare(w, r).empty());
  // The client makes A a probe; the reading then shows it as one, and only a
  // change away from that is drift.
  w.peers[1].allowedIPs.clear();
  // An empty text matches an empty list of allowed IPs, so this reading confirms the new wish.
  peer(r, kA).allowedIPs = "";
  EXPECT_TRUE(check.compare(w, r).empty());
  // This value is one of A's two networks from before, but the wish is now an empty list that has
  // been confirmed, so it counts as drift.
  peer(r, kA).allowedIPs = "100.64.1.3/32";
  EXPECT_EQ(check.compare(w, r), (std::vector<Repair>{{Repair::AllowedIPs, kA}}));
}

TEST(DriftCheck, RebuildIsAskedUntilOneSucceeds) {
  DriftCheck check;
  check.built();
  InterfaceReading r = good();
  ASSERT_TRUE(check.compare(wanted(), r).empty());
  r = {};
  // The link was seen in the reading before, so its absence now is a loss and not a link that
  // never came up.
  EXPECT_EQ(check.compare(wanted(), r), (std::vector<Repair>{{Repair::Rebuild, ""}}));
  // The rebuild failed half way, leaving a link: asked for again.
  check.rebuildFailed();
  r = good();
  // The reading is right in every part, yet the rebuild is still asked for: after a failure, a
  // link that merely exists is no proof of a finished build.
  EXPECT_EQ(check.compare(wanted(), r), (std::vector<Repair>{{Repair::Rebuild, ""}}));
  // Rebuilt: a fresh start, but for the link it made, whose loss before the
  // next reading is drift too.
  check.built(true);
  r = {};
  // No reading lies between built(true) and this one. After a plain built() the same empty reading
  // would ask for nothing, as the case of the link never seen shows.
  EXPECT_EQ(check.compare(wanted(), r), (std::vector<Repair>{{Repair::Rebuild, ""}}));
}

TEST(DriftCheck, WireGuardFollowingAPeerStopsEndpointRepairsUntilSeenRightAgain) {
  DriftCheck check;
  check.built();
  WantedInterface w = wanted();
  InterfaceReading r = good();
  ASSERT_TRUE(check.compare(w, r).empty());
  peer(r, kA).endpoint = "203.0.113.7:4444";
  // The new address comes together with received bytes, 200 to 232, so it is credited to the peer.
  peer(r, kA).rx += 32;
  EXPECT_TRUE(check.compare(w, r).empty());
  // Silent afterwards, at the address it moved to: still WireGuard's.
  EXPECT_TRUE(check.compare(w, r).empty());
  // Back at the wanted address, the endpoint counts as seen right once more, and from here on a
  // change can be drift again.
  peer(r, kA).endpoint = "198.51.100.2:51820";
  EXPECT_TRUE(check.compare(w, r).empty());
  // rx stays at 232, so no packet from A explains this move, and the repair is called for.
  peer(r, kA).endpoint = "203.0.113.8:1";
  EXPECT_EQ(check.compare(w, r), (std::vector<Repair>{{Repair::Endpoint, kA}}));
}

}  // namespace
}  // namespace vexo
