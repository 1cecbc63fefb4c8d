/*
 * Reads a WireGuard dump into rows and decides from them which peers leave their direct path and
 * which return to it. parseDump yields rows that view the caller's text, so that text must outlive
 * them. check folds the rows into the records made by install and lists the switches due, changing
 * no mode itself; switched, told that the caller carried one out, moves the peer to its new mode
 * and restarts its timers.
 */
#include "pathwatch.h"

#include <algorithm>
#include <charconv>

#include "peers.h"

namespace vexo {

namespace {

// Splits `line` at tabs into exactly `n` fields.
bool splitFields(std::string_view line, std::string_view* out, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    size_t tab = line.find('\t');
    // A missing tab must fall on the last field and nowhere else: with n = 4, three fields fail at
    // i = 2 and five fail at i = 3.
    if ((tab == std::string_view::npos) != (i == n - 1)) return false;
    out[i] = line.substr(0, tab);
    if (tab != std::string_view::npos) line.remove_prefix(tab + 1);
  }
  return true;
}

template <class T>
bool number(std::string_view s, T& v) {
  if (s.empty() || s.front() < '0' || s.front() > '9') return false;  // no sign
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so 12x fails, as does 70000 for a 16-bit port.
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::optional<std::vector<DumpRow>> parseDump(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  // With the final newline gone, the last line is the one where find gives npos, which ends the
  // loop.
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
      if (!splitFields(line, f, 4) || !number(f[2], port)) return std::nullopt;
      first = false;
    } else {
      // public key, preshared key, endpoint, allowed ips, latest handshake,
      // transfer rx, transfer tx, persistent keep-alive
      std::string_view f[8];
      DumpRow r;
      unsigned keepalive;
      if (!splitFields(line, f, 8) || !isWireGuardKey(std::string(f[0])) || !number(f[4], r.latestHandshake) ||
          !number(f[5], r.rx) || !number(f[6], r.tx) || (f[7] != "off" && !number(f[7], keepalive)))
        return std::nullopt;
      r.key = f[0];
      r.endpoint = f[2];
      r.allowedIPs = f[3];
      rows.push_back(r);
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

const char* pathModeName(PathMode m) { return m == PathMode::Relay ? "relay" : "direct"; }

void PathWatch::install(const std::string& key, const std::string& ip, const std::string& endpoint, bool watched,
                        time_point now) {
  Peer fresh;
  if (auto it = peers_.find(key); it != peers_.end()) {
    // Only the shown values carry over. lastRx, returnedAt and a lengthened hold start afresh, so
    // a reinstalled peer is judged like a new one.
    fresh.shown = it->second.shown;
    if (it->second.watched) --watched_;
  }
  fresh.shown.key = key;
  fresh.shown.ip = ip;
  fresh.shown.endpoint = endpoint;
  fresh.shown.mode = PathMode::Direct;
  fresh.watched = watched;
  fresh.heardAt = fresh.switchedAt = now;
  fresh.hold = t_.relayHold;
  if (watched) ++watched_;
  peers_[key] = std::move(fresh);
}

void PathWatch::remove(const std::string& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  if (it->second.watched) --watched_;
  peers_.erase(it);
}

std::vector<PathSwitch> PathWatch::check(const std::vector<DumpRow>& rows, time_point now) {
  for (const DumpRow& row : rows) {
    auto it = peers_.find(row.key);
    if (it == peers_.end()) continue;
    Peer& p = it->second;
    p.shown.latestHandshake = row.latestHandshake;
    p.shown.rxBytes = row.rx;
    p.shown.txBytes = row.tx;
    // Any change counts: a counter that went down belongs to a peer made anew.
    if (p.lastRx && *p.lastRx != row.rx) p.heardAt = now;
    // The first row only sets the baseline; heardAt stays at the installation time until a later
    // row differs.
    p.lastRx = row.rx;
  }
  std::vector<PathSwitch> due;
  for (const auto& [key, p] : peers_) {
    if (!p.watched || !p.lastRx) continue;
    if (p.shown.mode == PathMode::Direct) {
      // The latest handshake alone would not do: WireGuard renews a session
      // only every two minutes, so it stays recent long after a path died.
      if (past(p.heardAt, t_.silence, now)) due.push_back({key, p.shown.ip, PathMode::Relay});
    } else if (past(p.switchedAt, p.hold, now) && p.shown.latestHandshake > p.handshakeAtSwitch) {
      // With the default times this comes 44 s after the switch at the earliest, as past adds the
      // 1 s of lateness, and it needs a handshake newer than the one noted then.
      due.push_back({key, p.shown.ip, PathMode::Direct});
    }
  }
  return due;
}

void PathWatch::switched(const PathSwitch& s, bool ok, time_point now) {
  auto it = peers_.find(s.key);
  if (!ok || it == peers_.end() || it->second.shown.mode == s.to) return;
  Peer& p = it->second;
  if (s.to == PathMode::Relay) {
    const bool lossy = p.returnedAt && !past(*p.returnedAt, t_.stable, now);
    // With the defaults, a peer that keeps failing within two minutes of each return is held for
    // 45, 90, 180, 360 and then 480 s, as 720 is over the cap.
    p.hold = lossy ? std::min(p.hold * 2, t_.maxRelayHold) : t_.relayHold;
    p.handshakeAtSwitch = p.shown.latestHandshake;
  } else {
    // Time on relay must not count as silence, or the next check could send the peer straight
    // back.
    p.heardAt = now;
    p.returnedAt = now;
  }
  p.shown.mode = s.to;
  ++p.shown.switches;
  p.switchedAt = now;
}

std::vector<PeerPath> PathWatch::paths() const {
  std::vector<PeerPath> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(p.shown);
  return out;
}

}  // namespace vexo
