#include "status/status.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <limits>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/ticker.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "coord/replydigest.h"
#include "net/accesspolicy.h"
#include "net/siteroutes.h"
#include "status/metrics.h"
#include "status/statusfile.h"
#include "status/statusfilter.h"
#include "status/statusroutes.h"
#include "wg/endpoints.h"
#include "wg/healer.h"

namespace vexo {

namespace {

// The loops and the path watch write from their own threads; one lock keeps
// the model and the file consistent. Once stopped, nothing writes again, so a
// loop that was mid-way cannot bring back a file the shutdown removed.
// A plain mutex: whoever holds it only encodes the model and writes a small
// file under /run, never waits for a command or the network.
std::mutex mu;
Status model;
// The peers file is written only when the peers changed: at thousands of
// peers, rewriting it at every heartbeat cost more CPU than everything else
// the client does while idle. Its generation counts its writes; the status
// file names the one that belongs to it.
bool peersDirty = true;
uint64_t peersGeneration = 0;
std::vector<PeerPath> pendingPaths;  // a change taken, until it is written
ReplyDigest peersDigest;  // of the list last taken
size_t peerCount = 0;
size_t peersWritten = 0;  // how many the peers file of peersGeneration lists
std::atomic<bool> active{false};
std::optional<gid_t> statusGid;  // the readers' group, when it exists
std::string metricsPath;         // VEXO_METRICS_TEXTFILE; "" for none
bool metricsWritten = true;      // the last metrics write succeeded (or none failed yet)

void takeRepairs() { model.repairs = repairCounts(); }

void takeRoutes() {
  const Settings& s = settings();
  if (!s.advertiseRoutes && !s.acceptRoutes && !policyEnabled()) return;
  if (s.advertiseRoutes || s.acceptRoutes) model.routes = currentRoutesStatus();
  model.filter = currentFilterStatus();
}

std::optional<gid_t> groupId(const std::string& name) {
  if (name.empty()) return std::nullopt;
  std::vector<char> buf(16384);
  group g{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

// The peers as the path watch last saw them (it tracks every installed
// coordinator peer), so no `wg` runs for the status. Handshake and byte counts
// stay absent until a dump has shown something of them.
// The path watch's version of the peers last taken: a heartbeat with nothing
// new from the watch copies and compares nothing, whatever the peers' number.
uint64_t peersVersion = UINT64_MAX;

PeerStatus peerStatusOf(const PeerPath& p) {
  PeerStatus ps{p.ip, p.key, p.endpoint, {}};
  ps.path.mode = pathModeName(p.mode);
  if (p.latestHandshake != 0 || p.rxBytes != 0 || p.txBytes != 0) {
    ps.path.latestHandshake = p.latestHandshake;
    ps.path.rxBytes = p.rxBytes;
    ps.path.txBytes = p.txBytes;
  }
  ps.path.switches = p.switches;
  if (settings().localEndpoints) {
    ps.path.kind = pathKindOf(p.mode == PathMode::Relay, p.via, p.endpoint);
    if (ps.path.kind == "lan") ps.endpoint = p.via;
  }
  if (settings().acceptRoutes) {
    RouteBook::PeerView v = acceptedRoutesView(ps.publicKey);
    ps.routes = std::move(v.installed);
    ps.refusedRoutes = std::move(v.refused);
  }
  return ps;
}

// The peers' lines of the file, handed to `out` in chunks of about 64 KiB:
// never the whole list in memory, which runs to a megabyte at thousands of
// peers. The same peers always give the same chunks.
template <typename Out>
bool encodePeerChunks(const std::vector<PeerPath>& paths, Out&& out) {
  constexpr size_t kChunk = 64 << 10;
  std::string chunk;
  chunk.reserve(kChunk + 4096);
  for (size_t i = 0; i < paths.size(); ++i) {
    chunk += i == 0 ? kFirstPeer : kNextPeer;
    chunk += encodeStatusPeer(peerStatusOf(paths[i]));
    if (chunk.size() >= kChunk) {
      if (!out(chunk)) return false;
      chunk.clear();
    }
  }
  return chunk.empty() || out(chunk);
}

// The digest of the peers' lines, chunk by chunk.
class ChunkDigests {
 public:
  bool add(const std::string& chunk) {
    const ReplyDigest d = digestReply(chunk);
    digests_.append(reinterpret_cast<const char*>(&d), sizeof d);
    return true;
  }
  ReplyDigest total() const { return digestReply(digests_); }

 private:
  std::string digests_;
};

// The peers are the path watch's: the status keeps no copy of its own (the
// metrics, when on, keep the one they encode), only the digest of the lines it
// wrote last, to tell a change from a version that moved for what the file
// does not show. A change is held until the write that follows at once.
void takeInstalledPeers() {
  std::optional<std::vector<PeerPath>> changed = peerPathsSince(peersVersion);
  if (!changed) return;
  peerCount = changed->size();
  model.peers.clear();
  if (!metricsPath.empty()) {
    model.peers.reserve(changed->size());
    for (const PeerPath& p : *changed) model.peers.push_back(peerStatusOf(p));
  }
  // With nothing written to compare with (the start, a write that failed),
  // the lines are encoded once, as they are written, and digested there.
  if (peersDigest != ReplyDigest{}) {
    ChunkDigests digests;
    (void)encodePeerChunks(*changed, [&](const std::string& chunk) { return digests.add(chunk); });
    const ReplyDigest d = digests.total();
    if (d == peersDigest) return;
    peersDigest = d;
  }
  pendingPaths = std::move(*changed);
  peersDirty = true;
}

// The peers file first, the status file naming it after: a reader that finds
// the generation the status file names has the peers that go with it.
void writePeersLocked(const std::string& statusPath) {
  std::string error;
  const std::string head = statusPeersHead(model.pid, model.processStart, peersGeneration + 1);
  ChunkDigests digests;
  const bool ok = writeFileAtomicallyWith(
      statusPeersPath(statusPath),
      [&](int fd) {
        return writeWhole(fd, head) &&
               encodePeerChunks(pendingPaths,
                                [&](const std::string& chunk) { return digests.add(chunk) && writeWhole(fd, chunk); }) &&
               writeWhole(fd, statusEnd(peerCount));
      },
      error, 0640, statusGid);
  std::vector<PeerPath>().swap(pendingPaths);
  peersDirty = false;
  if (!ok) {
    // Taken and encoded afresh at the next write.
    peersVersion = UINT64_MAX;
    peersDigest = {};
    return;
  }
  ++peersGeneration;
  peersWritten = peerCount;
  peersDigest = digests.total();
}

// The metrics file is what a monitoring system reads, so unlike the status a
// write that fails is said, once until one succeeds again.
void writeMetricsLocked() {
  std::string error;
  bool ok = false;
  if (metricsPath.front() != '/') {
    error = "VEXO_METRICS_TEXTFILE is not an absolute path: " + metricsPath;
  } else {
    ok = writeFileAtomically(metricsPath, encodeMetrics(model), error, 0644);
  }
  if (!ok && metricsWritten) printfmt("⚠️  写入指标文件失败: %s\n", error);
  metricsWritten = ok;
}

// The status is a convenience for operators: a write that fails (no /run/vexo,
// a full disk) is passed over in silence and tried again next time.
void writeLocked() {
  const std::string& path = settings().statusPath;
  if (!path.empty()) {
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      // Made when missing (no service made it), open to the group's readers
      // whatever the umask; the file's own mode keeps the rest out.
      const std::string dir = path.substr(0, slash);
      if (!settings().instance.empty()) (void)::mkdir(settings().runDir.c_str(), 0755);
      if (::mkdir(dir.c_str(), 0755) == 0) (void)::chmod(dir.c_str(), 0755);
    }
    if (peersDirty) writePeersLocked(path);
    std::string error;
    (void)writeFileAtomically(path, statusHead(model) + statusPeersRef(peersGeneration, peersWritten), error,
                              0640, statusGid);
  }
  std::vector<PeerPath>().swap(pendingPaths);  // no status file: nothing to write it to
  if (!metricsPath.empty()) writeMetricsLocked();
}

template <typename Fn>
void update(Fn&& fn) {
  std::lock_guard<std::mutex> lock(mu);
  if (!active) return;
  fn();
  writeLocked();
}

// One more outcome of a loop, counted on top of the last one's totals.
LoopStatus nextOutcome(const LoopStatus* last, bool ok, const std::string& error) {
  LoopStatus l{unixNow(), ok, ok ? "" : error, last ? last->okTotal : 0, last ? last->errorTotal : 0};
  ++(ok ? l.okTotal : l.errorTotal);
  return l;
}

}  // namespace

void statusStarted(std::optional<int64_t> cacheSaved) {
  // What the peers and the DNS tell, they tell here; they know no status.
  onPathsSwitched(&statusPaths);
  onDnsStatus(&statusDns);
  std::lock_guard<std::mutex> lock(mu);
  model = Status{};
  peersDirty = true;
  peersGeneration = 0;
  peersVersion = UINT64_MAX;
  peersDigest = {};
  peerCount = peersWritten = 0;
  model.pid = static_cast<long>(::getpid());
  model.processStart = processStartTicks(model.pid);
  model.version = CLIENT_VERSION;
  model.started = unixNow();
  model.nodeId = nodeID;
  model.networkId = config.NetworkID;
  model.iface = wgIface;
  model.address = config.AssignedIP;
  model.coordinatorURL = settings().coordinatorURL;
  model.instance = settings().instance;
  model.listenPort = settings().listenPort;
  if (cacheSaved) model.cachedStart = CachedStartStatus{model.started, *cacheSaved};
  // Up from a cache: the join just failed for want of an answer.
  model.coordinatorUp = !cacheSaved;
  statusGid = groupId(settings().statusGroup);
  const char* metrics = ::getenv("VEXO_METRICS_TEXTFILE");
  metricsPath = metrics != nullptr ? metrics : "";
  metricsWritten = true;
  takeInstalledPeers();
  takeRoutes();
  active = true;
  writeLocked();
}

void statusHeartbeat(bool ok, const std::string& error) {
  update([&] {
    takeInstalledPeers();
    takeRoutes();  // the handshakes and bytes the path watch read since
    takeRepairs();
    model.heartbeat = nextOutcome(model.heartbeat ? &*model.heartbeat : nullptr, ok, error);
    model.coordinatorUp = ok;
  });
}

void statusRefresh(bool ok, const std::string& error, const RefreshCounts& counts) {
  update([&] {
    takeInstalledPeers();
    RefreshStatus r;
    static_cast<LoopStatus&>(r) = nextOutcome(model.refresh ? &*model.refresh : nullptr, ok, error);
    r.peers = static_cast<int>(peerCount);
    r.added = counts.added;
    r.updated = counts.updated;
    r.removed = counts.removed;
    model.refresh = r;
    model.coordinatorUp = ok;
  });
}

void statusRejoined(const std::string& address) {
  update([&] {
    model.address = address;
    model.cachedStart.reset();
    model.coordinatorUp = true;
  });
}

void statusDns(const DnsStatus& dns) {
  update([&] { model.dns = dns; });
}

void statusWatch(const WatchStatus& w, bool peersChanged) {
  update([&] {
    if (peersChanged) takeInstalledPeers();
    model.watch = w;
  });
}

void statusPaths() {
  update([] {
    takeInstalledPeers();
    takeRepairs();
  });
}

void statusStopped() {
  active = false;
  // Wait for a write under way, so that it cannot put the files back after us.
  std::lock_guard<std::mutex> lock(mu);
  if (!settings().statusPath.empty()) {
    (void)::unlink(settings().statusPath.c_str());
    (void)::unlink(statusPeersPath(settings().statusPath).c_str());
  }
  // Metrics of a client that has stopped would read as current ones.
  if (!metricsPath.empty() && metricsPath.front() == '/') (void)::unlink(metricsPath.c_str());
}

Status currentStatus() {
  std::lock_guard<std::mutex> lock(mu);
  Status s = model;
  if (metricsPath.empty()) {
    s.peers.clear();
    for (const PeerPath& p : peerPaths()) s.peers.push_back(peerStatusOf(p));
  }
  return s;
}

uint64_t statusPeersWrites() {
  std::lock_guard<std::mutex> lock(mu);
  return peersGeneration;
}

}  // namespace vexo
