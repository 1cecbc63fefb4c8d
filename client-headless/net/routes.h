#pragma once
// Site to site: which IPv4 prefixes this node may carry, which of the prefixes
// other nodes carry it installs or refuses (and why), and which router a
// prefix goes to when several carry it.
//
// WireGuard lets one peer only hold an address range in its allowed IPs, and
// routes a packet by them: the router chosen for a prefix gets it beside its
// /32 while its path is direct. A relayed router is off the interface (or a
// probe without allowed IPs), so its prefixes fall to the hub's 0.0.0.0/0,
// which the coordinator has told about them.
//
// This unit only decides: no I/O. It is fed the peer list and the facts of the
// host, says which prefixes each peer holds, and is told how the interface
// changed (siteroutes.cpp runs the commands). Not thread-safe by itself.
#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vexo {

/// An IPv4 prefix; `net` in host byte order.
struct Prefix {
  uint32_t net = 0;
  uint8_t len = 0;
  auto operator<=>(const Prefix&) const = default;
};

/// A dotted quad of four decimal numbers 0..255, no leading zeros, nothing else.
std::optional<uint32_t> parseIPv4Strict(std::string_view text);
/// ADDRESS/LEN, LEN 0..32 without leading zeros. Host bits may be set (see
/// hasHostBits): a prefix with them is a prefix written wrong, not no prefix.
std::optional<Prefix> parsePrefix(std::string_view text);
std::string prefixText(Prefix p);
std::string ipv4Text(uint32_t addr);
uint32_t prefixMask(uint8_t len);
bool hasHostBits(Prefix p);
bool prefixContains(Prefix p, uint32_t addr);
bool prefixesOverlap(Prefix a, Prefix b);

/// What a prefix must keep clear of on this host.
struct HostFacts {
  std::optional<Prefix> overlay;        ///< the overlay's /24
  std::vector<uint32_t> hubAddresses;   ///< the hub's endpoint and the coordinator
  std::vector<uint32_t> localAddresses; ///< this host's own addresses
  std::vector<Prefix> connected;        ///< networks directly connected here
  std::vector<Prefix> advertised;       ///< the prefixes this node carries itself
  std::vector<uint32_t> peerEndpoints;  ///< the peers' endpoint addresses
  std::string hubKey;                   ///< the hub's public key: its entry carries no prefix
};

/// The prefixes of VEXO_ADVERTISE_ROUTES: comma-separated, blanks around each
/// allowed, empty for none. On the first bad one, nullopt and `error` says
/// which and why.
std::optional<std::vector<Prefix>> parseAdvertised(std::string_view setting, const HostFacts& facts,
                                                   std::string& error);

/// Why one element of a peer's `routes` is refused; "" when it is fine.
std::string refuseReceived(const Json& element, const HostFacts& facts, Prefix& out);

inline constexpr size_t kMaxRoutesPerPeer = 256;
inline constexpr size_t kMaxRoutesInAll = 4096;

struct RefusedRoute {
  std::string prefix;  ///< the element as given (its text, or its JSON form)
  std::string reason;
  bool operator==(const RefusedRoute&) const = default;
};

struct PeerRouteCheck {
  std::vector<Prefix> accepted;  ///< in list order, each once
  std::vector<RefusedRoute> refused;
};

/// Checks one peer's `routes` (nullptr or not a list: none). `budget` is what
/// is left of the prefixes of all peers, and shrinks by what is accepted.
PeerRouteCheck checkPeerRoutes(const Json* routes, const HostFacts& facts, size_t& budget);

/// One of the peers that carry a prefix.
struct RouterCandidate {
  std::string_view key, nodeId;  // the caller's strings, which outlive the choice
  bool direct = false;
};
/// Which candidate carries the prefix: a direct one before any other, then the
/// lowest node id (then key). nullopt when none is direct: the hub carries it.
std::optional<size_t> chooseRouter(const std::vector<RouterCandidate>& candidates);

/// The accepted prefixes of every peer, which router holds each, and what the
/// interface holds as far as this node set it.
class RouteBook {
 public:
  /// One valid peer of a list.
  struct Listed {
    std::string key, nodeId, ip;
    const Json* routes = nullptr;
  };
  /// What an update changed.
  struct Update {
    /// Refusals not reported before: peer address, refused prefix, reason.
    std::vector<std::pair<std::string, RefusedRoute>> newRefusals;
    /// Prefixes that now have a router or no longer have one.
    std::vector<Prefix> routesAdded, routesRemoved;
  };

  /// Takes a whole list anew (the start-up's or a refresh's). A peer new to
  /// the book counts as direct (it is installed with its /32).
  Update update(const std::vector<Listed>& peers, const HostFacts& facts);

  /// The path watch's word on a peer: holds its /32 (direct) or not.
  void setDirect(const std::string& key, bool direct);

  /// The prefixes `key` holds once it is direct, in order, as allowed-IPs texts.
  std::vector<std::string> prefixesIfDirect(const std::string& key) const;

  /// Peers whose allowed IPs on the interface differ from what they should
  /// hold, with what they should hold; only direct peers.
  struct Pending {
    std::string key, ip;
    std::vector<std::string> prefixes;
    bool operator==(const Pending&) const = default;
  };
  std::vector<Pending> pending() const;

  /// `key` was given exactly `prefixes` (beside its /32) on the interface;
  /// WireGuard takes each from whichever peer held it.
  void applied(const std::string& key, const std::vector<std::string>& prefixes);
  /// `key` left the interface or holds its /32 no more (relay, a probe).
  void cleared(const std::string& key);

  /// Every prefix routed into the interface: those of all peers, in order.
  std::vector<Prefix> routed() const;

  struct PeerView {
    std::vector<std::string> installed;  ///< held on the interface now
    std::vector<RefusedRoute> refused;
  };
  /// What a peer holds and was refused; empty for one unknown.
  PeerView view(const std::string& key) const;

 private:
  struct Peer {
    std::string nodeId, ip;
    std::vector<Prefix> accepted;
    std::vector<RefusedRoute> refused;
    bool direct = true;
    std::set<Prefix> onInterface;
  };
  /// Which peer each prefix goes to, given the modes; absent: the hub.
  std::map<Prefix, const std::string*> assignment() const;  // the chosen router's key, in carriers_

  std::map<std::string, Peer> peers_;
  std::map<Prefix, std::vector<std::string>> carriers_;  // prefix -> peer keys
};

}  // namespace vexo
