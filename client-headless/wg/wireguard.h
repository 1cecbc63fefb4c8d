#pragma once
// The node's WireGuard side: its key pair and its interface.
#include <string>
#include <utility>
#include <vector>

#include "coord/coordinator.h"

namespace vexo {

/// Makes a key pair with `wg` into `config` and saves it. Prints why on failure.
bool genWireGuardKeys();

/// Writes the key file, builds the interface, installs the peers, raises it.
/// The peers are the coordinator's list, fetched between addressing and
/// raising, or `cachedPeers` when given (a start from the cache). A fetched
/// list, and whether the coordinator gave one, go to `fetched` (when set)
/// before anything of it is installed.
bool setupWireGuard(const std::vector<PeerEntry>* cachedPeers = nullptr,
                    void (*fetched)(const std::vector<PeerEntry>& list, bool ok) = nullptr);

/// The commands that make the interface after its old one is gone and the
/// settle time passed: create, key, port, address, MTU where set.
std::vector<std::pair<std::string, std::vector<std::string>>> interfaceCommands();

/// Deletes the interface.
void cleanupWireGuard();

}  // namespace vexo
