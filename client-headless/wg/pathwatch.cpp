#include "wg/pathwatch.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/text.h"
#include "coord/peerentry.h"

// Test builds only: 1 to 9 builds a deliberately wrong rule, which the pair
// simulator's tests must catch (tests/CMakeLists.txt runs them against it).
#ifndef VEXO_PATHWATCH_MUTANT
#define VEXO_PATHWATCH_MUTANT 0
#endif

namespace vexo {

namespace {

// Splits `line` at tabs into exactly `n` fields.
bool splitFields(std::string_view line, std::string_view* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    if ((tab == std::string_view::npos) != (i == n - 1)) return false;
    out[i] = line.substr(0, tab);
    if (tab != std::string_view::npos) line.remove_prefix(tab + 1);
  }
  return true;
}


}  // namespace

std::optional<std::vector<DumpRow>> parseDump(std::string_view text, DumpInterface* iface) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  std::vector<DumpRow> rows;
  bool first = true;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (first) {
      // private key, public key, listen port, fwmark
      std::string_view f[4];
      uint16_t port;
      if (!splitFields(line, f, 4) || !parseDigits(f[2], port)) return std::nullopt;
      if (iface != nullptr) *iface = {f[1], port};
      first = false;
    } else {
      // public key, preshared key, endpoint, allowed ips, latest handshake,
      // transfer rx, transfer tx, persistent keep-alive
      std::string_view f[8];
      DumpRow r;
      uint16_t keepalive = 0;
      if (!splitFields(line, f, 8) || !isWireGuardKey(f[0]) || !parseDigits(f[4], r.latestHandshake) ||
          !parseDigits(f[5], r.rx) || !parseDigits(f[6], r.tx) || (f[7] != "off" && !parseDigits(f[7], keepalive)))
        return std::nullopt;
      r.key = f[0];
      r.endpoint = f[2];
      r.allowedIPs = f[3];
      r.keepalive = keepalive;
      rows.push_back(r);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

const char* pathModeName(PathMode m) { return m == PathMode::Relay ? "relay" : "direct"; }

std::vector<std::string> pathSwitchArgs(const PathSwitch& s) {
  switch (s.kind) {
    case PathSwitch::ToRelay:
      return {"peer", s.key, "remove"};
    case PathSwitch::Probe:
    case PathSwitch::Reprobe: {
      std::vector<std::string> args{"peer", s.key};
      if (s.kind == PathSwitch::Reprobe) args.insert(args.end(), {"remove", "peer", s.key});
      if (!s.endpoint.empty()) args.insert(args.end(), {"endpoint", s.endpoint});
      args.insert(args.end(), {"persistent-keepalive", "5"});
      return args;
    }
    case PathSwitch::ToDirect:
      break;
  }
  std::string allowed = s.ip + "/32";
  for (const std::string& r : s.routes) allowed += "," + r;
  return {"peer", s.key, "allowed-ips", allowed};
}

void PathWatch::install(const std::string& key, const std::string& ip, const std::string& endpoint, bool watched,
                        time_point now) {
  if (!trials_.empty()) {
    if (auto t = trials_.find(std::string_view(key)); t != trials_.end()) trials_.erase(t);
  }
  Peer fresh;
  fresh.hold = t_.relayHold;
  auto it = peers_.find(std::string_view(key));
  const bool onInterface = it != peers_.end() && it->second.state != State::Removed;
  if (it != peers_.end()) {
    fresh.shown.switches = it->second.shown.switches;
    if (it->second.watched) --watched_;
  }
  if (onInterface) {
    // The same peer, changed: its session and counters go on.
    const Peer& old = it->second;
    fresh.shown = old.shown;
    fresh.lastRx = old.lastRx;
    fresh.lastTx = old.lastTx;
    fresh.lastHandshake = old.lastHandshake;
    if (old.state == State::Direct) {
      fresh.state = State::Direct;
      fresh.heardAt = now;  // a fresh chance on what may be a new endpoint
    }
  } else {
    // New on the interface: WireGuard starts its counters from nothing.
    fresh.lastRx = 0;
    fresh.lastTx = 0;
    fresh.lastHandshake = 0;
  }
  fresh.shown.ip.assign(ip);
  fresh.shown.endpoint.assign(endpoint);
  fresh.shown.mode = PathMode::Direct;
  fresh.watched = watched;
  fresh.switchedAt = now;
  if (watched) ++watched_;
  if (it != peers_.end()) {
    it->second = std::move(fresh);
  } else {
    peers_.emplace(Key(key), std::move(fresh));
  }
  ++version_;
}

void PathWatch::installCandidates(const std::string& key, const std::string& ip, const std::string& listed,
                                  std::vector<std::string> candidates, time_point now) {
  install(key, ip, listed, true, now);
  if (candidates.empty()) return;
  Peer& p = peers_.find(std::string_view(key))->second;
  // Added as a probe: as after a hold, but at once.
  p.state = State::Probing;
  p.shown.mode = PathMode::Relay;
  p.probeAt = now;
  p.probeFrom = now;
  p.reprobeAfter = 2;
  Trial& t = trials_[Key(key)];
  t = Trial{std::move(candidates), 0, {}, listed};
  if (t.candidates[0] != listed) t.tries.push_back(now);
}

std::string PathWatch::candidateEndpoint(const std::string& key) const {
  auto it = trials_.find(std::string_view(key));
  return it == trials_.end() ? std::string() : it->second.candidates[it->second.at];
}

std::optional<std::string> PathWatch::nextCandidate(const Key& key, bool fresh, time_point now) {
  auto it = trials_.find(key);
  if (it == trials_.end()) return std::nullopt;
  Trial& t = it->second;
  std::erase_if(t.tries, [&](time_point at) { return now - at >= std::chrono::hours(1); });
  size_t next = fresh ? 0 : t.at + 1;
  if (next >= t.candidates.size()) return std::nullopt;
  // Past the budget only the listed endpoint is tried, if there is one.
  if (t.tries.size() >= kCandidateTriesPerHour && t.candidates[next] != t.listed) {
    if (t.candidates.back() != t.listed || t.at == t.candidates.size() - 1) return std::nullopt;
    next = t.candidates.size() - 1;
  }
  t.at = next;
  if (t.candidates[next] != t.listed) t.tries.push_back(now);
  ++version_;
  return t.candidates[next];
}

void PathWatch::remove(const std::string& key) {
  if (!trials_.empty()) {
    if (auto t = trials_.find(std::string_view(key)); t != trials_.end()) trials_.erase(t);
  }
  auto it = peers_.find(std::string_view(key));
  if (it == peers_.end()) return;
  if (it->second.watched) --watched_;
  peers_.erase(it);
  ++version_;
}

namespace {

// What came in since the last reading, from the rx counter: true when it is
// more than handshake initiations. A one-way path delivers the far end's
// initiations (148 bytes each) and nothing else; a session's keep-alives (32),
// a handshake response (92) or data make any other sum.
constexpr uint64_t kInitiationBytes = 148;
bool heardSince(std::optional<uint64_t> last, uint64_t rx) {
  if (!last) return false;
  // A counter that went down belongs to a peer made anew.
  const uint64_t got = rx >= *last ? rx - *last : rx;
  return got % kInitiationBytes != 0;
}

// True when `got` is `least` to 16 echoes and besides at most two keep-alives
// or one initiation. Echoes are of a size little else has, so that the far
// end's echoes, which still arrive over a path cut the other way, do not count
// as the peer talking, and echoes either way do not make a peer in use.
bool echoesOnly(uint64_t got, uint64_t least) {
  for (uint64_t n = least; n <= 16; ++n) {
    for (uint64_t other : {0u, 32u, 64u, 148u}) {
      if (got == n * kEchoWireBytes + other) return true;
    }
  }
  return false;
}

// A check's window holds at most two keep-alives each way and one handshake;
// more than that, either way, is data: the peer is in use.
constexpr uint64_t kControlBytes = 2 * 32 + kInitiationBytes + 92;

}  // namespace

void PathWatch::readUse(Use& u, const DumpRow& row, time_point now) {
  auto restart = [&] {
    u.from = now;
    u.rx = row.rx;
    u.tx = row.tx;
  };
  if (!u.from || row.rx < u.rx || row.tx < u.tx) return restart();
  auto data = [](uint64_t got) { return got > kControlBytes && !echoesOnly(got, 1); };
  if (data(row.rx - u.rx) || data(row.tx - u.tx)) {
    u.at = now;
    restart();
  } else if (past(*u.from, t_.check, now)) {
    restart();
  }
}

std::optional<PathWatch::time_point> PathWatch::nextLook() const {
  if (!lastRead_ || !((probes_ && anyInUse_) || returning_)) return std::nullopt;
  auto every = t_.look;
  if (peers_.size() > t_.lookPeers) {
    const auto n = static_cast<int64_t>(peers_.size()), most = static_cast<int64_t>(t_.lookPeers);
    every = std::min(t_.check, t_.look * n / most);
  }
  return *lastRead_ + every;
}

void PathWatch::told(std::string_view ip, time_point now) {
  if (!probes_) return;
  auto it = std::find_if(peers_.begin(), peers_.end(), [&](const auto& kv) { return kv.second.shown.ip.view() == ip; });
  if (it == peers_.end()) return;
  Peer& p = it->second;
#if VEXO_PATHWATCH_MUTANT == 3
  return;  // mutant: the far end's doubt is not heeded
#endif
  if (!p.watched || p.state != State::Direct || p.doubt != Peer::Doubt::None || !inUse(p, now)) return;
  p.doubt = Peer::Doubt::Probing;
  // This end may well hear the peer all along; what comes in after this moment
  // is what shows that its own uplink works.
  p.quietFrom = now;
  dueProbes_.push_back({it->first.str(), p.shown.ip.str()});
  anyInUse_ = true;
}

void PathWatch::probed(const std::string& key, bool answered, time_point now) {
  auto it = peers_.find(std::string_view(key));
  if (it == peers_.end()) return;
  Peer& p = it->second;
  if (p.doubt != Peer::Doubt::Probing || p.state != State::Direct) return;
  if (answered) {
    // A round trip over the direct path: it works both ways. Its echoes are
    // not use; the peer is in use again only once data moves.
    p.doubt = Peer::Doubt::None;
    p.heardAt = p.talkedAt = now;
    p.silentAt.reset();
    p.use.at.reset();
  } else {
    p.doubt = Peer::Doubt::Failed;
    p.failedAt = now;
    anyInUse_ = true;
  }
}

std::optional<std::string> PathWatch::takeUplinkProof(time_point now) {
  const std::optional<time_point> due = nextUplinkProof();
  if (!due || now < *due) return std::nullopt;
  proofPending_ = true;
  proofWanted_ = false;
  proofAt_ = now;
  return hubEndpoint_;
}

std::optional<PathWatch::time_point> PathWatch::nextUplinkProof() const {
  if (!uplinkProofs_ || !probes_ || !proofWanted_ || proofPending_ || hubEndpoint_.empty() || !lastRead_)
    return std::nullopt;
  return proofAt_ ? std::max(*lastRead_, *proofAt_ + t_.proofEvery) : *lastRead_;
}

void PathWatch::uplinkProved(Uplink verdict, time_point began, time_point now) {
  proofPending_ = false;
  switch (verdict) {
    case Uplink::Up:
      provedUpAt_ = began;
      provedDownAt_.reset();
      proofAnswered_ = true;
      break;
    case Uplink::Down:
      if (!proofAnswered_) break;
      if (!provedDownAt_) downSince_ = now;
      provedDownAt_ = now;
      break;
    case Uplink::Unproven:
      break;
  }
  anyInUse_ = true;  // the verdict is read at once
}

void PathWatch::readHub(const DumpRow& row, bool peersHeard, time_point now) {
  const bool heard = hubRx_ && row.rx != *hubRx_;
  hubRx_ = row.rx;
  if (heard) hubHeardAt_ = now;
  if (!windowStart_) {
    windowStart_ = now;
    windowTx_ = row.tx;
  }
  windowHub_ |= heard;
  windowPeers_ |= peersHeard;
  // A window holds at least one keep-alive of the hub's, if it sends them.
  if (!past(*windowStart_, t_.keepalive + t_.check, now)) return;
  // This end sends the hub a keep-alive (32 bytes) every period, two at most
  // in a window; anything more is traffic, which the hub may well answer
  // whether it keeps alive or not.
  const bool idle = row.tx >= windowTx_ && row.tx - windowTx_ <= 2 * 32;
  if (idle && windowHub_) {
    if (++hubIdleHeard_ >= 3) hubKeepsAlive_ = true;
  } else if (!windowHub_) {
    hubIdleHeard_ = 0;
    // Peers get through, so the uplink works: the hub just does not speak.
    // They must still get through now: peers heard early in the window and
    // an uplink lost after them leave a window just as quiet.
    if (idle && windowPeers_ && peersHeard) hubKeepsAlive_ = false;
  }
  windowStart_ = now;
  windowTx_ = row.tx;
  windowHub_ = windowPeers_ = false;
}

std::vector<PathSwitch> PathWatch::check(const std::vector<DumpRow>& rows, time_point now) {
  const DumpRow* hub = nullptr;
  for (const DumpRow& row : rows) {
    if (!hubKey_.empty() && row.key == hubKey_) hub = &row;
    if (auto it = peers_.find(row.key); it != peers_.end()) it->second.row = &row;
  }
  bool peersHeard = false, anyGot = false;
  for (auto& [key, p] : peers_) {
    const DumpRow* row = p.row;
    p.heard = p.handshake = false;
    if (row == nullptr) continue;
    if (p.shown.latestHandshake != row->latestHandshake || p.shown.rxBytes != row->rx || p.shown.txBytes != row->tx)
      ++version_;
    p.shown.latestHandshake = row->latestHandshake;
    p.shown.rxBytes = row->rx;
    p.shown.txBytes = row->tx;
    p.heard = heardSince(p.lastRx, row->rx);
    // Without a session only handshake messages go out: anything but whole
    // initiations holds answers to the far end's.
    p.answered = heardSince(p.lastTx, row->tx);
    p.lastTx = row->tx;
    p.talked = p.heard && !echoesOnly(row->rx - *p.lastRx, 1);
    anyGot |= p.lastRx && row->rx != *p.lastRx;
    p.handshake = p.lastHandshake && row->latestHandshake != *p.lastHandshake && row->latestHandshake != 0;
    p.lastRx = row->rx;
    p.lastHandshake = row->latestHandshake;
    readUse(p.use, *row, now);
    peersHeard |= p.heard;
  }
  if (hub != nullptr) {
    readHub(*hub, peersHeard, now);
    readUse(hubUse_, *hub, now);
    hubEndpoint_ = hub->endpoint == "(none)" ? std::string() : std::string(hub->endpoint);
  }
  if (anyGot || hubHeardAt_ == now) heardAnyAt_ = now;
  // Not heard for longer than it ever is while it keeps alive: cut off.
  hubSilent_ = hubKeepsAlive_ && hubHeardAt_ && past(*hubHeardAt_, t_.keepalive + t_.check, now);
  // An unanswered proof holds until anything comes in, or until proofs stop
  // (no pair in use) and a hub's keep-alive window and a check have passed.
  if (provedDownAt_ && ((heardAnyAt_ && *heardAnyAt_ > *provedDownAt_) ||
                        past(*provedDownAt_, t_.keepalive + t_.check, now)))
    provedDownAt_.reset();
  if (!provedDownAt_) downSince_.reset();
  proofDown_ = provedDownAt_ && !past(*downSince_, t_.proofHold, now);
  const bool uplinkDown = hubSilent_ || proofDown_;
  proofWanted_ = false;

  lastRead_ = now;
  anyInUse_ = returning_ = false;
  std::vector<PathSwitch> due;
  for (auto& entry : peers_) {
    // Named, not a structured binding: clang 14 (the fuzz build) lets no lambda capture one.
    const auto& key = entry.first;
    auto& p = entry.second;
    const DumpRow* row = std::exchange(p.row, nullptr);
    const bool heard = p.heard, handshake = p.handshake, answered = p.answered;
    if (!p.watched) continue;
    auto want = [&](PathSwitch::Kind kind) {
      due.push_back({kind, key.str(), p.shown.ip.str(), p.shown.endpoint.str()});
      if (auto t = trials_.find(key); t != trials_.end()) due.back().endpoint = t->second.candidates[t->second.at];
    };
    switch (p.state) {
      case State::Trying:
      case State::Direct: {
        const bool trying = p.state == State::Trying;
        if (!p.heardAt) p.heardAt = now;  // a try begins at the first check that can see it
        if (heard || (trying && handshake)) {
          p.state = State::Direct;
          p.heardAt = now;
        } else if (uplinkDown) {
          p.heardAt = now;  // a full chance once the uplink is back
          p.talkedAt.reset();
          p.silentAt.reset();
        } else if (past(*p.heardAt, trying ? t_.firstContact : t_.silence, now)) {
          want(PathSwitch::ToRelay);
          break;
        }
        if (probes_ && !trying && p.state == State::Direct && doubted(key, p, heard, uplinkDown, now))
          want(PathSwitch::ToRelay);
        break;
      }
      case State::Removed:
        if (past(p.switchedAt, p.hold, now)) {
          want(PathSwitch::Probe);
          if (auto c = nextCandidate(key, true, now)) due.back().endpoint = *c;
        }
        break;
      case State::Probing:
        if (row == nullptr) {  // the probe is gone from the interface: add it again
          want(PathSwitch::Probe);
          break;
        }
        if (handshake) p.handshakeAt = now;
#if VEXO_PATHWATCH_MUTANT == 10
        if (heard && trials_.count(key) != 0) {  // mutant: a candidate that answers is taken for the peer
          want(PathSwitch::ToDirect);
          break;
        }
#endif
        // Only a handshake of this check or the last: an older one may belong
        // to a path that has failed again since.
        if (p.handshakeAt && !past(*p.handshakeAt, 2 * t_.check, now)) {
          want(PathSwitch::ToDirect);
          break;
        }
        returning_ |= watchesReturn(p, now);
        // A candidate without a handshake by now leads nowhere: the next.
        if (past(p.probeAt, t_.check, now)) {
          if (auto c = nextCandidate(key, false, now)) {
            want(PathSwitch::Reprobe);
            due.back().endpoint = *c;
            break;
          }
        }
        if (answered && !heard && row->latestHandshake == 0 &&
            past(p.probeAt, static_cast<int64_t>(p.reprobeAfter) * t_.check, now)) {
          // It answered the far end's initiations since the last check, and
          // not one handshake has completed since it was added: the two ends'
          // handshakes collide, or this end's packets are lost. (Not at the
          // first check after it was added: one may still be under way.)
#if VEXO_PATHWATCH_MUTANT != 4
          want(PathSwitch::Reprobe);
#endif
        }
        break;
    }
  }
  return due;
}

bool PathWatch::watchesReturn(const Peer& p, time_point now) const {
  // Traffic through the hub may be the pair's: read often enough to see the
  // handshake within a reading of the far end, which sees it too.
#if VEXO_PATHWATCH_MUTANT == 5
  return false;  // mutant: a probe is read at the checks only
#elif VEXO_PATHWATCH_MUTANT == 6
  return p.probeFrom && inUse(hubUse_, now);  // mutant: for as long as the probe waits
#elif VEXO_PATHWATCH_MUTANT == 7
  return p.probeFrom && !past(*p.probeFrom, t_.returnWatch, now);  // mutant: idle pairs too
#else
  return p.probeFrom && inUse(hubUse_, now) && !past(*p.probeFrom, t_.returnWatch, now);
#endif
}

bool PathWatch::justBack(const Peer& p, time_point now) const {
  // Back from a probe on a handshake the far end saw too: it follows at its
  // next reading, a check later at most, and until then this end hears
  // nothing, so its silence is no sign against the path.
#if VEXO_PATHWATCH_MUTANT == 8
  return false;  // mutant: doubted at once
#endif
  return p.returnedAt && now - *p.returnedAt < t_.check + t_.lateness;
}

bool PathWatch::doubted(const Key& key, Peer& p, [[maybe_unused]] bool heard, bool uplinkDown,
                        time_point now) {
  using Doubt = Peer::Doubt;
  // A pair in use while a proof went unanswered: prove again, to know when
  // the uplink is back; and until one was ever answered, learn whether this
  // host's proofs can be answered at all.
  if (inUse(p, now) && (proofDown_ || (!proofAnswered_ && (!proofAt_ || past(*proofAt_, t_.proofLearn, now)))))
    proofWanted_ = true;
  if (p.talked || !p.talkedAt) {
    p.talkedAt = now;
    p.silentAt.reset();
  } else if (!p.silentAt) {
    p.silentAt = now;
  }
#if VEXO_PATHWATCH_MUTANT == 2
  if (heard) {  // mutant: counters alone decide; anything heard clears the doubt
    p.doubt = Doubt::None;
    p.talkedAt = now;
  }
#endif
  switch (p.doubt) {
    case Doubt::None:
#if VEXO_PATHWATCH_MUTANT == 1
      if (!heard && !uplinkDown) {  // mutant: idle peers are probed too
#else
      if (inUse(p, now) && now - *p.talkedAt >= t_.quiet && !uplinkDown && !justBack(p, now)) {
#endif
        p.doubt = Doubt::Probing;
        p.quietFrom = p.silentAt.value_or(now);
        dueProbes_.push_back({key.str(), p.shown.ip.str()});
      }
      break;
    case Doubt::Probing:
      break;  // only the echoes decide
    case Doubt::Failed:
      // Unanswered. Relay helps only if this host's uplink works: something
      // (the hub, this peer over a path cut the other way, another peer) must
      // have come in after the first reading in which the peer was silent
      // (what came before may have come before the silence began), or this
      // host's uplink must be proven to work since then. Nothing for as long
      // as a hub that keeps alive is ever silent leaves the verdict to the
      // silence rules; so does a hub that never speaks unprompted, when
      // nothing else comes in and no proof is answered.
      if (heardAnyAt_ && *heardAnyAt_ > p.quietFrom) return true;
      if (!hubSilent_) {
#if VEXO_PATHWATCH_MUTANT != 9  // mutant: any silence is this host's uplink failing
        if (provedUpAt_ && *provedUpAt_ > p.quietFrom) return true;
#endif
        proofWanted_ = true;
      }
      if (past(p.failedAt, t_.keepalive + t_.check, now)) p.doubt = Doubt::None;
      break;
  }
  anyInUse_ |= inUse(p, now) || p.doubt != Doubt::None;
  return false;
}

void PathWatch::switched(const PathSwitch& s, bool ok, time_point now) {
  auto it = peers_.find(std::string_view(s.key));
  if (!ok || it == peers_.end()) return;
  Peer& p = it->second;
  ++version_;
  switch (s.kind) {
    case PathSwitch::ToRelay: {
      if (p.state == State::Removed) return;
      const bool lossy = p.returnedAt && !past(*p.returnedAt, t_.stable, now);
      p.hold = lossy ? std::min(p.hold * 2, t_.maxRelayHold) : t_.relayHold;
      p.state = State::Removed;
      p.shown.mode = PathMode::Relay;
      ++p.shown.switches;
      p.lastRx.reset();
      p.lastTx.reset();
      p.lastHandshake.reset();
      p.use = {};
      p.doubt = Peer::Doubt::None;
      p.probeFrom.reset();
      break;
    }
    case PathSwitch::Probe:
    case PathSwitch::Reprobe:
      // Added anew: WireGuard starts its counters from nothing.
      if (p.state == State::Removed) p.probeFrom = now;
      p.state = State::Probing;
      p.probeAt = now;
      p.reprobeAfter = s.kind == PathSwitch::Probe ? 2 : std::min<uint64_t>(p.reprobeAfter * 2, 12);
      p.lastTx = 0;
      p.lastRx = 0;
      p.use.from.reset();
      p.lastHandshake = 0;
      p.handshakeAt.reset();
      // WireGuard starts a handshake at once, and a far end that probes
      // already completes it: the readings must not wait for the next check.
      returning_ |= watchesReturn(p, now);
      p.shown.latestHandshake = 0;
      p.shown.rxBytes = p.shown.txBytes = 0;
      break;
    case PathSwitch::ToDirect:
      if (p.state == State::Direct) return;
      p.state = State::Direct;
      p.shown.mode = PathMode::Direct;
      ++p.shown.switches;
      p.heardAt = now;
      p.returnedAt = now;
      p.talkedAt.reset();
      p.silentAt.reset();
      break;
  }
  p.switchedAt = now;
}

std::vector<PeerPath> PathWatch::paths() const {
  std::vector<PeerPath> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) {
    const Shown& s = p.shown;
    out.push_back({s.ip.str(), key.str(), s.endpoint.str(), s.mode, s.latestHandshake, s.rxBytes, s.txBytes,
                   s.switches});
    if (!trials_.empty()) {
      if (auto t = trials_.find(key); t != trials_.end()) out.back().via = t->second.candidates[t->second.at];
    }
  }
  return out;
}

std::vector<PathWatch::OnInterface> PathWatch::onInterface() const {
  std::vector<OnInterface> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) {
    const OnInterface::As as = p.state == State::Removed   ? OnInterface::Off
                               : p.state == State::Probing ? OnInterface::Probe
                                                           : OnInterface::WithAddress;
    out.push_back({as, key.str(), p.shown.ip.str(), p.shown.endpoint.str()});
  }
  return out;
}

void PathWatch::readded(const std::string& key, time_point now) {
  auto it = peers_.find(std::string_view(key));
  if (it == peers_.end() || it->second.state == State::Removed) return;
  Peer& p = it->second;
  p.lastRx = 0;
  p.lastTx = 0;
  p.lastHandshake = 0;
  p.use = {};
  p.doubt = Peer::Doubt::None;
  if (p.state == State::Direct || p.state == State::Trying) p.heardAt = now;
  if (p.state == State::Probing) {
    p.probeAt = now;
    p.handshakeAt.reset();
  }
  ++version_;
}

}  // namespace vexo
