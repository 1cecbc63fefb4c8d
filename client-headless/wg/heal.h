#pragma once
// The interface as the client built it, against what a reading shows, and the
// smallest repairs that bring it back.
//
// Drift is a change away from a state once seen right. Each part of the
// interface (the link, its being up, its address, MTU, listen port and key,
// each wanted peer) counts as drifted only after a reading has shown it as
// wanted; until then nothing of it is repaired. So:
// - a change the client makes itself (the path watch's switches and probes, a
//   refresh) changes what is wanted, and the part is confirmed anew by the
//   next reading before it can drift again: an own change never reads as
//   drift;
// - tools that answer readings in their own way (a stand-in `wg` or `ip`)
//   never showed the part as wanted, so nothing is ever repaired there;
// - a peer the client does not want (one added by hand, or a relayed peer it
//   took off), a route or an nftables table not its own, is never looked at.
// A wanted endpoint is WireGuard's to change: it follows the peer to the
// address its packets come from. A reading that shows another endpoint while
// the peer was heard since the last is such a move, and the endpoint is then
// left to WireGuard until it shows the wanted one again.
//
// This unit only decides: no I/O (healer.cpp reads and repairs). Not
// thread-safe by itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

/// One peer as the client wants it on the interface.
struct WantedPeerState {
  std::string key;
  std::vector<std::string> allowedIPs;  ///< "a.b.c.d/n", in any order; empty for a probe
  std::string endpoint;                 ///< "" when none is compared (none set, or a name)
  int keepalive = 5;
  bool operator==(const WantedPeerState&) const = default;
};

struct WantedInterface {
  int listenPort = 51820;
  std::string address;  ///< "a.b.c.d/24"
  std::optional<int> mtu;
  std::vector<WantedPeerState> peers;
  /// The routes into the interface the client made ("a.b.c.d/n"), and
  /// whether its own nftables table is loaded.
  std::vector<std::string> routes;
  bool table = false;
};

/// One peer as a reading shows it; the texts point into the reading (read
/// at every check, with thousands of peers: nothing of it is copied).
struct ReadPeer {
  std::string_view key;
  std::string_view allowedIPs;  ///< joined by commas; "" or "(none)" for none
  std::string_view endpoint;    ///< "" or "(none)" when none
  int keepalive = 0;            ///< 0: off
  uint64_t rx = 0;
};

/// What one look at the interface found; an unset part was not read.
struct InterfaceReading {
  bool linkExists = false;
  std::optional<bool> up;
  std::optional<std::vector<std::string>> addresses;  ///< IPv4 "a.b.c.d/n"
  std::optional<int> mtu;
  std::optional<int> listenPort;
  std::optional<bool> keyMatches;
  std::optional<std::vector<ReadPeer>> peers;
  std::optional<std::vector<std::string>> routes;  ///< into the interface, main table
  std::optional<bool> table;
};

struct Repair {
  enum Kind { Rebuild, LinkUp, Address, Mtu, ListenPort, PrivateKey, Peer, AllowedIPs, Endpoint, Keepalive, Route, Table };
  Kind kind = Rebuild;
  std::string key;  ///< the peer's, for the peer kinds; the prefix, for a route
  bool operator==(const Repair&) const = default;
};

/// The kind's name in lines, the status and the metrics: "interface", "link",
/// "address", "mtu", "listen_port", "private_key", "peer", "allowed_ips",
/// "endpoint", "keepalive", "route", "nftables".
const char* repairKindName(Repair::Kind k);

/// How many repairs of one kind were made, and when the last.
struct RepairCount {
  std::string kind;
  uint64_t count = 0;
  int64_t last = 0;  ///< Unix seconds
  bool operator==(const RepairCount&) const = default;
};

class DriftCheck {
 public:
  /// The interface was (re)built: nothing of it is confirmed yet, but for
  /// the link itself when `linkMade` (a rebuild made it, so its loss before
  /// the next reading is drift too).
  void built(bool linkMade = false);
  /// A rebuild failed: the next compare asks for another, whatever it reads.
  void rebuildFailed() { rebuildOwed_ = true; }
  /// The client moves the interface to another address: seen anew before it
  /// can drift.
  void addressChanged() { address_ = false; }

  /// The repairs the reading calls for, smallest first: a missing link asks
  /// for a rebuild alone; otherwise one repair per part, a peer's being the
  /// first of what differs (missing, allowed IPs, endpoint, keep-alive), as
  /// one command sets them all, and no route's beside a link or address
  /// repair (whose caller routes them all again). Parts seen as wanted become
  /// confirmed.
  std::vector<Repair> compare(const WantedInterface& want, const InterfaceReading& read);

 private:
  struct PeerMark {
    WantedPeerState wanted;  // as last compared: a change is the client's own
    bool confirmed = false, endpointConfirmed = false;
    std::optional<uint64_t> rx;
  };
  bool link_ = false, up_ = false, address_ = false, mtu_ = false, port_ = false, key_ = false;
  bool rebuildOwed_ = false, table_ = false;
  std::map<std::string, PeerMark> peers_;
  std::map<std::string, bool> routes_;  // wanted route -> confirmed
};

}  // namespace vexo
