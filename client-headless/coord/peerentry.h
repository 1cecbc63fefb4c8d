#pragma once
// Peer entries from the coordinator, checked before anything of them reaches a
// `wg` command line. No I/O: the peer table, the start-up cache and the
// accepted routes all judge an entry by these same rules.
#include <string>
#include <string_view>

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

}  // namespace vexo
