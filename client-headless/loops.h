#pragma once
// The background loops that run once the interface is up, until the process
// ends: the heartbeat, the peer refresh and the path watch. Each keeps its own
// schedule (see ticker.h) and never ends by itself.
#include <atomic>

namespace vexo {

/// Set once the shutdown has begun; the loops then stop acting and printing.
extern std::atomic<bool> shuttingDown;

/// Tells the coordinator every heartbeat period that this node is online.
void heartbeatLoop();

/// Fetches the peer list every refresh period and applies it to the interface.
void peerUpdateLoop();

}  // namespace vexo
