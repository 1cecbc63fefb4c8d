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

#include "conf/config.h"
#include "base/console.h"
#include "coord/coordinator.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "status/metrics.h"
#include "conf/settings.h"
#include "net/siteroutes.h"
#include "coord/replydigest.h"
#include "status/statusfile.h"
#include "status/statusroutes.h"

namespace vexo {

std::string formatUtc(int64_t unixSeconds) {
  // Every peer's handshake goes through here at each write: plain arithmetic
  // for the years a clock can show, the C library for the rest.
  using namespace std::chrono;
  const sys_seconds at{seconds{unixSeconds}};
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  if (y >= 1000 && y <= 9999) {
    const hh_mm_ss<seconds> hms{at - day};
    char buf[] = "0000-00-00T00:00:00Z";
    auto two = [&](size_t at2, unsigned v) {
      buf[at2] = static_cast<char>('0' + v / 10);
      buf[at2 + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, static_cast<unsigned>(y / 100));
    two(2, static_cast<unsigned>(y % 100));
    two(5, static_cast<unsigned>(ymd.month()));
    two(8, static_cast<unsigned>(ymd.day()));
    two(11, static_cast<unsigned>(hms.hours().count()));
    two(14, static_cast<unsigned>(hms.minutes().count()));
    two(17, static_cast<unsigned>(hms.seconds().count()));
    return buf;
  }
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

bool parseUtc(const std::string& text, int64_t& unixSeconds) {
  tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  if (end == nullptr || *end != '\0') return false;
  unixSeconds = static_cast<int64_t>(::timegm(&parts));
  return true;
}

uint64_t processStartTicks(long pid) {
  std::string stat, error;
  if (readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat, error, 1 << 16) != ReadStatus::Ok) return 0;
  // The command name in parentheses may hold blanks and parentheses itself:
  // count fields from the last ')'.
  size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return 0;
  int field = 2;
  while (field < 22) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return 0;
    ++field;
  }
  return std::strtoull(stat.c_str() + pos + 1, nullptr, 10);
}

namespace {

std::string text(const std::string& s) { return quoteJson(s); }
std::string timeOrNull(int64_t t) { return t == 0 ? "null" : quoteJson(formatUtc(t)); }

std::string encodeLoop(const LoopStatus& l) {
  return "\"time\": " + timeOrNull(l.time) + ", \"ok\": " + (l.ok ? "true" : "false") +
         ", \"error\": " + (l.ok ? "null" : text(l.error));
}

std::string encodeTotals(const LoopStatus& l) {
  return ", \"ok_total\": " + std::to_string(l.okTotal) + ", \"error_total\": " + std::to_string(l.errorTotal);
}

template <typename T>
void appendNumberOrNull(std::string& o, const std::optional<T>& n) {
  if (!n) {
    o += "null";
    return;
  }
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, *n);
  o.append(buf, res.ptr);
}

// The file up to its peers: encodeStatus lists them next, the client's own
// file names the generation of its peers file instead.
std::string statusHead(const Status& s) {
  std::string o = "{\n";
  o += "  \"pid\": " + std::to_string(s.pid) + ",\n";
  o += "  \"process_start_ticks\": " + std::to_string(s.processStart) + ",\n";
  o += "  \"version\": " + text(s.version) + ",\n";
  o += "  \"started\": " + timeOrNull(s.started) + ",\n";
  o += "  \"node_id\": " + text(s.nodeId) + ",\n";
  o += "  \"network_id\": " + text(s.networkId) + ",\n";
  o += "  \"interface\": " + text(s.iface) + ",\n";
  o += "  \"instance\": " + text(s.instance) + ",\n";
  o += "  \"listen_port\": " + std::to_string(s.listenPort) + ",\n";
  o += "  \"address\": " + text(s.address) + ",\n";
  o += "  \"coordinator\": " + text(s.coordinatorURL) + ",\n";
  o += "  \"cached_start\": " +
       (s.cachedStart ? "{\"since\": " + timeOrNull(s.cachedStart->since) +
                            ", \"cache_saved\": " + timeOrNull(s.cachedStart->saved) + "}"
                      : std::string("null")) +
       ",\n";
  o += "  \"heartbeat\": " +
       (s.heartbeat ? "{" + encodeLoop(*s.heartbeat) + encodeTotals(*s.heartbeat) + "}" : std::string("null")) +
       ",\n";
  if (s.refresh) {
    const RefreshStatus& r = *s.refresh;
    o += "  \"refresh\": {" + encodeLoop(r) + ", \"peers\": " + std::to_string(r.peers) +
         ", \"added\": " + std::to_string(r.added) + ", \"updated\": " + std::to_string(r.updated) +
         ", \"removed\": " + std::to_string(r.removed) + encodeTotals(r) + "},\n";
  } else {
    o += "  \"refresh\": null,\n";
  }
  o += std::string("  \"coordinator_up\": ") + (s.coordinatorUp ? "true" : "false") + ",\n";
  if (s.dns) o += "  \"dns\": " + encodeDnsStatus(*s.dns) + ",\n";
  if (s.routes) o += "  \"routes\": " + encodeRoutesStatus(*s.routes) + ",\n";
  return o;
}

constexpr std::string_view kFirstPeer = "\n    ", kNextPeer = ",\n    ";
std::string_view statusEnd(size_t peers) { return peers == 0 ? "]\n}\n" : "\n  ]\n}\n"; }

}  // namespace

namespace {

// What quoteJson makes of a text that needs no escape, without its copies:
// addresses, keys, endpoints and modes always are such texts.
void appendText(std::string& o, const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      o += quoteJson(s);
      return;
    }
  }
  o += '"';
  o += s;
  o += '"';
}

}  // namespace

std::string encodeStatusPeer(const PeerStatus& p) {
  std::string o;
  o.reserve(240);
  o += "{\"address\": ";
  appendText(o, p.address);
  o += ", \"public_key\": ";
  appendText(o, p.publicKey);
  o += ", \"endpoint\": ";
  if (p.endpoint.empty()) {
    o += "null";
  } else {
    appendText(o, p.endpoint);
  }
  o += ", \"mode\": ";
  appendText(o, p.path.mode);
  o += ", \"latest_handshake\": ";
  if (p.path.latestHandshake && *p.path.latestHandshake != 0) {
    appendText(o, formatUtc(*p.path.latestHandshake));
  } else {
    o += "null";
  }
  o += ", \"rx_bytes\": ";
  appendNumberOrNull(o, p.path.rxBytes);
  o += ", \"tx_bytes\": ";
  appendNumberOrNull(o, p.path.txBytes);
  o += ", \"switches\": ";
  appendNumberOrNull(o, std::optional<uint64_t>(p.path.switches));
  appendPeerRoutes(o, p.routes, p.refusedRoutes);
  o += '}';
  return o;
}

std::string encodeStatus(const Status& s) {
  std::string o = statusHead(s);
  o += "  \"peers\": [";
  for (size_t i = 0; i < s.peers.size(); ++i) {
    o += i == 0 ? kFirstPeer : kNextPeer;
    o += encodeStatusPeer(s.peers[i]);
  }
  o += statusEnd(s.peers.size());
  return o;
}

namespace {

// Readers for decodeStatus: each checks the type and reports the key it wanted.
struct Reader {
  std::string& error;
  bool fail(const std::string& key, const char* want) {
    if (error.empty()) error = "\"" + key + "\" is not " + want;
    return false;
  }
  const Json* at(const Json& o, const std::string& key) {
    auto it = o.find(key);
    return (it == o.end() || it->is_null()) ? nullptr : &*it;
  }
  bool str(const Json& o, const std::string& key, std::string& out, bool optional = false) {
    const Json* v = at(o, key);
    if (v == nullptr && optional) return true;
    if (v == nullptr || !v->is_string()) return fail(key, "a text");
    out = v->get<std::string>();
    return true;
  }
  template <typename T>
  bool num(const Json& o, const std::string& key, T& out) {
    const Json* v = at(o, key);
    if (v == nullptr || !v->is_number()) return fail(key, "a number");
    const double d = v->get<double>();
    if (d < 0 || d > 1.8e19 || d > static_cast<double>(std::numeric_limits<T>::max()))
      return fail(key, "a number in range");
    out = static_cast<T>(d);
    return true;
  }
  template <typename T>
  bool optNum(const Json& o, const std::string& key, std::optional<T>& out) {
    if (at(o, key) == nullptr) return true;
    T n{};
    if (!num(o, key, n)) return false;
    out = n;
    return true;
  }
  // Keys a file from an earlier version lacks: absent keeps the default.
  template <typename T>
  bool laterNum(const Json& o, const std::string& key, T& out) {
    return at(o, key) == nullptr || num(o, key, out);
  }
  bool laterBoolean(const Json& o, const std::string& key, bool& out) {
    return at(o, key) == nullptr || boolean(o, key, out);
  }
  bool time(const Json& o, const std::string& key, int64_t& out) {
    std::string t;
    if (!str(o, key, t, true)) return false;
    if (t.empty()) return true;
    return parseUtc(t, out) || fail(key, "a UTC time");
  }
  bool boolean(const Json& o, const std::string& key, bool& out) {
    const Json* v = at(o, key);
    if (v == nullptr || !v->is_boolean()) return fail(key, "true or false");
    out = v->get<bool>();
    return true;
  }
  bool loop(const Json& o, LoopStatus& l) {
    return time(o, "time", l.time) && boolean(o, "ok", l.ok) && str(o, "error", l.error, true) &&
           laterNum(o, "ok_total", l.okTotal) && laterNum(o, "error_total", l.errorTotal);
  }
};

}  // namespace

bool decodeStatus(const std::string& input, Status& out, std::string& error) {
  error.clear();
  Json doc;
  if (!decodeJsonValue(input, doc, &error) || !doc.is_object()) {
    if (error.empty()) error = "not a JSON object";
    return false;
  }
  Status s;
  Reader r{error};
  if (!(r.num(doc, "pid", s.pid) && r.num(doc, "process_start_ticks", s.processStart) &&
        r.str(doc, "version", s.version) && r.time(doc, "started", s.started) &&
        r.str(doc, "node_id", s.nodeId) && r.str(doc, "network_id", s.networkId) &&
        r.str(doc, "interface", s.iface) && r.str(doc, "address", s.address) &&
        r.str(doc, "coordinator", s.coordinatorURL) && r.str(doc, "instance", s.instance, true) &&
        r.laterNum(doc, "listen_port", s.listenPort)))
    return false;
  if (const Json* cs = r.at(doc, "cached_start")) {
    CachedStartStatus c;
    if (!cs->is_object()) return r.fail("cached_start", "an object");
    if (!(r.time(*cs, "since", c.since) && r.time(*cs, "cache_saved", c.saved))) return false;
    s.cachedStart = c;
  }
  if (const Json* hb = r.at(doc, "heartbeat")) {
    LoopStatus l;
    if (!hb->is_object()) return r.fail("heartbeat", "an object");
    if (!r.loop(*hb, l)) return false;
    s.heartbeat = l;
  }
  if (const Json* rf = r.at(doc, "refresh")) {
    RefreshStatus l;
    if (!rf->is_object()) return r.fail("refresh", "an object");
    if (!(r.loop(*rf, l) && r.num(*rf, "peers", l.peers) && r.num(*rf, "added", l.added) &&
          r.num(*rf, "updated", l.updated) && r.num(*rf, "removed", l.removed)))
      return false;
    s.refresh = l;
  }
  if (r.at(doc, "coordinator_up") != nullptr) {
    if (!r.boolean(doc, "coordinator_up", s.coordinatorUp)) return false;
  } else {
    // A file from before the key: the later of the two loops' outcomes.
    const LoopStatus* last = s.heartbeat ? &*s.heartbeat : nullptr;
    if (s.refresh && (last == nullptr || s.refresh->time >= last->time)) last = &*s.refresh;
    s.coordinatorUp = last == nullptr || last->ok;
  }
  if (const Json* d = r.at(doc, "dns")) {
    if (!decodeDnsStatus(*d, s.dns.emplace(), error)) return false;
  }
  if (const Json* rt = r.at(doc, "routes")) {
    RoutesStatus routes;
    if (!decodeRoutesStatus(*rt, routes, error)) return false;
    s.routes = std::move(routes);
  }
  if (const Json* peers = r.at(doc, "peers")) {
    if (!decodeStatusPeers(*peers, s.peers, error)) return false;
  }
  if (const Json* pf = r.at(doc, "peers_file")) {
    Status::PeersFile f;
    if (!pf->is_object()) return r.fail("peers_file", "an object");
    if (!(r.num(*pf, "generation", f.generation) && r.num(*pf, "count", f.count))) return false;
    s.peersFile = f;
  }
  out = std::move(s);
  return true;
}

bool decodeStatusPeers(const Json& peers, std::vector<PeerStatus>& out, std::string& error) {
  Reader r{error};
  if (!peers.is_array()) return r.fail("peers", "a list");
  std::vector<PeerStatus> list;
  list.reserve(peers.size());
  for (const Json& p : peers) {
    if (!p.is_object()) return r.fail("peers", "a list of objects");
    PeerStatus ps;
    int64_t t = 0;
    if (!(r.str(p, "address", ps.address) && r.str(p, "public_key", ps.publicKey) &&
          r.str(p, "endpoint", ps.endpoint, true) && r.str(p, "mode", ps.path.mode) &&
          r.time(p, "latest_handshake", t) && r.optNum(p, "rx_bytes", ps.path.rxBytes) &&
          r.optNum(p, "tx_bytes", ps.path.txBytes) && r.laterNum(p, "switches", ps.path.switches)))
      return false;
    if (r.at(p, "latest_handshake") != nullptr) ps.path.latestHandshake = t;
    if (!decodePeerRoutes(p, ps.routes, ps.refusedRoutes, error)) return false;
    list.push_back(std::move(ps));
  }
  out = std::move(list);
  return true;
}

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

void takeRoutes() {
  const Settings& s = settings();
  if (!s.advertiseRoutes && !s.acceptRoutes) return;
  model.routes = currentRoutesStatus();
}

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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
  LoopStatus l{now(), ok, ok ? "" : error, last ? last->okTotal : 0, last ? last->errorTotal : 0};
  ++(ok ? l.okTotal : l.errorTotal);
  return l;
}

}  // namespace

void statusStarted(std::optional<int64_t> cacheSaved) {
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
  model.started = now();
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

void statusPaths() {
  update([] { takeInstalledPeers(); });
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
