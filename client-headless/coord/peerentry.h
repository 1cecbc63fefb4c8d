#pragma once
// Peer entries from the coordinator, checked before anything of them reaches a
// `wg` command line. No I/O: the peer table, the start-up cache and the
// accepted routes all judge an entry by these same rules.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vexo {

/// One node of the peer list: an element of `peers` (an object, in practice).
using PeerEntry = Json;

bool isIPv4(const std::string& s);
/// 44 base64 characters that decode to exactly 32 bytes.
bool isWireGuardKey(std::string_view s);
/// host:port with an IPv4 address, a bracketed IPv6 address or a DNS name, and
/// a port from 1 to 65535.
bool isEndpoint(const std::string& s);

struct WantedPeer {
  std::string key;
  std::string ip;        // without prefix
  std::string endpoint;  // "" when none is to be set
  bool operator==(const WantedPeer&) const = default;
};

struct EntryCheck {
  enum Kind { Self, Incomplete, Invalid, Valid } kind = Incomplete;
  WantedPeer peer;       // for Valid
  std::string shownIP; // for Invalid: the address as given, for failure lines
  std::string reason;  // for Invalid
  std::string signature = {};  // the entry's text form, for Invalid (filled by the caller)
};

/// Classifies one list element: this node, missing key or address (skipped
/// silently), unusable values, or a peer to install.
EntryCheck checkEntry(const PeerEntry& e, const std::string& self, const std::string& serverEndpoint);

/// What a peer's local endpoints must keep clear of on this host.
struct EndpointFacts {
  std::string serverEndpoint;       ///< the hub's endpoint, as configured
  std::vector<uint32_t> hubHosts;   ///< the hub's and the coordinator's addresses
  std::vector<uint32_t> ownHosts;   ///< this host's own addresses
};

/// A peer's `endpoints`, checked: the usable ones in the peer's order, at most
/// `limit`, each once; the others counted, the first few with their reasons.
struct EndpointsCheck {
  std::vector<std::string> kept;
  size_t refused = 0;                  ///< elements refused (not counting those over the limit)
  size_t over = 0;                     ///< usable ones left off over the limit
  std::vector<std::string> reasons;    ///< "TEXT: why", for the first few refused
};
inline constexpr size_t kNamedEndpointRefusals = 3;

/// Checks the `endpoints` of an entry. Each element is checked like
/// `endpoint`, and must further be an IPv4 address (the checks below are on
/// addresses) that is none of the hub's or the coordinator's, none of this
/// host's, and no multicast, broadcast or otherwise unroutable address. A
/// missing or null field is no candidate; anything but a list is one refusal.
EndpointsCheck checkEndpoints(const PeerEntry& e, const EndpointFacts& facts, size_t limit);

}  // namespace vexo
