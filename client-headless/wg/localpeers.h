#pragma once
// The peer table's side of local endpoints (VEXO_LOCAL_ENDPOINTS=1): which of
// a peer's reported endpoints it is tried over, nearest first, and the `wg`
// words that add it as a probe over one. peers.cpp calls these for a peer new
// on the interface; with the setting off they give nothing.
#include <string>
#include <vector>

#include "coord/coordinator.h"
#include "net/localendpoints.h"

namespace vexo {

/// A peer entry's candidates in the order to try them (wg/endpoints), the
/// listed endpoint last; empty when the setting is off or no usable candidate
/// but the listed endpoint remains. `line` gets the line that names what was
/// refused or left off ("" when nothing was).
std::vector<std::string> peerCandidates(const PeerEntry& e, const std::string& ip, const std::string& listed,
                                        const LocalView& view, std::string& line);

/// The `wg set` words that add a peer as a probe over `endpoint`: no allowed
/// IPs, so the hub carries its traffic until a handshake proves the path.
std::vector<std::string> addProbeArgs(const std::string& iface, const std::string& key, const std::string& endpoint);

}  // namespace vexo
