#pragma once
// Site to site on this host: the prefixes this node advertises (checked, then
// told to the coordinator after every join) and the prefixes of other nodes it
// accepts (the decisions of routes.h, carried out with `wg` and `ip route`).
// Everything here is off unless its setting is given: VEXO_ADVERTISE_ROUTES,
// VEXO_ACCEPT_ROUTES=1.
//
// The accepting calls come from peers.cpp under its own lock, one at a time;
// only the status reads from other threads.
#include <string>
#include <vector>

#include "coord/coordinator.h"
#include "net/routes.h"

namespace vexo {

/// Reads VEXO_ADVERTISE_ROUTES, VEXO_ACCEPT_ROUTES and VEXO_ROUTES_SNAT into
/// the settings. Called once, first thing.
void readRouteSettings();

/// With VEXO_ADVERTISE_ROUTES set, once the overlay address is known and before
/// the interface is touched: a prefix it may not carry prints one line naming
/// it and gives false (the start-up then ends). True otherwise.
bool checkAdvertisedRoutes();

/// The prefixes this node advertises (empty when none or unset).
const std::vector<Prefix>& advertisedRoutes();

/// With VEXO_ADVERTISE_ROUTES set: POST /node/routes with the prefixes, one
/// line for how it went. The node runs on whatever the answer.
void advertiseRoutes();

/// The body of that request: compact, keys ascending, routes in order.
std::string routesRequestBody(const std::string& networkId, const std::string& nodeId,
                              const std::vector<Prefix>& routes);

/// Accepting (all of these do nothing unless VEXO_ACCEPT_ROUTES=1).
/// Takes a peer list (the start-up's or a refresh's) into the book; returns
/// the lines of refusals not reported before.
std::vector<std::string> acceptListedRoutes(const std::vector<PeerEntry>& list);
/// What the peer `key` holds beside its /32 once it is direct.
std::vector<std::string> acceptedRoutesFor(const std::string& key);
/// The peer now holds exactly these prefixes beside its /32 on the interface.
void acceptedRoutesApplied(const std::string& key, const std::vector<std::string>& prefixes);
/// The peer holds no allowed IPs any more (relay, a probe, gone).
void acceptedRoutesCleared(const std::string& key);
/// Once the interface is up: routes every accepted prefix into it.
void acceptedRoutesLinkUp();
/// Brings the interface in line with the book: the routers' allowed IPs and
/// the routes into the interface. Returns the lines of failures (each said
/// once until it works again).
std::vector<std::string> syncAcceptedRoutes();

/// The IPv4 addresses of the hub's and the coordinator's host (one host name
/// for both), looked up until they resolve, then kept.
std::vector<uint32_t> hubHostAddresses();
/// The prefixes routed into the interface now, as `ip route` was told.
std::vector<std::string> acceptedRoutesRouted();
/// The interface lost its routes (its link went down, or was made anew):
/// routes every accepted prefix into it again. Returns the lines of failures.
std::vector<std::string> acceptedRoutesRelink();

/// For the status: what a peer holds and was refused.
RouteBook::PeerView acceptedRoutesView(const std::string& key);

}  // namespace vexo
