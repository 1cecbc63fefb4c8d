#pragma once
// The status file: what the running client is doing, for `vexoctl status` and
// for monitoring. Replaced atomically at the start-up report, after every
// heartbeat and every peer refresh; removed at a clean shutdown. The peers go
// to a file of their own beside it (statusfile.h), rewritten only when one of
// them changed: at thousands of peers a heartbeat would otherwise rewrite a
// megabyte to say one time.
// It never holds a secret (no private key, no API key), but it does hold every
// peer's endpoint, which `wg show` keeps from unprivileged users: it is 0640,
// readable by root and the group named in the settings (when that exists).
// With VEXO_METRICS_TEXTFILE set, the same state goes to that file in the
// Prometheus text format at every write.
#include <cstdint>
#include <optional>
#include <string>

#include "status/model.h"
#include "status/statusdoc.h"
#include "wg/peers.h"

namespace vexo {

/// Starts the file with the process-wide values and the installed peers;
/// `cacheSaved` (Unix seconds) when the node came up from its cache.
void statusStarted(std::optional<int64_t> cacheSaved = std::nullopt);
/// A node that started from its cache has joined again, with this address.
void statusRejoined(const std::string& address);
/// Records one heartbeat's outcome and rewrites the file.
void statusHeartbeat(bool ok, const std::string& error);
/// Records one refresh's outcome, takes the installed peers afresh, rewrites.
void statusRefresh(bool ok, const std::string& error, const RefreshCounts& counts);
/// The watch's state; `peersChanged` when it applied a list that changed the
/// interface (the peers are taken afresh). Rewrites the file.
void statusWatch(const WatchStatus& w, bool peersChanged);
/// Takes the path watch's latest findings (mode, handshake, bytes) and
/// rewrites the file; the path watch calls it after switching a peer.
void statusPaths();
/// What the network's DNS on this host now is; rewrites the file.
void statusDns(const DnsStatus& dns);
/// Stops all further writes and removes the file (and the metrics file).
void statusStopped();

/// A copy of the current model (for tests).
Status currentStatus();
/// How often the peers file was written since the start (for tests).
uint64_t statusPeersWrites();

}  // namespace vexo
