#include "wg/peers.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/console.h"
#include "base/tools.h"
#include "conf/settings.h"
#include "coord/http_url.h"
#include "net/accesspolicy.h"
#include "net/siteroutes.h"
#include "wg/echoprobe.h"
#include "wg/localpeers.h"
#include "wg/uplinkproof.h"
#include "wg/wgstate.h"

namespace vexo {

std::vector<std::string> addPeerArgs(const std::string& iface, const WantedPeer& p,
                                     const std::vector<std::string>& routes) {
  std::vector<std::string> args{"set", iface, "peer", p.key, "allowed-ips", p.ip + "/32"};
  for (const std::string& r : routes) args[5] += "," + r;
  if (!p.endpoint.empty()) {
    args.push_back("endpoint");
    args.push_back(p.endpoint);
  }
  args.push_back("persistent-keepalive");
  args.push_back("5");
  return args;
}

namespace {

// The coordinator peers on the interface, as far as we installed them, are
// the path watch's (its install and remove calls below). The start-up task
// fills it before the refresh loop exists; afterwards only the refresh loop
// adds and removes, under `mu` together with the stop flag.
std::timed_mutex mu;
std::set<std::string> reportedInvalid;  // bad entries already reported once
std::atomic<bool> stopped{false};
bool serverPeerUp = false;  // the hub peer was installed (start-up)

// The path of each installed peer. Changed only under `mu`, like the table, and
// also under `watchMu`, which alone guards reading it: a status reader never
// waits for a `wg` command that runs under `mu`.
std::mutex watchMu;

PathWatch& theWatch() {
  static PathWatch watch(settings().pathTiming);  // made once the settings are final
  return watch;
}

// The echoes of the peers in doubt: used by the path watch's thread alone.
EchoProber& theProber() {
  static EchoProber prober(settings().pathTiming);
  return prober;
}

// Proofs of this host's own uplink: used by the path watch's thread alone.
UplinkProver& theUplinkProver() {
  static UplinkProver prover(settings().pathTiming.proofWait);
  return prover;
}

template <class F>
auto withWatch(F&& fn) {
  std::lock_guard<std::mutex> lock(watchMu);
  return fn(theWatch());
}

// Called with `mu` held, after the peer's command succeeded.
void watchInstalled(const WantedPeer& p) {
  // An entry carrying the hub's key has taken over the hub peer; taking it off
  // the interface would leave no route at all. Every other peer is watched,
  // also one without an endpoint: if the far end gives up on the direct path,
  // this end must follow, or the pair cannot talk at all.
  const bool watched = p.key != settings().serverPublicKey;
  withWatch([&](PathWatch& w) { w.install(p.key, p.ip, p.endpoint, watched, std::chrono::steady_clock::now()); });
}
void watchRemoved(const std::string& key) {
  withWatch([&](PathWatch& w) { w.remove(key); });
}

// A peer new on the interface: with candidates (VEXO_LOCAL_ENDPOINTS=1) a
// probe over the nearest, its prefixes with the hub until a handshake proves
// the path; else as always. Called with `mu` held.
CommandResult addNewPeer(const WantedPeer& p, const std::vector<std::string>& candidates,
                         const std::vector<std::string>& routes) {
  if (candidates.empty()) return runCommand("wg", addPeerArgs(wgIface, p, routes));
  CommandResult r = runCommand("wg", addProbeArgs(wgIface, p.key, candidates.front()));
  if (r.ok) {
    withWatch([&](PathWatch& w) {
      w.installCandidates(p.key, p.ip, p.endpoint, candidates, std::chrono::steady_clock::now());
    });
  }
  return r;
}

const char* kAddFailed = "   ⚠️  添加 peer %s 失败: %s\n";
const char* kRelayFailed = "   ⚠️  切换 peer %s 至中转失败: %s\n";
const char* kDirectFailed = "   ⚠️  切换 peer %s 至直连失败: %s\n";

std::string entrySignature(const PeerEntry& e) { return textForm(&e); }

// Lines of the refresh and the path watch are printed only under `lineMu`,
// after a look at the stop flag, which the shutdown sets under it too: once
// stopPeerUpdates returns, not one more line comes, even from a command that
// outlasted its wait.
std::mutex lineMu;

template <class F>
bool printUnlessStopped(F&& print) {
  std::lock_guard<std::mutex> lock(lineMu);
  if (stopped) return false;
  print();
  return true;
}

}  // namespace

std::vector<std::string> serverPeerArgs() {
  const Settings& s = settings();
  return {"set", wgIface, "peer", s.serverPublicKey, "allowed-ips", "0.0.0.0/0", "endpoint",
          s.serverEndpoint, "persistent-keepalive", "5"};
}

void installServerPeer() {
  const Settings& s = settings();
  CommandResult server = runCommand("wg", serverPeerArgs());
  if (!server.ok) {
    printfmt("   ⚠️  添加服务器 peer 失败: %s\n", server.output);
  } else {
    println("   ✅ 添加服务器 peer:", s.serverEndpoint);
    serverPeerUp = true;
    withWatch([&](PathWatch& w) {
      w.setHub(s.serverPublicKey);
      if (theProber().open(wgIface)) {
        w.enableProbes();
        w.enableUplinkProof();
      }
    });
  }
}

int installPeers(std::vector<PeerEntry> list) {
  const Settings& s = settings();
  std::lock_guard<std::timed_mutex> lock(mu);
  for (const std::string& line : acceptListedRoutes(list)) consoleWrite(line);
  for (const std::string& line : policyListed(list)) consoleWrite(line);
  // Every entry checked first, and the decoded list freed before the table
  // and the path watch fill: at thousands of peers what they keep then takes
  // the list's place, instead of settling among its leftovers.
  std::vector<WantedPeer> valid;
  std::vector<std::pair<size_t, EntryCheck>> invalid;  // each reported before valid[first]
  valid.reserve(list.size());
  // Local endpoints: each peer's candidates beside it, and their lines.
  std::vector<std::vector<std::string>> candidates;
  const LocalView view = s.localEndpoints ? localView() : LocalView{};
  for (const PeerEntry& e : list) {
    EntryCheck c = checkEntry(e, nodeID, s.serverEndpoint);
    if (c.kind == EntryCheck::Valid && s.localEndpoints) {
      std::string line;
      candidates.push_back(peerCandidates(e, c.peer.ip, c.peer.endpoint, view, line));
      if (!line.empty()) consoleWrite(line);
    }
    if (c.kind == EntryCheck::Valid) valid.push_back(std::move(c.peer));
    if (c.kind != EntryCheck::Invalid) continue;
    c.signature = entrySignature(e);
    invalid.emplace_back(valid.size(), std::move(c));
  }
  list = {};
  // Most of the list was blocks too small to hold what the path watch keeps
  // of a peer, and the allocator keeps such blocks apart: merged and the whole
  // pages given back, they leave no peak of the list's and the table's at once.
  ::malloc_trim(0);
  int count = 0;
  size_t nextInvalid = 0;
  for (size_t i = 0; i <= valid.size(); ++i) {
    for (; nextInvalid < invalid.size() && invalid[nextInvalid].first == i; ++nextInvalid) {
      EntryCheck& c = invalid[nextInvalid].second;
      printfmt(kAddFailed, c.shownIP, c.reason);
      reportedInvalid.insert(std::move(c.signature));
    }
    if (i == valid.size()) break;
    WantedPeer p = std::move(valid[i]);
    const std::vector<std::string> routes = acceptedRoutesFor(p.key);
    const std::vector<std::string> none;
    const std::vector<std::string>& cands = candidates.empty() ? none : candidates[i];
    CommandResult r = addNewPeer(p, cands, routes);
    if (!r.ok) {
      printfmt(kAddFailed, p.ip, r.output);
      acceptedRoutesCleared(p.key);
      continue;
    }
    if (!cands.empty()) {
      acceptedRoutesCleared(p.key);  // a probe holds none
    } else {
      acceptedRoutesApplied(p.key, routes);
      watchInstalled(p);
    }
    ++count;
  }
  return count;
}

RefreshCounts refreshPeers(const std::vector<PeerEntry>& list) {
  const Settings& s = settings();
  RefreshCounts counts;
  bool failed = false;  // a command to try again with the next list, even an equal one
  // Last entry per key wins, as it would on the interface.
  std::map<std::string, WantedPeer> wanted;
  std::vector<std::string> order;
  std::set<std::string> invalidNow;
  std::vector<std::pair<std::string, std::string>> newInvalid;  // shown address, reason
  std::map<std::string, std::pair<std::vector<std::string>, std::string>> candidates;  // and their line
  const LocalView view = s.localEndpoints ? localView() : LocalView{};
  for (const PeerEntry& e : list) {
    EntryCheck c = checkEntry(e, nodeID, s.serverEndpoint);
    if (c.kind == EntryCheck::Valid && s.localEndpoints) {
      auto& slot = candidates[c.peer.key];
      slot.first = peerCandidates(e, c.peer.ip, c.peer.endpoint, view, slot.second);
    }
    if (c.kind == EntryCheck::Invalid) {
      std::string sig = entrySignature(e);
      if (!reportedInvalid.count(sig)) newInvalid.emplace_back(c.shownIP, c.reason);
      invalidNow.insert(std::move(sig));
    }
    if (c.kind != EntryCheck::Valid) continue;
    if (!wanted.count(c.peer.key)) order.push_back(c.peer.key);
    wanted[c.peer.key] = c.peer;
  }

  // Each command runs under the lock, after a look at the stop flag, so that
  // once the shutdown has begun nothing more is changed or printed.
  auto step = [&](auto&& fn) {
    std::unique_lock<std::timed_mutex> lock(mu);
    if (stopped) return false;
    fn();
    return true;
  };
  for (const auto& bad : newInvalid) {
    if (!step([&] { printUnlessStopped([&] { printfmt(kAddFailed, bad.first, bad.second); }); })) return counts;
  }
  auto printLines = [&](const std::vector<std::string>& lines) {
    if (!lines.empty()) printUnlessStopped([&] { for (const std::string& l : lines) consoleWrite(l); });
  };
  if (!step([&] { printLines(acceptListedRoutes(list)); printLines(policyListed(list)); })) return counts;
  reportedInvalid = std::move(invalidNow);

  // The peers on the interface as installed: the path watch holds each with
  // the address and endpoint it was installed with, so no table of our own
  // keeps them a second time. Taken once; the steps below change only peers
  // of the new list, each once.
  std::vector<PeerPath> before;
  if (!step([&] { before = peerPaths(); })) return counts;
  auto installedAs = [&](const std::string& key) -> const PeerPath* {
    auto it = std::lower_bound(before.begin(), before.end(), key,
                               [](const PeerPath& p, const std::string& k) { return p.key < k; });
    return it != before.end() && it->key == key ? &*it : nullptr;
  };
  for (const std::string& key : order) {
    const WantedPeer& want = wanted[key];
    const PeerPath* was = installedAs(key);
    if (was != nullptr && was->ip == want.ip && was->endpoint == want.endpoint) continue;
    const bool isNew = was == nullptr;
    bool go = step([&] {
      const std::vector<std::string> routes = acceptedRoutesFor(key);
      static const std::pair<std::vector<std::string>, std::string> none;
      auto found = isNew ? candidates.find(key) : candidates.end();
      const auto& slot = found == candidates.end() ? none : found->second;
      const std::vector<std::string>& cands = slot.first;
      const std::string& line = slot.second;
      if (!line.empty()) printUnlessStopped([&] { consoleWrite(line); });
      CommandResult r = isNew ? addNewPeer(want, cands, routes) : runCommand("wg", addPeerArgs(wgIface, want, routes));
      if (!r.ok) {
        printUnlessStopped([&] { printfmt(kAddFailed, want.ip, r.output); });
        failed = true;
        if (isNew) acceptedRoutesCleared(key);  // its prefixes go to another router, or the hub
        return;
      }
      if (!cands.empty()) {
        acceptedRoutesCleared(key);  // a probe holds none
      } else {
        acceptedRoutesApplied(key, routes);
        watchInstalled(want);
      }
      ++(isNew ? counts.added : counts.updated);
    });
    if (!go) return counts;
  }

  // Before any removal: a prefix whose router leaves moves to another first.
  if (!step([&] { printLines(syncAcceptedRoutes()); })) return counts;

  std::vector<std::pair<std::string, std::string>> gone;  // key, address
  for (PeerPath& p : before) {
    if (!wanted.count(p.key)) gone.emplace_back(std::move(p.key), std::move(p.ip));
  }
  std::vector<PeerPath>().swap(before);
  for (const auto& g : gone) {
    // Named, not a structured binding: clang 14 (the fuzz build) lets no lambda capture one.
    const std::string& key = g.first;
    const std::string& ip = g.second;
    // A coordinator entry may carry the hub's key; removing it would take the
    // hub peer, and with it every route, off the interface.
    if (key == s.serverPublicKey) {
      watchRemoved(key);
      continue;
    }
    bool go = step([&] {
      CommandResult r = runCommand("wg", {"set", wgIface, "peer", key, "remove"});
      if (!r.ok) {
        printUnlessStopped([&] { printfmt("   ⚠️  删除 peer %s 失败: %s\n", ip, r.output); });
        failed = true;
        return;
      }
      watchRemoved(key);
      ++counts.removed;
    });
    if (!go) return counts;
  }

  if (counts.added || counts.updated || counts.removed) {
    step([&] {
      printUnlessStopped(
          [&] { printfmt("🔄 对等节点已更新: +%d ~%d -%d\n", counts.added, counts.updated, counts.removed); });
    });
  }
  counts.complete = !failed && !stopped;
  return counts;
}

namespace {
bool switchPaths();
std::atomic<void (*)()> pathsListener{nullptr};
ReadingHooks readingHooks;  // set before the loops start
}  // namespace

void onPathsSwitched(void (*listener)()) { pathsListener = listener; }

void onReadings(ReadingHooks hooks) { readingHooks = hooks; }

bool serverPeerInstalled() { return serverPeerUp; }

void checkPeerPaths() {
  // After the lock: the status reads the peers too.
  if (switchPaths()) {
    if (auto listener = pathsListener.load()) listener();
  }
}

namespace {

// Makes the switches of one check: all in one `wg set` command. Only when that
// fails is each tried on its own, so that every peer's line says how it went.
// Returns the outcome of each, or fewer when the shutdown began in between.
std::vector<CommandResult> applySwitches(const std::vector<PathSwitch>& due) {
  std::vector<std::string> args{"set", wgIface};
  for (const PathSwitch& sw : due) {
    std::vector<std::string> more = pathSwitchArgs(sw);
    args.insert(args.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  CommandResult all = runCommand("wg", args);
  if (all.ok || due.size() == 1) return std::vector<CommandResult>(due.size(), all);
  std::vector<CommandResult> each;
  for (const PathSwitch& sw : due) {
    if (stopped) break;
    args = {"set", wgIface};
    std::vector<std::string> more = pathSwitchArgs(sw);
    args.insert(args.end(), more.begin(), more.end());
    each.push_back(runCommand("wg", args));
  }
  return each;
}

bool switchPaths() {
  std::lock_guard<std::timed_mutex> lock(mu);
  if (stopped) return false;
  const bool idle = withWatch([](PathWatch& w) { return w.idle(); });
  std::optional<WgState> state{std::in_place};
  // The self-repair makes and sees every reading (see onReadings); without
  // it, nothing is read while no peer is watched.
  std::string error;
  const bool read = readingHooks.read != nullptr ? readingHooks.read(idle, *state)
                                                 : !idle && readInterfacePeers(wgIface, *state, error);
  if (stopped) return false;
  const ReadingHooks::Outcome healed =
      readingHooks.after != nullptr ? readingHooks.after(read ? &*state : nullptr) : ReadingHooks::Unchanged;
  if (healed == ReadingHooks::Rebuilt || idle || !read) return healed != ReadingHooks::Unchanged;
  const auto readAt = std::chrono::steady_clock::now();
  std::vector<PathSwitch> due = withWatch([&](PathWatch& w) {
    std::vector<PathSwitch> d = w.check(state->rows, readAt);
    for (const PathProbe& p : w.takeProbes()) theProber().start(p, readAt);
    return d;
  });
  state.reset();
  if (due.empty() || stopped) return healed != ReadingHooks::Unchanged;
  for (PathSwitch& sw : due) {
    if (sw.kind == PathSwitch::ToDirect) sw.routes = acceptedRoutesFor(sw.key);
  }
  std::vector<CommandResult> results = applySwitches(due);
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].ok) continue;
    if (due[i].kind == PathSwitch::ToDirect) {
      acceptedRoutesApplied(due[i].key, due[i].routes);
    } else {
      acceptedRoutesCleared(due[i].key);
    }
  }
  // A prefix whose router left the direct path goes to another direct one.
  const std::vector<std::string> routeLines = stopped ? std::vector<std::string>{} : syncAcceptedRoutes();
  withWatch([&](PathWatch& w) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = 0; i < results.size(); ++i) w.switched(due[i], results[i].ok, now);
  });
  printUnlessStopped([&] {
    for (size_t i = 0; i < results.size(); ++i) {
      const PathSwitch& sw = due[i];
      const CommandResult& r = results[i];
      if (!r.ok) {
        // A probe is the first step back to direct.
        printfmt(sw.kind == PathSwitch::ToRelay ? kRelayFailed : kDirectFailed, sw.ip, r.output);
      } else if (sw.kind == PathSwitch::ToRelay) {
        printfmt("🔀 对等节点 %s 无法直连，改经服务器中转\n", sw.ip);
      } else if (sw.kind == PathSwitch::ToDirect) {
        printfmt("🔀 对等节点 %s 已恢复直连\n", sw.ip);
      }
    }
    for (const std::string& l : routeLines) consoleWrite(l);
  });
  return true;
}

}  // namespace

namespace {

// The verdict of the proof under way, if it has one, and the next proof the
// watch wants begun; true when the uplink was proven up.
bool proveUplink(UplinkProver& prover, std::chrono::steady_clock::time_point now) {
  bool up = false;
  if (const std::optional<PathWatch::Uplink> v = prover.service(now)) {
    withWatch([&](PathWatch& w) { w.uplinkProved(*v, prover.began(), now); });
    up = *v == PathWatch::Uplink::Up;
  }
  if (prover.deadline()) return up;
  if (const std::optional<std::string> to = withWatch([&](PathWatch& w) { return w.takeUplinkProof(now); })) {
    http::Url u;
    if (!http::parseUrl(settings().coordinatorURL, u) || !prover.start(*to, u.port, now))
      withWatch([&](PathWatch& w) { w.uplinkProved(PathWatch::Uplink::Unproven, now, now); });
  }
  return up;
}

}  // namespace

void watchBetweenChecks(std::chrono::steady_clock::time_point until) {
  using std::chrono::steady_clock;
  EchoProber& prober = theProber();
  UplinkProver& uplink = theUplinkProver();
  while (!stopped) {
    const auto [look, proof] = withWatch([](PathWatch& w) { return std::pair(w.nextLook(), w.nextUplinkProof()); });
    const std::optional<steady_clock::time_point> echo = prober.nextDue(), proving = uplink.deadline();
    if (!look && !echo && !proof && !proving) return;
    steady_clock::time_point next = until;
    for (const auto& t : {look, echo, proof, proving}) {
      if (t) next = std::min(next, *t);
    }
    prober.waitUntil(next, uplink.fd());
    const auto now = steady_clock::now();
    const EchoProber::Serviced got = prober.service(now);
    bool failed = false;
    for (const auto& d : got.done) {
      const auto& key = d.first;  // named for the lambda, as above
      const bool answered = d.second;
      withWatch([&](PathWatch& w) { w.probed(key, answered, now); });
      failed |= !answered;
    }
    // A far end in doubt: this end doubts too, and echoes at once.
    if (!got.told.empty()) {
      withWatch([&](PathWatch& w) {
        for (const std::string& ip : got.told) w.told(ip, now);
        for (const PathProbe& p : w.takeProbes()) prober.start(p, now);
      });
    }
    // A peer whose echoes went unanswered is switched at once, and so is one
    // waiting for its host's uplink to be proven; and so it is read anyway,
    // as the look that is due would.
    const bool proven = proveUplink(uplink, now);
    if (failed || proven || (look && now >= *look)) checkPeerPaths();
    if (now >= until) return;
  }
}

std::vector<PathWatch::OnInterface> peersOnInterface() {
  return withWatch([](PathWatch& w) { return w.onInterface(); });
}

void peersReadded(const std::vector<std::string>& keys) {
  const auto now = std::chrono::steady_clock::now();
  withWatch([&](PathWatch& w) {
    for (const std::string& k : keys) w.readded(k, now);
  });
}

bool printPeerLines(const std::vector<std::string>& lines) {
  return printUnlessStopped([&] {
    for (const std::string& l : lines) consoleWrite(l);
  });
}

std::vector<PeerPath> peerPaths() {
  return withWatch([](PathWatch& w) { return w.paths(); });
}

std::optional<std::vector<PeerPath>> peerPathsSince(uint64_t& version) {
  return withWatch([&](PathWatch& w) -> std::optional<std::vector<PeerPath>> {
    if (w.version() == version) return std::nullopt;
    version = w.version();
    return w.paths();
  });
}

void stopPeerUpdates() {
  // A command that hangs must not hold up the shutdown for ever: after 10 s it
  // goes on without the lock, and whatever is still running prints nothing.
  std::unique_lock<std::timed_mutex> lock(mu, std::chrono::seconds(10));
  std::lock_guard<std::mutex> lines(lineMu);
  stopped = true;
}

}  // namespace vexo
