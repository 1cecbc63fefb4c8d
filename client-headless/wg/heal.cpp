#include "wg/heal.h"

#include <algorithm>

namespace vexo {

const char* repairKindName(Repair::Kind k) {
  switch (k) {
    case Repair::Rebuild: return "interface";
    case Repair::LinkUp: return "link";
    case Repair::Address: return "address";
    case Repair::Mtu: return "mtu";
    case Repair::ListenPort: return "listen_port";
    case Repair::PrivateKey: return "private_key";
    case Repair::Peer: return "peer";
    case Repair::AllowedIPs: return "allowed_ips";
    case Repair::Endpoint: return "endpoint";
    case Repair::Keepalive: return "keepalive";
    case Repair::Route: return "route";
    case Repair::Table: return "nftables";
  }
  return "interface";
}

void DriftCheck::built(bool linkMade) {
  up_ = address_ = mtu_ = port_ = key_ = false;
  link_ = linkMade;
  rebuildOwed_ = table_ = false;
  peers_.clear();
  routes_.clear();
}

namespace {

// The same lists but for their order; `sortedB` is sorted.
bool sameSet(const std::vector<std::string>& a, const std::vector<std::string>& sortedB) {
  if (a.size() != sortedB.size()) return false;
  if (a.size() <= 1) return a == sortedB;
  std::vector<std::string> s = a;
  std::sort(s.begin(), s.end());
  return s == sortedB;
}

// A reading's list (joined by commas) holds just the sorted `want`.
bool sameList(std::string_view read, const std::vector<std::string>& want) {
  if (read == "(none)") read = {};
  if (want.empty()) return read.empty();
  if (want.size() == 1) return read == want[0];
  std::vector<std::string_view> got;
  for (;;) {
    const size_t c = read.find(',');
    got.push_back(read.substr(0, c));
    if (c == std::string_view::npos) break;
    read.remove_prefix(c + 1);
  }
  if (got.size() != want.size()) return false;
  std::sort(got.begin(), got.end());
  return std::equal(got.begin(), got.end(), want.begin());
}

// What is wanted of a peer is unchanged: `was` as kept (its list sorted).
bool sameWanted(const WantedPeerState& was, const WantedPeerState& now) {
  return was.key == now.key && was.endpoint == now.endpoint && was.keepalive == now.keepalive &&
         sameSet(now.allowedIPs, was.allowedIPs);
}

// One part of the interface: confirmed once it reads as wanted, drifted when
// it reads otherwise after that. Unread, it changes nothing.
template <class T>
bool drifted(bool& confirmed, const std::optional<T>& read, bool matches) {
  if (!read) return false;
  if (matches) {
    confirmed = true;
    return false;
  }
  return confirmed;
}

}  // namespace

std::vector<Repair> DriftCheck::compare(const WantedInterface& want, const InterfaceReading& read) {
  if (rebuildOwed_ || (link_ && !read.linkExists)) return {{Repair::Rebuild, ""}};
  if (!read.linkExists) return {};
  link_ = true;

  std::vector<Repair> out;
  if (drifted(up_, read.up, read.up.value_or(false))) out.push_back({Repair::LinkUp, ""});
  if (read.addresses) {
    const bool has = std::find(read.addresses->begin(), read.addresses->end(), want.address) != read.addresses->end();
    if (drifted(address_, read.addresses, has)) out.push_back({Repair::Address, ""});
  }
  if (want.mtu && drifted(mtu_, read.mtu, read.mtu.value_or(0) == *want.mtu)) out.push_back({Repair::Mtu, ""});
  if (drifted(port_, read.listenPort, read.listenPort.value_or(0) == want.listenPort))
    out.push_back({Repair::ListenPort, ""});
  if (drifted(key_, read.keyMatches, read.keyMatches.value_or(false))) out.push_back({Repair::PrivateKey, ""});

  if (want.table) {
    if (drifted(table_, read.table, read.table.value_or(false))) out.push_back({Repair::Table, ""});
  } else {
    table_ = false;
  }
  // A link set down or an address lost takes the routes into the interface
  // with it: they come back with that repair, all at once.
  const bool relink = std::any_of(out.begin(), out.end(),
                                  [](const Repair& r) { return r.kind == Repair::LinkUp || r.kind == Repair::Address; });
  std::map<std::string, bool> routes;
  for (const std::string& r : want.routes) {
    auto it = routes_.find(r);
    bool confirmed = it != routes_.end() && it->second;
    if (read.routes && !relink) {
      const bool there = std::find(read.routes->begin(), read.routes->end(), r) != read.routes->end();
      if (drifted(confirmed, read.routes, there)) out.push_back({Repair::Route, r});
    }
    routes.emplace(r, confirmed);
  }
  routes_ = std::move(routes);

  // The marks follow what is wanted, in place and in one walk through both in
  // key order (this runs at every check, with thousands of peers); those of
  // peers no longer wanted go.
  std::vector<const WantedPeerState*> wanted;
  wanted.reserve(want.peers.size());
  for (const WantedPeerState& w : want.peers) wanted.push_back(&w);
  auto byKey = [](const WantedPeerState* a, const WantedPeerState* b) { return a->key < b->key; };
  if (!std::is_sorted(wanted.begin(), wanted.end(), byKey)) std::sort(wanted.begin(), wanted.end(), byKey);
  auto at = peers_.begin();
  for (const WantedPeerState* w : wanted) {
    while (at != peers_.end() && at->first < w->key) at = peers_.erase(at);
    bool fresh = false;
    if (at == peers_.end() || at->first != w->key) {
      at = peers_.emplace_hint(at, w->key, PeerMark{});
      fresh = true;
    }
    PeerMark& m = at->second;
    if (fresh || !sameWanted(m.wanted, *w)) {
      // The client changed it (or it is new): seen anew before it can drift.
      m.confirmed = m.endpointConfirmed = false;
      m.wanted = *w;
      std::sort(m.wanted.allowedIPs.begin(), m.wanted.allowedIPs.end());
    }
    ++at;
  }
  peers_.erase(at, peers_.end());
  if (!read.peers) return out;

  std::vector<std::pair<std::string_view, const ReadPeer*>> shownList;
  shownList.reserve(read.peers->size());
  for (const ReadPeer& r : *read.peers) shownList.emplace_back(r.key, &r);
  std::sort(shownList.begin(), shownList.end());
  auto find = [&](std::string_view key) -> const ReadPeer* {
    auto it = std::lower_bound(shownList.begin(), shownList.end(), std::make_pair(key, static_cast<const ReadPeer*>(nullptr)));
    return it != shownList.end() && it->first == key ? it->second : nullptr;
  };
  for (auto& [key, m] : peers_) {
    const ReadPeer* shown = find(key);
    if (shown == nullptr) {
      if (m.confirmed) out.push_back({Repair::Peer, key});
      continue;
    }
    const ReadPeer& r = *shown;
    const bool heard = m.rx && r.rx != *m.rx;
    m.rx = r.rx;
    const bool ipsOk = sameList(r.allowedIPs, m.wanted.allowedIPs);
    const bool keepaliveOk = r.keepalive == m.wanted.keepalive;
    const bool endpointOk = m.wanted.endpoint.empty() || r.endpoint == std::string_view(m.wanted.endpoint);
    if (!endpointOk && heard) m.endpointConfirmed = false;  // WireGuard followed the peer
    if (endpointOk) m.endpointConfirmed = true;
    if (ipsOk && keepaliveOk) {
      const bool wasConfirmed = m.confirmed;
      m.confirmed = true;
      if (!endpointOk && m.endpointConfirmed && !heard && wasConfirmed) out.push_back({Repair::Endpoint, key});
      continue;
    }
    if (!m.confirmed) continue;
    out.push_back({ipsOk ? Repair::Keepalive : Repair::AllowedIPs, key});
  }
  return out;
}

}  // namespace vexo
