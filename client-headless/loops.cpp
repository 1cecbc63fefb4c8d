#include "loops.h"

#include <malloc.h>

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/ticker.h"
#include "cache.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "net/dns.h"
#include "net/localendpoints.h"
#include "status/status.h"
#include "wg/peers.h"

namespace vexo {

std::atomic<bool> shuttingDown{false};

void heartbeatLoop() {
  SteadyClock clock;
  Ticker ticker(settings().heartbeatPeriod, clock);
  for (;;) {
    ticker.wait();
    std::string error;
    const bool ok = sendHeartbeat(&error);
    statusHeartbeat(ok, error);
  }
}

namespace {

// The refresh loop and a background join (cachedstart.h) both refresh; the
// peer table takes one at a time.
std::mutex refreshMu;
// The reply whose list was last applied in full (under refreshMu). The same
// bytes again leave the interface, the cache and the status as they are:
// nothing to decode and nothing to compare. Not while prefixes are accepted,
// whose decisions also follow the host's own networks, nor while the cache
// still owes a write.
ReplyDigest applied;

bool skippable() { return !settings().acceptRoutes && !cacheWriteOwed(); }

// Under refreshMu: one list to the interface, the cache and the digest.
RefreshCounts applyLocked(std::vector<PeerEntry>& list, const ReplyDigest& digest) {
  RefreshCounts counts = refreshPeers(list);
  cachePeers(list, counts.added || counts.updated || counts.removed);
  applied = counts.complete ? digest : ReplyDigest{};
  list = {};  // freed before the status is written
  return counts;
}

void refreshOnce() {
  std::lock_guard<std::mutex> lock(refreshMu);
  bool ok = false, unchanged = false;
  std::string error;
  ReplyDigest digest;
  std::vector<PeerEntry> list = fetchPeers(ok, &error, skippable() ? &applied : nullptr, digest, unchanged);
  RefreshCounts counts;
  if (ok && !unchanged) counts = applyLocked(list, digest);
  list = {};
  statusRefresh(ok, error, counts);
  dnsRefresh();
}

}  // namespace

void refreshNow() { refreshOnce(); }

std::optional<RefreshCounts> applyPeerList(std::vector<PeerEntry> list, const ReplyDigest& digest) {
  std::lock_guard<std::mutex> lock(refreshMu);
  if (shuttingDown || (skippable() && digest == applied)) return std::nullopt;
  return applyLocked(list, digest);
}

void peerUpdateLoop() {
  SteadyClock clock;
  Ticker ticker(settings().refreshPeriod, clock);
  for (;;) {
    ticker.wait();
    if (shuttingDown) continue;
    // Each refresh runs on a thread that ends with it (and inherits this one's
    // blocked signals). A thread keeps a cache of the small blocks it freed
    // last, which malloc_trim cannot return; kept on this thread, that cache
    // pinned a different scatter of heap pages after every refresh of a long
    // list, and the resident size crept up. A thread's cache goes back to the
    // heap when the thread ends.
    try {
      std::thread(refreshOnce).join();
    } catch (const std::system_error&) {
      refreshOnce();  // no thread to be had: the refresh still happens
    }
    // A long list leaves megabytes free but resident in the allocator, in holes
    // it cannot return by itself. Every five minutes, trimming costs nothing.
    ::malloc_trim(0);
  }
}

void pathWatchLoop() {
  SteadyClock clock;
  Ticker ticker(settings().pathTiming.check, clock);
  for (;;) {
    ticker.wait();
    if (shuttingDown) continue;
    checkPeerPaths();
    watchBetweenChecks(ticker.nextDue());
  }
}

void localEndpointsLoop() {
  SteadyClock clock;
  Ticker ticker(settings().localEndpointsPeriod, clock);
  for (;;) {
    // At once, then every period: the first report follows the start-up's join.
    if (!shuttingDown) localEndpointsCheck();
    ticker.wait();
  }
}

}  // namespace vexo
