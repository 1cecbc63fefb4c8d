#pragma once
// The node's WireGuard side: its key pair and its interface.

namespace vexo {

/// Makes a key pair with `wg` into `config` and saves it. Prints why on failure.
bool genWireGuardKeys();

/// Writes the key file, builds the interface, installs the peers, raises it.
bool setupWireGuard();

/// Deletes the interface.
void cleanupWireGuard();

}  // namespace vexo
