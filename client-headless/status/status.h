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
#include <vector>

#include "net/dns.h"
#include "wg/peers.h"
#include "net/routes.h"

namespace vexo {

/// What is known about the path to one coordinator peer. Mode is "direct" or
/// "relay"; handshake (Unix seconds) and byte counts come from the interface
/// and stay absent until something reads them.
struct PathStatus {
  std::string mode = "direct";
  std::optional<int64_t> latestHandshake;
  std::optional<uint64_t> rxBytes, txBytes;
  uint64_t switches = 0;  // between direct and relay, either way
  bool operator==(const PathStatus&) const = default;
};

struct PeerStatus {
  std::string address;    // overlay address, without prefix
  std::string publicKey;
  std::string endpoint;   // "" when none is set
  PathStatus path;
  /// Accepting routes: the prefixes it holds beside its /32, and those refused.
  std::vector<std::string> routes = {};
  std::vector<RefusedRoute> refusedRoutes = {};
  bool operator==(const PeerStatus&) const = default;
};

struct LoopStatus {
  int64_t time = 0;  // Unix seconds
  bool ok = false;
  std::string error;  // when !ok
  /// Outcomes since the client started, this one included.
  uint64_t okTotal = 0, errorTotal = 0;
  bool operator==(const LoopStatus&) const = default;
};

struct RefreshStatus : LoopStatus {
  int peers = 0;  // coordinator peers on the interface afterwards
  int added = 0, updated = 0, removed = 0;
  bool operator==(const RefreshStatus&) const = default;
};

/// A node that came up from its start-up cache and has not joined since.
struct CachedStartStatus {
  int64_t since = 0;  // Unix seconds: when it came up from the cache
  int64_t saved = 0;  // Unix seconds: when the cache was written
  bool operator==(const CachedStartStatus&) const = default;
};

/// Site to site, with VEXO_ADVERTISE_ROUTES or VEXO_ACCEPT_ROUTES set.
struct RoutesStatus {
  std::vector<std::string> advertised;
  bool accepting = false;
  bool forwarding = false;  // IPv4 forwarding on the host, as last seen
  bool operator==(const RoutesStatus&) const = default;
};

struct Status {
  long pid = 0;
  /// The process's start time in clock ticks since boot (/proc/PID/stat field
  /// 22): a reused pid has a different one, so a stale file can be told apart.
  uint64_t processStart = 0;
  std::string version;
  int64_t started = 0;  // Unix seconds
  std::string nodeId, networkId, iface, address, coordinatorURL;
  std::optional<CachedStartStatus> cachedStart;
  std::optional<LoopStatus> heartbeat;
  std::optional<RefreshStatus> refresh;
  /// Whether the last coordinator request (the join, a heartbeat or a
  /// refresh, whichever came last) succeeded.
  bool coordinatorUp = true;
  std::optional<RoutesStatus> routes = {};
  std::vector<PeerStatus> peers;
  /// With VEXO_APPLY_DNS=1: the network's DNS on this host.
  std::optional<DnsStatus> dns;
  /// The instance ("" for the plain client) and its WireGuard port (0: not
  /// known, a file from an earlier version), for instances beside it.
  std::string instance;
  int listenPort = 0;
  /// Set when the peers are in the peers file (the client's own writes):
  /// which generation of it belongs to this file, and how many peers it lists.
  struct PeersFile {
    uint64_t generation = 0;
    uint64_t count = 0;
    bool operator==(const PeersFile&) const = default;
  };
  std::optional<PeersFile> peersFile = {};
  bool operator==(const Status&) const = default;
};

/// Indented JSON with times as UTC "YYYY-MM-DDTHH:MM:SSZ" and absent values as null.
std::string encodeStatus(const Status& s);
/// One peer's line of encodeStatus, without indentation or separator.
std::string encodeStatusPeer(const PeerStatus& p);
/// The inverse of encodeStatus; false with `error` set for anything else.
/// Also reads the client's own status file, whose peers are elsewhere
/// (`peersFile` set, `peers` empty).
bool decodeStatus(const std::string& text, Status& out, std::string& error);
/// The value of a "peers" key: a list of peers as encodeStatusPeer writes them.
bool decodeStatusPeers(const Json& list, std::vector<PeerStatus>& out, std::string& error);

std::string formatUtc(int64_t unixSeconds);
bool parseUtc(const std::string& text, int64_t& unixSeconds);

/// Field 22 of /proc/PID/stat; 0 when the process does not exist.
uint64_t processStartTicks(long pid);

/// Starts the file with the process-wide values and the installed peers;
/// `cacheSaved` (Unix seconds) when the node came up from its cache.
void statusStarted(std::optional<int64_t> cacheSaved = std::nullopt);
/// A node that started from its cache has joined again, with this address.
void statusRejoined(const std::string& address);
/// Records one heartbeat's outcome and rewrites the file.
void statusHeartbeat(bool ok, const std::string& error);
/// Records one refresh's outcome, takes the installed peers afresh, rewrites.
void statusRefresh(bool ok, const std::string& error, const RefreshCounts& counts);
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
