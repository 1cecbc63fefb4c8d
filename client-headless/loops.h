#pragma once
// The background loops that run once the interface is up, until the process
// ends: the heartbeat, the peer refresh and the path watch. Each keeps its own
// schedule (see ticker.h) and never ends by itself.
#include <atomic>
#include <optional>
#include <vector>

#include "coord/replydigest.h"
#include "wg/peers.h"

namespace vexo {

/// Set once the shutdown has begun; the loops then stop acting and printing.
extern std::atomic<bool> shuttingDown;

/// Tells the coordinator every heartbeat period that this node is online.
void heartbeatLoop();

/// Fetches the peer list every refresh period and applies it to the interface.
void peerUpdateLoop();

/// One refresh now, as the refresh loop makes it (fetch, apply, status); never
/// beside another.
void refreshNow();

/// A peer list that came by other means than the refresh (the watch, watch.h)
/// applied as the refresh applies its own, never beside it: the same checks,
/// the same summary line, the cache. nullopt when it is the list last applied
/// byte for byte, or the shutdown has begun: nothing was done.
std::optional<RefreshCounts> applyPeerList(std::vector<PeerEntry> list, const ReplyDigest& digest);

/// Every path check period, one look at the direct paths to the coordinator
/// peers (checkPeerPaths in peers.h): a peer whose path fails goes through the
/// hub, and comes back once its path works again.
void pathWatchLoop();

/// With VEXO_LOCAL_ENDPOINTS=1: at once and then every 10 s, reads this
/// host's addresses and tells the coordinator when they changed or a join
/// happened since (net/localendpoints.h).
void localEndpointsLoop();

}  // namespace vexo
