#pragma once
// The start-up cache. With VEXO_CACHED_START=1 the node keeps, in its state
// directory, what it needs to build its interface again while the coordinator
// cannot be reached: the network it joined, its address and interface name,
// and the peer list it last applied. The file never holds a secret (no private
// key, no API key), is readable by its owner alone and is replaced atomically,
// so a crash leaves the old cache or the new one, never a torn one.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "conf/config.h"
#include "coord/coordinator.h"
#include "wg/peers.h"

namespace vexo {

/// What a cached peer's entry said of the prefixes it carries.
struct CachedRoutes {
  std::string nodeId;               // decides between two routers of a prefix
  std::vector<std::string> routes;  // the texts of its `routes`, as received
  bool operator==(const CachedRoutes&) const = default;
};

struct StartCache {
  int64_t saved = 0;  // Unix seconds
  std::string networkId;
  std::string publicKey;  // the node's own, to tell its cache from another key's
  std::string address;    // overlay address, without prefix
  std::string iface;      // "wg0" or "vexo-relay"
  std::vector<WantedPeer> peers;
  /// With VEXO_ACCEPT_ROUTES=1, by key, for the peers whose entry had routes:
  /// a start from the cache installs them by the checks of a join.
  std::map<std::string, CachedRoutes> routes;
  bool operator==(const StartCache&) const = default;
};

/// Indented JSON, times as UTC "YYYY-MM-DDTHH:MM:SSZ".
std::string encodeCache(const StartCache& c);
/// The inverse of encodeCache. Anything else, or a value the client would not
/// use (an interface name of its own choosing, an address or key that is not
/// one), is refused with `error` saying what.
bool decodeCache(std::string_view text, StartCache& out, std::string& error);

/// Why `c` cannot serve a node configured as `cfg` (another network or another
/// key); "" when it can.
std::string cacheMismatch(const StartCache& c, const Config& cfg);

/// The entries of a coordinator list that the interface would get, in list
/// order, the last entry for a key winning; this node and unusable entries are
/// left out. With `routes`, also the routes of the entries kept.
std::vector<WantedPeer> usablePeers(const std::vector<PeerEntry>& list, const std::string& self,
                                  const std::string& serverEndpoint,
                                  std::map<std::string, CachedRoutes>* routes = nullptr);
/// Peers as entries of a coordinator list, for installPeers, with their routes.
std::vector<PeerEntry> peerEntries(const std::vector<WantedPeer>& peers,
                                   const std::map<std::string, CachedRoutes>& routes = {});

/// Whether the cached start is on. Decided once, at start-up, from
/// VEXO_CACHED_START ("1" turns it on); the state directory then follows
/// $STATE_DIRECTORY when that names an absolute path.
bool cachedStartEnabled();
void configureCachedStart();
/// For tests: on or off, whatever the environment says.
void setCachedStartEnabled(bool on);

/// The cache file in settings().stateDir.
std::string cachePath();

/// Reads the cache and checks it against `config`. False, with `why` saying
/// so, when there is none, it cannot be read, it is damaged, or it belongs to
/// another network or key. Also removes what a write cut short left behind.
bool loadCache(StartCache& out, std::string& why);

// The process's own cache, kept in step with the interface. Each call does
// nothing unless the cached start is on, and nothing once cacheStop() ran.
// A write that fails prints a warning (once for the same reason) and is tried
// again at the next change.

/// The cache a start came up from: later changes are written on top of it.
void cacheUse(const StartCache& c);
/// The list the interface set-up fetched (`fetched` false when the
/// coordinator gave none): kept for cacheJoined, not written yet.
void cacheStartList(const std::vector<PeerEntry>& list, bool fetched);
/// After a start that joined: the network, address and interface from
/// `config` and `wgIface`, and the peers of the start-up's list, or, when it
/// fetched none, those of the previous cache for the same network and key.
/// Written at once.
void cacheJoined();
/// A background join that succeeded, with this address.
void cacheRejoined(const std::string& address);
/// A list the refresh applied, `changed` when that changed the interface:
/// written when its usable peers differ from the cached ones.
void cachePeers(const std::vector<PeerEntry>& list, bool changed);
/// The last write failed and waits for the next list (cachePeers).
bool cacheWriteOwed();
/// The coordinator refused the join: the cache goes, and nothing is written
/// until a join succeeds again.
void cacheForget();
/// Nothing is written from here on (the shutdown has begun).
void cacheStop();

}  // namespace vexo
