/*
 * Keeps the client's state as one model, publishes it as a JSON file, and can read such a file
 * back. statusStarted fills the model and lets the later hooks through; each of those changes the
 * model and rewrites the whole file, until statusStopped shuts them out and removes it.
 * encodeStatus and decodeStatus mirror each other, so a key added or renamed in one must change in
 * the other.
 */
#include "status.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "config.h"
#include "coordinator.h"
#include "fsutil.h"
#include "json.h"
#include "settings.h"

namespace vexo {

std::string formatUtc(int64_t unixSeconds) {
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  if (::gmtime_r(&t, &parts) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

// Text after the Z is refused, and unixSeconds is left alone on failure. timegm takes the parts as
// UTC, whatever the local time zone.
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
  // The last ')' closes field 2. Each blank found opens the next field, so after 20 steps pos
  // stands on the blank before field 22, the start time in clock ticks since boot. A result of 0
  // means it could not be read.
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
std::string textOrNull(const std::string& s) { return s.empty() ? "null" : quoteJson(s); }
std::string timeOrNull(int64_t t) { return t == 0 ? "null" : quoteJson(formatUtc(t)); }
template <typename T>
std::string numberOrNull(const std::optional<T>& n) { return n ? std::to_string(*n) : "null"; }

// Gives the members without braces, so that the refresh object can add its counts after them. The
// error of a loop that went well is written as null, whatever the field holds.
std::string encodeLoop(const LoopStatus& l) {
  return "\"time\": " + timeOrNull(l.time) + ", \"ok\": " + (l.ok ? "true" : "false") +
         ", \"error\": " + (l.ok ? "null" : text(l.error));
}

}  // namespace

// Builds the text by hand in a fixed order. Each top-level member but peers ends in a comma, so
// peers must stay last or the commas must move with it.
std::string encodeStatus(const Status& s) {
  std::string o = "{\n";
  o += "  \"pid\": " + std::to_string(s.pid) + ",\n";
  o += "  \"process_start_ticks\": " + std::to_string(s.processStart) + ",\n";
  o += "  \"version\": " + text(s.version) + ",\n";
  o += "  \"started\": " + timeOrNull(s.started) + ",\n";
  o += "  \"node_id\": " + text(s.nodeId) + ",\n";
  o += "  \"network_id\": " + text(s.networkId) + ",\n";
  o += "  \"interface\": " + text(s.iface) + ",\n";
  o += "  \"address\": " + text(s.address) + ",\n";
  o += "  \"coordinator\": " + text(s.coordinatorURL) + ",\n";
  o += "  \"cached_start\": " +
       (s.cachedStart ? "{\"since\": " + timeOrNull(s.cachedStart->since) +
                            ", \"cache_saved\": " + timeOrNull(s.cachedStart->saved) + "}"
                      : std::string("null")) +
       ",\n";
  o += "  \"heartbeat\": " + (s.heartbeat ? "{" + encodeLoop(*s.heartbeat) + "}" : std::string("null")) + ",\n";
  if (s.refresh) {
    const RefreshStatus& r = *s.refresh;
    o += "  \"refresh\": {" + encodeLoop(r) + ", \"peers\": " + std::to_string(r.peers) +
         ", \"added\": " + std::to_string(r.added) + ", \"updated\": " + std::to_string(r.updated) +
         ", \"removed\": " + std::to_string(r.removed) + "},\n";
  } else {
    o += "  \"refresh\": null,\n";
  }
  o += "  \"peers\": [";
  for (size_t i = 0; i < s.peers.size(); ++i) {
    const PeerStatus& p = s.peers[i];
    o += i == 0 ? "\n" : ",\n";
    o += "    {\"address\": " + text(p.address) + ", \"public_key\": " + text(p.publicKey) +
         ", \"endpoint\": " + textOrNull(p.endpoint) + ", \"mode\": " + text(p.path.mode) +
         ", \"latest_handshake\": " + (p.path.latestHandshake ? timeOrNull(*p.path.latestHandshake) : "null") +
         ", \"rx_bytes\": " + numberOrNull(p.path.rxBytes) + ", \"tx_bytes\": " + numberOrNull(p.path.txBytes) + "}";
  }
  o += s.peers.empty() ? "]\n" : "\n  ]\n";
  o += "}\n";
  return o;
}

namespace {

// Readers for decodeStatus: each checks the type and reports the key it wanted.
struct Reader {
  std::string& error;
  // Keeps the first failure only, and returns false so that a chain of && stops there.
  bool fail(const std::string& key, const char* want) {
    if (error.empty()) error = "\"" + key + "\" is not " + want;
    return false;
  }
  // A missing key and a null look the same to the readers. The pointer is into o and lasts no
  // longer than it.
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
    // 1.8e19 lies just below 2^64, about 1.845e19, so a value let through fits a uint64_t.
    if (d < 0 || d > 1.8e19) return fail(key, "a number in range");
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
  bool time(const Json& o, const std::string& key, int64_t& out) {
    std::string t;
    if (!str(o, key, t, true)) return false;
    // Absent, null and empty all keep the old value of out, the counterpart of the null that
    // timeOrNull writes.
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
    return time(o, "time", l.time) && boolean(o, "ok", l.ok) && str(o, "error", l.error, true);
  }
};

}  // namespace

// Fills a local Status and moves it to out at the end, so a failure at any point leaves out
// untouched. Clearing error first matters, as fail writes only into an empty one. Keys it does not
// know are ignored, and a missing peers list counts as empty.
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
        r.str(doc, "coordinator", s.coordinatorURL)))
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
  const Json* peers = r.at(doc, "peers");
  if (peers != nullptr) {
    if (!peers->is_array()) return r.fail("peers", "a list");
    for (const Json& p : *peers) {
      if (!p.is_object()) return r.fail("peers", "a list of objects");
      PeerStatus ps;
      std::optional<int64_t> hs;
      int64_t t = 0;
      if (!(r.str(p, "address", ps.address) && r.str(p, "public_key", ps.publicKey) &&
            r.str(p, "endpoint", ps.endpoint, true) && r.str(p, "mode", ps.path.mode) &&
            r.time(p, "latest_handshake", t) && r.optNum(p, "rx_bytes", ps.path.rxBytes) &&
            r.optNum(p, "tx_bytes", ps.path.txBytes)))
        return false;
      // time gives true for an absent value too, so presence is asked for again to keep the
      // optional empty in that case.
      if (r.at(p, "latest_handshake") != nullptr) ps.path.latestHandshake = t;
      s.peers.push_back(std::move(ps));
    }
  }
  out = std::move(s);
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
// Atomic because statusStopped clears it before it takes mu, while update reads it under mu.
std::atomic<bool> active{false};

int64_t now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The peers as the path watch last saw them (it tracks every installed
// coordinator peer), so no `wg` runs for the status. Handshake and byte counts
// stay absent until a dump has shown something of them.
void takeInstalledPeers() {
  std::vector<PeerStatus> fresh;
  for (const PeerPath& p : peerPaths()) {
    PeerStatus ps{p.ip, p.key, p.endpoint, {}};
    ps.path.mode = pathModeName(p.mode);
    if (p.latestHandshake != 0 || p.rxBytes != 0 || p.txBytes != 0) {
      ps.path.latestHandshake = p.latestHandshake;
      ps.path.rxBytes = p.rxBytes;
      ps.path.txBytes = p.txBytes;
    }
    fresh.push_back(std::move(ps));
  }
  model.peers = std::move(fresh);
}

// The status is a convenience for operators: a write that fails (no /run/vexo,
// a full disk) is passed over in silence and tried again next time.
void writeLocked() {
  // An empty path switches the file off; the model is still kept up to date for currentStatus.
  const std::string& path = settings().statusPath;
  if (path.empty()) return;
  const size_t slash = path.find_last_of('/');
  // Creates just the last directory: for /run/vexo/status that is /run/vexo, and /run must exist.
  // A slash at position 0 means the root, which needs none. An existing directory makes mkdir
  // fail, which does no harm.
  if (slash != std::string::npos && slash > 0) (void)::mkdir(path.substr(0, slash).c_str(), 0755);
  std::string error;
  (void)writeFileAtomically(path, encodeStatus(model), error, 0644);
}

// Runs fn and writes the file under one hold of mu. fn must not call anything that takes mu
// itself, such as currentStatus: one thread locking a std::mutex twice is undefined behaviour, in
// practice a deadlock. Before statusStarted and after statusStopped it does nothing.
template <typename Fn>
void update(Fn&& fn) {
  std::lock_guard<std::mutex> lock(mu);
  if (!active) return;
  fn();
  writeLocked();
}

}  // namespace

// Starts from an empty model, so nothing of an earlier run shows. cacheSaved, when given, fills
// cached_start, whose since is the start time itself. active is set under mu and after the model
// is filled, so no update can write it half done.
void statusStarted(std::optional<int64_t> cacheSaved) {
  std::lock_guard<std::mutex> lock(mu);
  model = Status{};
  model.pid = static_cast<long>(::getpid());
  model.processStart = processStartTicks(model.pid);
  model.version = CLIENT_VERSION;
  model.started = now();
  model.nodeId = nodeID;
  model.networkId = config.NetworkID;
  model.iface = wgIface;
  model.address = config.AssignedIP;
  model.coordinatorURL = settings().coordinatorURL;
  if (cacheSaved) model.cachedStart = CachedStartStatus{model.started, *cacheSaved};
  takeInstalledPeers();
  active = true;
  writeLocked();
}

void statusHeartbeat(bool ok, const std::string& error) {
  update([&] {
    takeInstalledPeers();  // the handshakes and bytes the path watch read since
    model.heartbeat = LoopStatus{now(), ok, ok ? "" : error};
  });
}

void statusRefresh(bool ok, const std::string& error, const RefreshCounts& counts) {
  update([&] {
    takeInstalledPeers();
    RefreshStatus r;
    static_cast<LoopStatus&>(r) = LoopStatus{now(), ok, ok ? "" : error};
    // Counted from the list just taken, so takeInstalledPeers has to run first.
    r.peers = static_cast<int>(model.peers.size());
    r.added = counts.added;
    r.updated = counts.updated;
    r.removed = counts.removed;
    model.refresh = r;
  });
}

// Takes the new address and drops the cached start, so cached_start reads null from this write on.
void statusRejoined(const std::string& address) {
  update([&] {
    model.address = address;
    model.cachedStart.reset();
  });
}

void statusPaths() {
  update([] { takeInstalledPeers(); });
}

// The order matters: with active cleared first, an update still waiting for mu finds it false and
// returns, and one already past that test holds mu, so the unlink comes after its write.
void statusStopped() {
  active = false;
  // Wait for a write under way, so that it cannot put the file back after us.
  std::lock_guard<std::mutex> lock(mu);
  if (!settings().statusPath.empty()) (void)::unlink(settings().statusPath.c_str());
}

// Gives a copy, so the caller reads it without the lock; after statusStopped it is the last state.
Status currentStatus() {
  std::lock_guard<std::mutex> lock(mu);
  return model;
}

}  // namespace vexo
