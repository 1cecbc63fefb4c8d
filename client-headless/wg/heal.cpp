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

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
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

  // Marks of peers no longer wanted go; the others follow what is wanted.
  std::map<std::string, PeerMark> marks;
  for (const WantedPeerState& w : want.peers) {
    PeerMark m;
    if (auto it = peers_.find(w.key); it != peers_.end()) m = std::move(it->second);
    WantedPeerState normal = w;
    normal.allowedIPs = sorted(w.allowedIPs);
    if (!(m.wanted == normal)) {
      // The client changed it (or it is new): seen anew before it can drift.
      m.confirmed = m.endpointConfirmed = false;
      m.wanted = std::move(normal);
    }
    marks.emplace(w.key, std::move(m));
  }
  peers_ = std::move(marks);
  if (!read.peers) return out;

  std::map<std::string, const ReadPeer*> shown;
  for (const ReadPeer& r : *read.peers) shown.emplace(r.key, &r);
  for (auto& [key, m] : peers_) {
    auto it = shown.find(key);
    if (it == shown.end()) {
      if (m.confirmed) out.push_back({Repair::Peer, key});
      continue;
    }
    const ReadPeer& r = *it->second;
    const bool heard = m.rx && r.rx != *m.rx;
    m.rx = r.rx;
    const bool ipsOk = sorted(r.allowedIPs) == m.wanted.allowedIPs;
    const bool keepaliveOk = r.keepalive == m.wanted.keepalive;
    const bool endpointOk = m.wanted.endpoint.empty() || r.endpoint == m.wanted.endpoint;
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
