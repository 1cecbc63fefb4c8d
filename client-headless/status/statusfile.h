#pragma once
// The status on disk is two files: the status file, rewritten at every
// heartbeat, and the peers file beside it, rewritten only when a peer changed.
// The peers file names the process that wrote it and its generation; the
// status file names the generation that belongs to it. The client writes the
// peers file first, so a reader that sees the status file's generation in the
// peers file has a matching pair; one that does not reads both again, and a
// pair left by another process never passes as the running client's.
#include <cstdint>
#include <string>

#include "status/model.h"

namespace vexo {

/// The peers file beside `statusPath`: "status.json" → "status-peers.json".
std::string statusPeersPath(const std::string& statusPath);

/// The peers file up to the opening of its list (encodeStatusPeer lines follow
/// as in encodeStatus, and then the same end).
std::string statusPeersHead(long pid, uint64_t processStart, uint64_t generation);
/// The status file's last key, naming its peers file, and the file's end.
std::string statusPeersRef(uint64_t generation, size_t count);

/// Fills `s.peers` from the peers file that `s` (decoded from `statusPath`)
/// names, and clears `s.peersFile`. False with `error` when that file cannot
/// be read, is damaged, or is not the one `s` names (another process, another
/// generation, another count).
bool loadStatusPeers(const std::string& statusPath, Status& s, std::string& error);

}  // namespace vexo
