#pragma once
// What the status tells of a running client, as plain values: the status
// writes it, the status file and the metrics encode it, vexoctl and the
// neighbouring instances read it back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/dns.h"
#include "net/routes.h"
#include "wg/heal.h"

namespace vexo {

/// What is known about the path to one coordinator peer. Mode is "direct" or
/// "relay"; handshake (Unix seconds) and byte counts come from the interface
/// and stay absent until something reads them.
struct PathStatus {
  std::string mode = "direct";
  std::optional<int64_t> latestHandshake;
  std::optional<uint64_t> rxBytes, txBytes;
  uint64_t switches = 0;  // between direct and relay, either way
  std::string kind = {};  // with local endpoints: "lan", "listed" or "hub"; else ""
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

/// With VEXO_WATCH=1: the peer-list watch (watch.h).
struct WatchStatus {
  /// "watching"; "retrying" after a failure; "not holding" while the
  /// coordinator answers at once; "unsupported" while it has no watch (until
  /// the next join).
  std::string state = "watching";
  std::string revision;  // of the last list applied ("" for none known)
  int64_t since = 0;     // Unix seconds: when that revision came (0: at start-up)
  uint64_t updates = 0;  // new revisions applied since the start
  std::string error;     // why it retries or stopped
  bool operator==(const WatchStatus&) const = default;
};

/// The nftables table, while it is loaded: its drop counts and, with
/// VEXO_POLICY, the access policy in force.
struct FilterStatus {
  std::string table;
  std::array<uint64_t, 3> dropped{};  ///< not carried, bad source, no rule
  bool policy = false;
  std::string file;
  int64_t rules = 0;
  int64_t loadedAt = 0;
  std::string lastLoad;  ///< "loaded", or why the last change was refused
  bool operator==(const FilterStatus&) const = default;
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
  std::optional<WatchStatus> watch = {};
  std::optional<FilterStatus> filter = {};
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
  /// The self-repairs made, by kind (none: the key is left out).
  std::vector<RepairCount> repairs = {};
  bool operator==(const Status&) const = default;
};

}  // namespace vexo
