#pragma once
// Two nodes, A and B, each running the real PathWatch over a small model of
// WireGuard, on a simulated clock in steps of 100 ms. The model keeps only
// what decides whether a pair can talk:
//
// - A decrypted packet is delivered only if its inner source is in the
//   allowed IPs of the peer it came from: sent straight, the receiver must
//   have the sender's /32; through the hub, it must not.
// - A handshake completes only when both ends have each other as peers. The
//   initiator completes on the response, the responder on the first packet of
//   the new session; a peer taken off the interface and added back has lost its
//   session, and packets of the old one are dropped.
// - Sizes as counted in rx: initiation 148, response 92, keep-alive 32, data
//   32 + the padded payload.
// - A persistent keep-alive fires 5 s after the last packet either way (so two
//   idle ends settle into sending together); with no session it starts a
//   handshake instead (at most one per 5 s). Two ends whose timers an
//   exchange lost one way has put in step (an initiation answered, the
//   answer lost) collide once the path works both ways: each answers the
//   other's initiation, which replaces its own handshake, and neither
//   completes; their timers stay in step, so it happens again at every
//   keep-alive. (So wireguard-go does, checked, for as long as nothing puts
//   them out of step.) Setting it on a peer fires one at
//   once. Sessions are rekeyed by their initiator after
//   120 s and expire after 180 s.
// - The hub keeps every node alive every 4 s (unless told not to), and relays
//   between nodes whose uplinks are up. A packet relayed to a node that drops it
//   is not counted.
// - Each node checks on its own 5 s grid, late by up to 50 ms, and its wall
//   clock (which handshake times are in) can be stepped.
//
// - With `routes` on, each node also carries a LAN prefix, which the other
//   node accepts: the prefix rides on the switches as peers.cpp has it (a
//   RouteBook per node; the ToDirect switch carries what the book says), and a
//   LAN packet is routed and checked by it as the /32 is.
//
// - With `probes` on (the default), each node acts as peers.cpp does for the
//   watch's probes: it reads again whenever nextLook() falls due, sends an
//   echo (kEchoWireBytes each way, routed and accepted like data) every echoEvery to
//   each peer takeProbes() hands out, reports the first answer, or none once
//   echoWait has passed, and then checks at once. An echo that is not the
//   first of its run and arrives at a node that hears echoes (a raw socket:
//   `hearsEchoes`) tells that node's watch (told()), whose probes start at
//   once.
//
// - With `uplinkProofs` on as well (the default), each node proves its own
//   uplink when its watch asks (takeUplinkProof): answered a step later while
//   the node's uplink works (the hub's host is reached with it), given up
//   after proofWait otherwise; an answer is followed by a check at once.
//
// The network's behaviour over time is a Net: which direct directions get
// through, and whether each node's uplink works at all.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "net/routes.h"
#include "wg/pathwatch.h"

namespace vexo::sim {

using Ms = int64_t;  // simulated milliseconds since the start
constexpr Ms kStep = 100;
constexpr Ms kKeepalive = 5000, kRekeyTimeout = 5000, kRekeyAfter = 120000, kRejectAfter = 180000;
constexpr uint64_t kInitiation = 148, kResponse = 92, kKeepaliveBytes = 32, kPing = 128, kEcho = kEchoWireBytes;
constexpr Ms kNever = INT64_MIN / 4;

struct Net {
  /// Direct packets from node `from` to the other node get through at `t`
  /// (uplinks permitting).
  std::function<bool(int from, Ms t)> direct = [](int, Ms) { return true; };
  /// Node `n` is connected at all at `t`.
  std::function<bool(int n, Ms t)> uplink = [](int, Ms) { return true; };
};

// One node's peer entry for the other node, as WireGuard holds it.
struct WgPeer {
  bool present = false;
  bool allowed = false;  // holds the other node's /32
  bool endpoint = false; // knows where to send
  Ms lastTraversal = kNever;
  Ms lastInitiation = kNever;
  bool initiating = false;
  uint64_t pendingInitiation = 0;  // handshake id we sent
  uint64_t session = 0;            // id of the handshake whose keys we use
  Ms sessionAt = kNever;
  bool initiator = false;
  uint64_t responderPending = 0;  // handshake answered, not yet confirmed
  int64_t latestHandshake = 0;    // wall seconds
  uint64_t rx = 0, tx = 0;
  std::vector<std::string> prefixes;  // held beside the /32
};

struct Node {
  std::string key, ip, endpoint;  // endpoint as the coordinator lists it ("" for none)
  WgPeer peer;                    // the other node
  uint64_t hubRx = 0, hubTx = 0;
  std::unique_ptr<PathWatch> watch;
  Ms nextCheck = 0;
  Ms wallOffset = 0;
  uint64_t switches = 0;  // switches to relay or back to direct made
  uint64_t commands = 0;  // `wg set` commands run by the watch
  std::vector<std::pair<Ms, PathSwitch::Kind>> log;
  std::string lan;  // the prefix this node carries
  RouteBook book;   // the other node's prefix, as this one accepts it
  struct Probe {
    std::string key;
    Ms start, next;
    int sent = 0;  // echoes of this run so far
  };
  std::vector<Probe> probes;  // echoes under way
  uint64_t echoes = 0;        // echoes sent
  uint64_t reads = 0;         // dumps read: checks and looks
  bool hearsEchoes = true;    // sees the other's echoes come in (a raw socket)
  uint64_t told = 0;          // echoes of the other's that told this node
  uint64_t reprobes = 0;      // probes added anew for colliding handshakes
  std::optional<Ms> proofFrom;  // a proof of the uplink under way, since then
  uint64_t proofs = 0;          // proofs begun
};

const std::string kHubKey = "Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=";

class Pair {
 public:
  Node n[2];
  Net net;
  Ms now = 0;
  PathTiming timing;
  std::mt19937 rng;
  bool endpointsKnown = true;
  /// A check's switch command fails with this chance.
  double failChance = 0;
  /// The hub sends each node a keep-alive every 5 s; without, it only relays.
  bool hubKeepsAlive = true;
  /// How often it does: more often than the nodes' 5 s, as the stand-in's hub.
  Ms hubKeepalive = 4000;
  /// Each node carries its LAN and accepts the other's.
  bool routes = false;
  /// The nodes probe peers in use whose path is in doubt.
  bool probes = true;
  /// ... and prove their own uplinks when their watches ask.
  bool uplinkProofs = true;
  /// Handshakes that collided (both ends started one at the same moment).
  uint64_t collisions = 0;
  /// The two ends' handshake timers are in step: an exchange lost one way (an
  /// initiation answered, the answer lost) reset both at the same moment,
  /// and they stay so through every collision, until a handshake completes or
  /// an end adds the other anew (which fires at once, at a moment of its own).
  bool inStep = false;

  explicit Pair(uint32_t seed, PathTiming t = {}) : timing(t), rng(seed) {
    n[0].key = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
    n[0].ip = "100.64.1.2";
    n[0].endpoint = "192.0.2.2:51820";
    n[1].key = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";
    n[1].ip = "100.64.1.3";
    n[1].endpoint = "198.51.100.2:51820";
    n[0].lan = "203.0.113.0/25";
    n[1].lan = "203.0.113.128/25";
  }

  /// Node x holds the other node's LAN prefix on its peer.
  bool holdsLan(int x) const { return holds(n[x].peer, n[1 - x].lan); }

  bool direct(int x) const { return n[x].peer.present && n[x].peer.allowed; }
  bool agree() const { return direct(0) == direct(1); }

  /// Node x starts (or starts again): a new interface with the hub and, unless
  /// its list lacks it, the other node as a fresh direct peer; a new watch.
  void start(int x, bool listed = true) {
    Node& me = n[x];
    me.watch = std::make_unique<PathWatch>(timing);
    me.watch->setHub(kHubKey);
    if (probes) me.watch->enableProbes();
    if (probes && uplinkProofs) me.watch->enableUplinkProof();
    me.probes.clear();
    me.proofFrom.reset();
    me.peer = WgPeer{};
    me.hubRx = me.hubTx = 0;
    // The first check within one period: the watch of a running client is
    // on its own grid, and a starting client's first comes one period after it
    // installed its peers.
    me.nextCheck = now + std::uniform_int_distribution<Ms>(kStep, timing.check.count())(rng);
    const Node& other = n[1 - x];
    me.book = RouteBook{};
    if (!listed) return;
    if (routes) {
      const Json list = Json::array({other.lan});
      me.book.update({{other.key, "node-" + std::to_string(1 - x), other.ip, &list}}, HostFacts{});
    }
    addPeer(x, /*allowed=*/true, endpointsKnown);
    installPrefixes(x);
    me.watch->install(other.key, other.ip, endpointsKnown ? other.endpoint : "", true, mono(now));
  }

  /// The refresh brings node x a changed entry for the other node.
  void refreshChanged(int x) {
    const Node& other = n[1 - x];
    if (n[x].peer.present) {
      n[x].peer.allowed = true;
    } else {
      addPeer(x, true, endpointsKnown);
    }
    installPrefixes(x);
    n[x].watch->install(other.key, other.ip, endpointsKnown ? other.endpoint : "", true, mono(now));
  }

  /// Runs the simulation until `end`, calling `each` after every step.
  void runUntil(Ms end, const std::function<void()>& each = nullptr) {
    while (now < end) {
      now += kStep;
      // Timers due at the same moment fire together, before either packet
      // arrives: one end's keep-alive must not silence the other's.
      bool due[2];
      for (int x : {0, 1}) due[x] = n[x].peer.present && now - n[x].peer.lastTraversal >= kKeepalive;
      if (inStep && due[0] && due[1] && initiates(0) && initiates(1) && link(0) && link(1)) {
        collide();
      } else {
        for (int x : {0, 1}) {
          if (due[x]) keepalive(x);
        }
      }
      for (int x : {0, 1}) {
        if (now % kKeepalive == 0) n[x].hubTx += kKeepaliveBytes;
        if (now % hubKeepalive == 0 && hubKeepsAlive && net.uplink(x, now)) n[x].hubRx += kKeepaliveBytes;
      }
      for (int x : {0, 1}) {
        if (n[x].watch && now >= n[x].nextCheck) {
          check(x);
          n[x].nextCheck += timing.check.count();
        } else if (n[x].watch) {
          const auto look = n[x].watch->nextLook();
          if (look && mono(now) >= *look) check(x);
        }
        echoes(x);
        proof(x);
      }
      if (each) each();
    }
  }

  /// One ping from x to the other node and its reply: true when both arrive.
  bool ping(int x) { return data(x) && data(1 - x); }
  /// One packet of data from x to the other node: true when it arrives.
  bool oneWay(int x) { return data(x); }
  /// The same between a host on the LAN behind x and one behind the other.
  bool lanPing(int x) { return lanData(x) && lanData(1 - x); }

 private:
  std::chrono::steady_clock::time_point mono(Ms t) const {
    return std::chrono::steady_clock::time_point{} + std::chrono::hours(1000) + std::chrono::milliseconds(t);
  }
  int64_t wallSeconds(int x) const { return (1'790'000'000'000 + now + n[x].wallOffset) / 1000; }

  bool link(int from) const {
    return net.uplink(0, now) && net.uplink(1, now) && net.direct(from, now);
  }

  void addPeer(int x, bool allowed, bool endpoint) {
    WgPeer& p = n[x].peer;
    p = WgPeer{};
    p.present = true;
    p.allowed = allowed;
    p.endpoint = endpoint;
    inStep = false;
    keepalive(x);  // setting a keep-alive fires one at once
  }

  static bool holds(const WgPeer& p, const std::string& prefix) {
    return p.present && std::find(p.prefixes.begin(), p.prefixes.end(), prefix) != p.prefixes.end();
  }

  // Installed with its /32: the prefixes the book gives it go along.
  void installPrefixes(int x) {
    const std::string& key = n[1 - x].key;
    n[x].peer.prefixes = n[x].book.prefixesIfDirect(key);
    n[x].book.applied(key, n[x].peer.prefixes);
  }

  // From the LAN behind x to the LAN behind the other node: routed by x's
  // prefixes (else the hub's 0.0.0.0/0, and the hub has the prefix on the
  // router's peer), and dropped unless the receiver takes the LAN source from
  // the peer it came by.
  bool lanData(int x) {
    if (holdsLan(x)) return send(x, kPing) && holdsLan(1 - x);
    n[x].hubTx += kPing;
    if (!net.uplink(x, now) || !net.uplink(1 - x, now) || holdsLan(1 - x)) return false;
    n[1 - x].hubRx += kPing;
    return true;
  }

  bool sessionValid(const WgPeer& p) const { return p.session != 0 && now - p.sessionAt < kRejectAfter; }

  void traverse(WgPeer& p) { p.lastTraversal = now; }

  void initiate(int x) {
    WgPeer& p = n[x].peer;
    if (!p.endpoint || now - p.lastInitiation < kRekeyTimeout) return;
    p.lastInitiation = now;
    p.initiating = true;
    p.pendingInitiation = nextHandshake_++;
    p.tx += kInitiation;
    traverse(p);
    if (!link(x)) return;
    WgPeer& q = n[1 - x].peer;
    if (!q.present) return;  // an initiation from an unknown key is ignored
    q.rx += kInitiation;
    q.endpoint = true;  // learnt from the initiation
    traverse(q);
    q.responderPending = p.pendingInitiation;
    q.tx += kResponse;
    if (!link(1 - x)) {
      inStep = true;  // both ends' timers were just reset by this exchange
      return;
    }
    if (!p.initiating) return;
    p.rx += kResponse;
    p.initiating = false;
    p.session = p.pendingInitiation;
    p.sessionAt = now;
    p.initiator = true;
    inStep = false;
    p.latestHandshake = wallSeconds(x);
    traverse(p);
    send(x, kKeepaliveBytes);  // confirms the session to the responder
  }

  // Sends one packet of `size` on the session; false when it cannot be sent.
  bool send(int x, uint64_t size) {
    WgPeer& p = n[x].peer;
    if (!p.present || !p.endpoint) return false;
    if (!sessionValid(p)) {
      initiate(x);
      return false;  // the packet waits for the handshake; here it is lost
    }
    if (p.initiator && now - p.sessionAt >= kRekeyAfter) initiate(x);
    p.tx += size;
    traverse(p);
    if (!link(x)) return false;
    WgPeer& q = n[1 - x].peer;
    if (!q.present) return false;
    if (q.responderPending == p.session) {
      q.session = q.responderPending;
      q.responderPending = 0;
      q.sessionAt = now;
      q.initiator = false;
      q.latestHandshake = wallSeconds(1 - x);
    } else if (q.session != p.session) {
      return false;  // keys the receiver no longer has
    }
    q.rx += size;
    traverse(q);
    return true;
  }

  // A keep-alive due now would start a handshake: no session, and none tried
  // within the rekey timeout.
  bool initiates(int x) const {
    const WgPeer& p = n[x].peer;
    return p.endpoint && !sessionValid(p) && now - p.lastInitiation >= kRekeyTimeout;
  }

  // Both ends start a handshake at the same moment. Each gets the other's
  // initiation first and answers it, which replaces its own handshake, so
  // the answer to its own is no longer valid: no session either way, and each
  // end's timers, reset by what it sent and got, stay in step with the
  // other's. Until something puts them out of step, it happens again at every
  // keep-alive.
  void collide() {
    for (int x : {0, 1}) {
      WgPeer& p = n[x].peer;
      p.lastInitiation = now;
      p.initiating = false;
      p.tx += kInitiation + kResponse;
      p.rx += kInitiation;  // an answer to a handshake it no longer has is dropped uncounted
      p.responderPending = nextHandshake_++;  // answered the other's, never confirmed
      traverse(p);
    }
    ++collisions;
  }

  void keepalive(int x) {
    WgPeer& p = n[x].peer;
    p.lastTraversal = now;
    send(x, kKeepaliveBytes);
  }

  // One packet of data from x to the other node, routed by x's allowed IPs and
  // accepted by the receiver's: true when it is delivered.
  bool data(int x, uint64_t size = kPing) {
    if (direct(x)) {
      return send(x, size) && direct(1 - x);
    }
    n[x].hubTx += size;
    if (!net.uplink(x, now) || !net.uplink(1 - x, now) || direct(1 - x)) return false;
    n[1 - x].hubRx += size;
    return true;
  }

  // The echoes under way at node x: one more when due, an answer or the end of
  // the wait reported, and a check at once after a probe went unanswered.
  void echoes(int x) {
    Node& me = n[x];
    bool failed = false;
    for (auto it = me.probes.begin(); it != me.probes.end();) {
      if (now >= it->start + timing.echoWait.count()) {
        me.watch->probed(it->key, false, mono(now));
        failed = true;
        it = me.probes.erase(it);
        continue;
      }
      if (now >= it->next) {
        it->next += timing.echoEvery.count();
        ++me.echoes;
        const int index = ++it->sent;
        const bool arrived = data(x, kEcho);
        if (arrived && index >= 2 && n[1 - x].hearsEchoes && n[1 - x].watch) tell(1 - x, me.ip);
        if (arrived && data(1 - x, kEcho)) {
          me.watch->probed(it->key, true, mono(now));
          it = me.probes.erase(it);
          continue;
        }
      }
      ++it;
    }
    if (failed) check(x);
  }

  // Node x's proof of its own uplink: the verdict once due, and the next one
  // begun when its watch wants it.
  void proof(int x) {
    Node& me = n[x];
    if (!me.watch) return;
    if (me.proofFrom) {
      const bool up = net.uplink(x, now);
      if (!up && now < *me.proofFrom + timing.proofWait.count()) return;
      const Ms began = *std::exchange(me.proofFrom, std::nullopt);
      me.watch->uplinkProved(up ? PathWatch::Uplink::Up : PathWatch::Uplink::Down, mono(began), mono(now));
      if (up) check(x);
    }
    if (me.watch->takeUplinkProof(mono(now))) {
      ++me.proofs;
      me.proofFrom = now;
    }
  }

  // An echo of the other node's, not the first of its run, came in at x.
  void tell(int x, const std::string& from) {
    Node& me = n[x];
    ++me.told;
    me.watch->told(from, mono(now));
    for (const PathProbe& p : me.watch->takeProbes()) me.probes.push_back({p.key, now, now});
  }

  void check(int x) {
    Node& me = n[x];
    const std::chrono::milliseconds late(std::uniform_int_distribution<int>(0, 50)(rng));
    const auto t = mono(now) + late;
    std::vector<DumpRow> rows;
    rows.push_back({kHubKey, "203.0.113.1:10005", "0.0.0.0/0", 1'790'000'000, me.hubRx, me.hubTx});
    const std::string allowed = n[1 - x].ip + "/32";
    if (me.peer.present) {
      rows.push_back({n[1 - x].key, "198.51.100.2:51820", me.peer.allowed ? allowed : "(none)",
                      me.peer.latestHandshake, me.peer.rx, me.peer.tx});
    }
    ++me.reads;
    std::vector<PathSwitch> due = me.watch->check(rows, t);
    for (const PathProbe& p : me.watch->takeProbes()) me.probes.push_back({p.key, now, now});
    if (due.empty()) return;
    for (PathSwitch& s : due) {
      if (s.kind == PathSwitch::ToDirect) s.routes = me.book.prefixesIfDirect(s.key);
    }
    ++me.commands;
    const bool ok = std::bernoulli_distribution(failChance)(rng) == false;
    for (const PathSwitch& s : due) {
      if (ok) {
        switch (s.kind) {
          case PathSwitch::ToRelay:
            me.peer = WgPeer{};
            inStep = false;
            me.book.cleared(s.key);
            break;
          case PathSwitch::Probe:
          case PathSwitch::Reprobe:
            addPeer(x, false, !s.endpoint.empty());
            me.book.cleared(s.key);
            break;
          case PathSwitch::ToDirect:
            me.peer.allowed = true;
            me.peer.prefixes = s.routes;
            me.book.applied(s.key, s.routes);
            break;
        }
        if (s.kind == PathSwitch::Reprobe) ++me.reprobes;
        if (s.kind != PathSwitch::Probe && s.kind != PathSwitch::Reprobe) ++me.switches;
        me.log.emplace_back(now, s.kind);
      }
      me.watch->switched(s, ok, t);
    }
  }

  uint64_t nextHandshake_ = 1;
};

}  // namespace vexo::sim
