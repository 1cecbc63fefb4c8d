#pragma once
// Site to site in the status file, `vexoctl status` and the metrics: the
// prefixes this node advertises, whether it forwards, and each peer's
// installed and refused prefixes. Every key and row here appears only while
// VEXO_ADVERTISE_ROUTES or VEXO_ACCEPT_ROUTES is set (or a peer has routes).
#include <string>
#include <vector>

#include "status/model.h"

namespace vexo {

/// The advertised prefixes, the accepting switch and forwarding, as now.
RoutesStatus currentRoutesStatus();

/// The value of the status file's "routes" key.
std::string encodeRoutesStatus(const RoutesStatus& r);
bool decodeRoutesStatus(const Json& v, RoutesStatus& out, std::string& error);

/// Appends `, "routes": [...], "refused_routes": [...]` to a peer's line when
/// it has any; absent keys read back as none.
void appendPeerRoutes(std::string& o, const std::vector<std::string>& routes, const std::vector<RefusedRoute>& refused);
bool decodePeerRoutes(const Json& peer, std::vector<std::string>& routes, std::vector<RefusedRoute>& refused,
                      std::string& error);

/// `vexoctl status`: the "Routes" row's value.
std::string routesRow(const RoutesStatus& r);
/// `vexoctl status`: a peer's installed prefixes in its row.
std::string peerRoutesCell(const std::vector<std::string>& routes);
/// `vexoctl status`: lines after the peer table naming each refused prefix.
std::string refusedRoutesLines(const std::vector<PeerStatus>& peers, std::string (*printable)(const std::string&));

/// The metrics vexo_routes_advertised and vexo_peer_routes (per peer, with the
/// labels given in the order of s.peers), when s.routes is set.
void appendRoutesMetrics(std::string& o, const Status& s, const std::string& network,
                         const std::vector<std::string>& labels);

}  // namespace vexo
