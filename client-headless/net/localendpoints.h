#pragma once
// Local endpoints on this host, with VEXO_LOCAL_ENDPOINTS=1: the node tells
// the coordinator its own addresses (net/localaddrs decides which, the
// schedule is coord/endpointreport's), so that peers at the same site can
// reach it over their LAN; and it hands the peer table what a peer's listed
// addresses are judged and ordered by. Off, nothing here acts or prints.
#include <string>
#include <vector>

#include "coord/peerentry.h"
#include "net/routes.h"

namespace vexo {

/// Reads VEXO_LOCAL_ENDPOINTS and VEXO_LOCAL_ENDPOINTS_ALLOW into the
/// settings. With the first on and the second no list of prefixes, one line
/// says why and the result is false: the start-up then ends.
bool readLocalEndpointSettings();

/// Whether VEXO_LOCAL_ENDPOINTS=1.
bool localEndpointsEnabled();

/// A join the coordinator took (at start-up or in the background): the next
/// check reports, whatever was reported before.
void localEndpointsJoined();

/// One check (every settings().localEndpointsPeriod): reads the host's addresses and reports them when due; the
/// first failure of a run says one line. Only with the setting on.
void localEndpointsCheck();

/// This host's endpoints as they would be reported now (for the status).
std::vector<std::string> localEndpointsNow();

/// What a peer's endpoints are judged and ordered by, read from the host now.
struct LocalView {
  EndpointFacts facts;
  std::vector<Prefix> connected;  ///< the networks directly connected here
};
LocalView localView();

}  // namespace vexo
