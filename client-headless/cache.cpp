#include "cache.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/json.h"
#include "base/ticker.h"
#include "conf/settings.h"
#include "coord/replydigest.h"
#include "status/status.h"

namespace vexo {

namespace {

constexpr const char* kFileName = "cache.json";
constexpr int kFormat = 1;

std::string peerLine(const WantedPeer& p, const std::map<std::string, CachedRoutes>& routes) {
  std::string o = "    {\"public_key\": " + quoteJson(p.key) + ", \"ip\": " + quoteJson(p.ip) +
                  ", \"endpoint\": " + (p.endpoint.empty() ? std::string("null") : quoteJson(p.endpoint));
  if (auto it = routes.find(p.key); it != routes.end()) {
    o += ", \"node_id\": " + quoteJson(it->second.nodeId) + ", \"routes\": [";
    for (size_t i = 0; i < it->second.routes.size(); ++i) o += (i == 0 ? "" : ", ") + quoteJson(it->second.routes[i]);
    o += "]";
  }
  return o + "}";
}

// Field readers for decodeCache; each names the key it wanted.
struct Fields {
  std::string& error;
  bool fail(const std::string& what) {
    error = what;
    return false;
  }
  const Json* at(const Json& o, const char* key) {
    auto it = o.find(key);
    return (it == o.end() || it->is_null()) ? nullptr : &*it;
  }
  bool text(const Json& o, const char* key, std::string& out) {
    const Json* v = at(o, key);
    if (v == nullptr || !v->is_string()) return fail(std::string("\"") + key + "\" is not a text");
    out = v->get<std::string>();
    return true;
  }
};

// The routes of `e`, the last valid entry for `key` so far.
void keepRoutes(const PeerEntry& e, const std::string& key, std::map<std::string, CachedRoutes>& out) {
  auto routes = e.find("routes");
  if (routes == e.end() || !routes->is_array()) {
    out.erase(key);
    return;
  }
  CachedRoutes r;
  if (auto id = e.find("node_id"); id != e.end() && id->is_string()) r.nodeId = id->get<std::string>();
  // An element that is no text is refused at every install: nothing to keep.
  for (const Json& p : *routes) {
    if (p.is_string()) r.routes.push_back(p.get<std::string>());
  }
  out[key] = std::move(r);
}

}  // namespace

std::string encodeCache(const StartCache& c) {
  std::string o = "{\n";
  o += "  \"format\": " + std::to_string(kFormat) + ",\n";
  o += "  \"saved\": " + quoteJson(formatUtc(c.saved)) + ",\n";
  o += "  \"network_id\": " + quoteJson(c.networkId) + ",\n";
  o += "  \"public_key\": " + quoteJson(c.publicKey) + ",\n";
  o += "  \"address\": " + quoteJson(c.address) + ",\n";
  o += "  \"interface\": " + quoteJson(c.iface) + ",\n";
  o += "  \"peers\": [";
  for (size_t i = 0; i < c.peers.size(); ++i) o += (i == 0 ? "\n" : ",\n") + peerLine(c.peers[i], c.routes);
  o += c.peers.empty() ? "]\n" : "\n  ]\n";
  o += "}\n";
  return o;
}

bool decodeCache(std::string_view text, StartCache& out, std::string& error) {
  error.clear();
  Json doc;
  if (!decodeJsonValue(text, doc, &error) || !doc.is_object()) {
    if (error.empty()) error = "not a JSON object";
    return false;
  }
  Fields f{error};
  const Json* format = f.at(doc, "format");
  if (format == nullptr || !format->is_number() || format->get<double>() != kFormat)
    return f.fail("\"format\" is not " + std::to_string(kFormat));
  StartCache c;
  std::string saved;
  if (!(f.text(doc, "saved", saved) && f.text(doc, "network_id", c.networkId) &&
        f.text(doc, "public_key", c.publicKey) && f.text(doc, "address", c.address) &&
        f.text(doc, "interface", c.iface)))
    return false;
  if (!parseUtc(saved, c.saved)) return f.fail("\"saved\" is not a UTC time");
  if (c.networkId.empty()) return f.fail("\"network_id\" is empty");
  if (!isIPv4(c.address)) return f.fail("\"address\" is not an IPv4 address");
  // The name goes to `ip link del`: only the two the client ever makes.
  // (With VEXO_IFACE the setting names the interface, not the cache.)
  if (c.iface != "wg0" && c.iface != "vexo-relay" && settings().iface.empty()) return f.fail("\"interface\" is neither wg0 nor vexo-relay");
  const Json* peers = f.at(doc, "peers");
  if (peers == nullptr || !peers->is_array()) return f.fail("\"peers\" is not a list");
  for (const Json& p : *peers) {
    WantedPeer wanted;
    if (!p.is_object()) return f.fail("\"peers\" holds something other than an object");
    if (!(f.text(p, "public_key", wanted.key) && f.text(p, "ip", wanted.ip))) return false;
    if (f.at(p, "endpoint") != nullptr && !f.text(p, "endpoint", wanted.endpoint)) return false;
    if (!isWireGuardKey(wanted.key)) return f.fail("a peer's \"public_key\" is not a WireGuard key");
    if (!isIPv4(wanted.ip)) return f.fail("a peer's \"ip\" is not an IPv4 address");
    if (!wanted.endpoint.empty() && !isEndpoint(wanted.endpoint)) return f.fail("a peer's \"endpoint\" is not host:port");
    // Routes came later: a cache without them is still whole.
    if (const Json* routes = f.at(p, "routes")) {
      CachedRoutes r;
      if (f.at(p, "node_id") != nullptr && !f.text(p, "node_id", r.nodeId)) return false;
      if (!routes->is_array()) return f.fail("a peer's \"routes\" is not a list");
      for (const Json& e : *routes) {
        if (!e.is_string()) return f.fail("a peer's \"routes\" holds something other than a text");
        r.routes.push_back(e.get<std::string>());
      }
      c.routes[wanted.key] = std::move(r);
    }
    c.peers.push_back(std::move(wanted));
  }
  out = std::move(c);
  return true;
}

std::string cacheMismatch(const StartCache& c, const Config& cfg) {
  if (c.networkId != cfg.NetworkID) return "it is for network " + c.networkId + ", not " + cfg.NetworkID;
  if (cfg.WGPublic.empty()) return "the configuration holds no public key to match it against";
  if (c.publicKey != cfg.WGPublic) return "it is for another node key";
  return "";
}

std::vector<WantedPeer> usablePeers(const std::vector<PeerEntry>& list, const std::string& self,
                                  const std::string& serverEndpoint, std::map<std::string, CachedRoutes>* routes) {
  std::vector<WantedPeer> out;
  std::map<std::string, size_t> slot;  // key -> index in out
  for (const PeerEntry& e : list) {
    EntryCheck c = checkEntry(e, self, serverEndpoint);
    if (c.kind != EntryCheck::Valid) continue;
    if (routes != nullptr) keepRoutes(e, c.peer.key, *routes);
    auto [it, fresh] = slot.emplace(c.peer.key, out.size());
    if (fresh) {
      out.push_back(std::move(c.peer));
    } else {
      out[it->second] = std::move(c.peer);
    }
  }
  return out;
}

std::vector<PeerEntry> peerEntries(const std::vector<WantedPeer>& peers,
                                   const std::map<std::string, CachedRoutes>& routes) {
  std::vector<PeerEntry> out;
  out.reserve(peers.size());
  for (const WantedPeer& p : peers) {
    Json e = {{"public_key", p.key}, {"ip", p.ip}};
    if (!p.endpoint.empty()) e["endpoint"] = p.endpoint;
    if (auto it = routes.find(p.key); it != routes.end()) {
      e["node_id"] = it->second.nodeId;
      e["routes"] = it->second.routes;
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

std::atomic<bool> enabled{false};

// The process's cache. The start-up task, the refresh and the background join
// all come here; one lock keeps the model and the file in step.
std::mutex mu;
// What the file should hold; nullopt: nothing to keep. Once written, its peers
// (and their routes) are the file's alone (the interface's table has them too): the model keeps
// their digest, and reads them back in the rare case that needs them.
std::optional<StartCache> model;
ReplyDigest writtenPeers;  // of model's peers as last written (or used)
bool peersDropped = false;  // model's peers are only in the file
bool unwritten = false;    // the last write of `model` failed
std::optional<std::vector<WantedPeer>> startPeers;
std::map<std::string, CachedRoutes> startRoutes;
bool stopped = false;
std::string lastFailure;

// A write cut short by a crash leaves its temporary file (see
// writeFileAtomically); nobody else writes in this directory.
void removeLeftovers() {
  const std::string prefix = std::string(".") + kFileName + ".tmp-";
  DIR* d = ::opendir(settings().stateDir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) (void)::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

ReplyDigest digestPeers(const std::vector<WantedPeer>& peers, const std::map<std::string, CachedRoutes>& routes) {
  std::string lines;
  for (const WantedPeer& p : peers) lines += peerLine(p, routes) + "\n";
  return digestReply(lines);
}

// The model's peers are in the file: only their digest stays.
void dropPeersLocked() {
  writtenPeers = digestPeers(model->peers, model->routes);
  std::vector<WantedPeer>().swap(model->peers);
  model->routes.clear();
  peersDropped = true;
}

// Called with `mu` held. A failed write is tried again at the next change.
void writeLocked(StartCache c) {
  c.saved = unixNow();
  model = std::move(c);
  peersDropped = false;
  (void)::mkdir(settings().stateDir.c_str(), 0700);
  removeLeftovers();
  std::string error;
  unwritten = !writeFileAtomically(cachePath(), encodeCache(*model), error, 0600);
  if (unwritten) {
    // Said once: a disk that stays full must not fill the journal too.
    if (error != lastFailure) println("⚠️  保存启动缓存失败:", error);
    lastFailure = error;
  } else {
    lastFailure.clear();
    dropPeersLocked();
  }
}

template <typename Fn>
void withCache(Fn&& fn) {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mu);
  if (stopped) return;
  fn();
}

}  // namespace

bool cachedStartEnabled() { return enabled; }

void setCachedStartEnabled(bool on) { enabled = on; }

void configureCachedStart() {
  const char* flag = ::getenv("VEXO_CACHED_START");
  enabled = flag != nullptr && std::string_view(flag) == "1";
  if (!enabled) return;
  // systemd lists one directory per StateDirectory= entry, separated by ':'.
  if (const char* dirs = ::getenv("STATE_DIRECTORY"); dirs != nullptr && dirs[0] == '/') {
    std::string first(dirs);
    first = first.substr(0, first.find(':'));
    settings().stateDir = first;
  }
}

std::string cachePath() { return settings().stateDir + "/" + kFileName; }

bool loadCache(StartCache& out, std::string& why) {
  const std::string path = cachePath();
  removeLeftovers();
  std::string text, error;
  switch (readWholeFile(path, text, error, size_t{64} << 20)) {
    case ReadStatus::Ok:
      break;
    case ReadStatus::Failed: {
      struct stat st;
      why = (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) ? "there is no cache at " + path : error;
      return false;
    }
    case ReadStatus::TooLarge:
      why = error;
      return false;
  }
  if (!decodeCache(text, out, error)) {
    why = path + " is damaged: " + error;
    return false;
  }
  why = cacheMismatch(out, config);
  return why.empty();
}

void cacheUse(const StartCache& c) {
  withCache([&] {
    model = c;
    dropPeersLocked();
  });
}

void cacheStartList(const std::vector<PeerEntry>& list, bool fetched) {
  withCache([&] {
    if (!fetched) return;
    startRoutes.clear();
    startPeers = usablePeers(list, nodeID, settings().serverEndpoint, settings().acceptRoutes ? &startRoutes : nullptr);
  });
}

void cacheJoined() {
  withCache([&] {
    StartCache c{0, config.NetworkID, config.WGPublic, config.AssignedIP, wgIface, {}, {}};
    if (startPeers) {
      c.peers = std::move(*startPeers);
      c.routes = std::move(startRoutes);
    } else {
      // The coordinator gave no list this time: the last one applied still
      // describes the network better than none.
      StartCache previous;
      std::string why;
      if (loadCache(previous, why)) {
        c.peers = std::move(previous.peers);
        c.routes = std::move(previous.routes);
      }
    }
    startPeers.reset();
    startRoutes.clear();
    writeLocked(std::move(c));
  });
}

void cacheRejoined(const std::string& address) {
  withCache([&] {
    // After a refusal the cache was dropped; the refresh that follows the join
    // brings the peers back.
    StartCache c = model ? *model : StartCache{0, config.NetworkID, config.WGPublic, address, wgIface, {}, {}};
    c.address = address;
    if (model && peersDropped) {
      StartCache onDisk;
      std::string why;
      if (!loadCache(onDisk, why)) {
        // Never a cache without its peers: the next list writes it whole.
        model->address = address;
        unwritten = true;
        return;
      }
      c.peers = std::move(onDisk.peers);
      c.routes = std::move(onDisk.routes);
    }
    writeLocked(std::move(c));
  });
}

void cachePeers(const std::vector<PeerEntry>& list, bool changed) {
  withCache([&] {
    // Checking every entry again costs tens of milliseconds for thousands of
    // peers: only when the refresh changed the interface, or the last write
    // is still owed.
    if (!model || !(changed || unwritten)) return;
    std::map<std::string, CachedRoutes> routes;
    std::vector<WantedPeer> peers =
        usablePeers(list, nodeID, settings().serverEndpoint, settings().acceptRoutes ? &routes : nullptr);
    if (!unwritten && digestPeers(peers, routes) == writtenPeers) return;
    StartCache c = *model;
    c.peers = std::move(peers);
    c.routes = std::move(routes);
    writeLocked(std::move(c));
  });
}

bool cacheWriteOwed() {
  if (!enabled) return false;
  std::lock_guard<std::mutex> lock(mu);
  return unwritten && !stopped;
}

void cacheForget() {
  withCache([&] {
    model.reset();
    unwritten = false;
    (void)::unlink(cachePath().c_str());
  });
}

void cacheStop() {
  std::lock_guard<std::mutex> lock(mu);
  stopped = true;
}

}  // namespace vexo
