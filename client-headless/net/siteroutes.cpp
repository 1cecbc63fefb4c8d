#include "net/siteroutes.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <stdlib.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "base/console.h"
#include "base/sockaddrs.h"
#include "base/text.h"
#include "base/tools.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/http.h"
#include "coord/peerentry.h"
#include "net/hostnet.h"

namespace vexo {

namespace {

std::vector<Prefix> advertised;

std::optional<Prefix> overlayNetwork() {
  auto a = parseIPv4Strict(config.AssignedIP);
  if (!a) return std::nullopt;
  return Prefix{*a & prefixMask(24), 24};
}

// The coordinator and the hub share one host name or address; it is looked up
// until it resolves, then kept (the HTTP client resolves the same name anyway).
std::vector<uint32_t> hubAddresses() {
  static std::mutex m;
  static std::vector<uint32_t> addrs;
  std::lock_guard<std::mutex> lock(m);
  if (!addrs.empty()) return addrs;
  std::string host = settings().serverEndpoint;
  host = host.substr(0, host.rfind(':'));
  if (host.size() > 1 && host.front() == '[') return addrs;  // IPv6: no IPv4 prefix can cover it
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return addrs;
  for (addrinfo* r = res; r != nullptr; r = r->ai_next) {
    addrs.push_back(ntohl(addressAs<sockaddr_in>(r->ai_addr).sin_addr.s_addr));
  }
  ::freeaddrinfo(res);
  return addrs;
}

// This host's IPv4 addresses and the networks they sit on, the overlay
// interface's own left out (the overlay is checked on its own).
void readHostNetworks(HostFacts& f) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || wgIface == i->ifa_name) continue;
    const uint32_t a = ntohl(addressAs<sockaddr_in>(i->ifa_addr).sin_addr.s_addr);
    f.localAddresses.push_back(a);
    if (i->ifa_netmask == nullptr) continue;
    const uint32_t mask = ntohl(addressAs<sockaddr_in>(i->ifa_netmask).sin_addr.s_addr);
    uint8_t len = 0;
    while (len < 32 && (mask & (uint32_t{1} << (31 - len))) != 0) ++len;
    if (len < 32) f.connected.push_back({a & prefixMask(len), len});
  }
  ::freeifaddrs(list);
}

HostFacts baseFacts() {
  HostFacts f;
  f.overlay = overlayNetwork();
  f.hubAddresses = hubAddresses();
  f.hubKey = settings().serverPublicKey;
  return f;
}

// The book and what this host did about it. Changed only by the calls of
// peers.cpp, which come one at a time; `bookMu` only keeps the status reader
// apart, and is never held while a command runs.
std::mutex bookMu;
RouteBook book;
std::set<Prefix> routedNow;               // `ip route` made into the interface
bool linkUp = false;
std::set<std::string> reportedFailures;  // failure lines said and not yet mended

template <class F>
auto withBook(F&& fn) {
  std::lock_guard<std::mutex> lock(bookMu);
  return fn(book);
}

// A failure line, once until the thing it is about works again.
void failure(std::vector<std::string>& lines, const std::string& what, std::string line) {
  if (reportedFailures.insert(what).second) lines.push_back(std::move(line));
}

// What comes from the overlay is taken from these prefixes (and the overlay).
void sourcesChanged(std::vector<std::string>& lines, const std::vector<Prefix>& prefixes) {
  if (std::string line = hostnetInstalled(prefixes); !line.empty()) {
    failure(lines, "sources", std::move(line));
  } else {
    reportedFailures.erase("sources");
  }
}

}  // namespace

std::vector<uint32_t> hubHostAddresses() { return hubAddresses(); }

void readRouteSettings() {
  Settings& s = settings();
  if (const char* v = ::getenv("VEXO_ADVERTISE_ROUTES")) s.advertiseRoutes = v;
  const char* accept = ::getenv("VEXO_ACCEPT_ROUTES");
  s.acceptRoutes = accept != nullptr && std::string(accept) == "1";
  const char* snat = ::getenv("VEXO_ROUTES_SNAT");
  s.routesSnat = snat == nullptr || std::string(snat) != "0";
}

bool checkAdvertisedRoutes() {
  const Settings& s = settings();
  if (!s.advertiseRoutes) return true;
  std::string error;
  auto parsed = parseAdvertised(*s.advertiseRoutes, baseFacts(), error);
  if (!parsed) {
    println("❌ VEXO_ADVERTISE_ROUTES 无效:", error);
    return false;
  }
  advertised = std::move(*parsed);
  if (!advertised.empty() && !hostnetAvailable()) advertised.clear();
  return true;
}

const std::vector<Prefix>& advertisedRoutes() { return advertised; }

std::string routesRequestBody(const std::string& networkId, const std::string& nodeId,
                              const std::vector<Prefix>& routes) {
  std::string body = "{\"network_id\":" + quoteJson(networkId) + ",\"node_id\":" + quoteJson(nodeId) + ",\"routes\":[";
  for (size_t i = 0; i < routes.size(); ++i) body += (i ? ",\"" : "\"") + prefixText(routes[i]) + "\"";
  return body + "]}";
}

void advertiseRoutes() {
  if (!settings().advertiseRoutes) return;
  const std::string body = routesRequestBody(config.NetworkID, nodeID, advertised);
  HttpResult r = HttpClient::shared().request(settings().coordinatorURL + "/node/routes", &body);
  if (!r.ok) {
    println("⚠️  通告路由请求失败:", r.error);
    return;
  }
  CoordinatorReply reply = CoordinatorReply::decode(r.body);
  if (reply.isBool("success", false)) {
    println("⚠️  通告路由失败:", reply.get("message"));
    return;
  }
  std::vector<std::string> texts;
  for (Prefix p : advertised) texts.push_back(prefixText(p));
  println("   ✅ 通告路由:", texts.empty() ? std::string("(无)") : joinTexts(texts, ","));
}

std::vector<std::string> acceptListedRoutes(const std::vector<PeerEntry>& list) {
  std::vector<std::string> lines;
  if (!settings().acceptRoutes) return lines;
  HostFacts f = baseFacts();
  readHostNetworks(f);
  f.advertised = advertised;
  std::vector<RouteBook::Listed> listed;
  for (const PeerEntry& e : list) {
    EntryCheck c = checkEntry(e, nodeID, settings().serverEndpoint);
    if (c.kind != EntryCheck::Valid) continue;
    const std::string& ep = c.peer.endpoint;
    if (auto a = parseIPv4Strict(std::string_view(ep).substr(0, ep.rfind(':')))) f.peerEndpoints.push_back(*a);
    auto id = e.find("node_id");
    auto routes = e.find("routes");
    listed.push_back({c.peer.key, id != e.end() && id->is_string() ? id->get<std::string>() : "", c.peer.ip,
                      routes == e.end() ? nullptr : &*routes});
  }
  RouteBook::Update u = withBook([&](RouteBook& b) { return b.update(listed, f); });
  for (const auto& [ip, r] : u.newRefusals) {
    lines.push_back(formatTemplate("   ⚠️  拒绝 peer %s 的路由 %s: %s\n", {ip, r.prefix, r.reason}));
  }
  return lines;
}

std::vector<std::string> acceptedRoutesFor(const std::string& key) {
  if (!settings().acceptRoutes) return {};
  return withBook([&](RouteBook& b) { return b.prefixesIfDirect(key); });
}

void acceptedRoutesApplied(const std::string& key, const std::vector<std::string>& prefixes) {
  if (!settings().acceptRoutes) return;
  withBook([&](RouteBook& b) { b.applied(key, prefixes); });
}

void acceptedRoutesCleared(const std::string& key) {
  if (!settings().acceptRoutes) return;
  withBook([&](RouteBook& b) { b.cleared(key); });
}

void acceptedRoutesLinkUp() {
  if (!settings().acceptRoutes) return;
  linkUp = true;
  for (const std::string& line : syncAcceptedRoutes()) consoleWrite(line);
}

std::vector<std::string> acceptedRoutesRouted() {
  std::vector<std::string> out;
  for (Prefix p : routedNow) out.push_back(prefixText(p));
  return out;
}

std::vector<std::string> acceptedRoutesRelink() {
  if (!settings().acceptRoutes) return {};
  routedNow.clear();
  return syncAcceptedRoutes();
}

std::vector<std::string> syncAcceptedRoutes() {
  std::vector<std::string> lines;
  if (!settings().acceptRoutes) return lines;
  // A prefix about to be installed is taken as a source first: its first
  // packets come as soon as its router holds it. One withdrawn stays a source
  // until its route is gone.
  const std::vector<Prefix> routedSoon = withBook([](RouteBook& b) { return b.routed(); });
  std::vector<Prefix> sources(routedNow.begin(), routedNow.end());
  sources.insert(sources.end(), routedSoon.begin(), routedSoon.end());
  sourcesChanged(lines, sources);
  // Routers first, so that a prefix that moves is never routed to no peer.
  for (const RouteBook::Pending& p : withBook([](RouteBook& b) { return b.pending(); })) {
    std::string allowed = p.ip + "/32";
    for (const std::string& pre : p.prefixes) allowed += "," + pre;
    CommandResult r = runCommand("wg", {"set", wgIface, "peer", p.key, "allowed-ips", allowed});
    if (!r.ok) {
      failure(lines, "peer " + p.key, formatTemplate("   ⚠️  设置 peer %s 的路由失败: %s\n", {p.ip, r.output}));
      continue;
    }
    reportedFailures.erase("peer " + p.key);
    acceptedRoutesApplied(p.key, p.prefixes);
  }
  if (!linkUp) return lines;  // a route into an interface that is down is refused
  const std::vector<Prefix> want = withBook([](RouteBook& b) { return b.routed(); });
  std::vector<Prefix> adds;
  for (Prefix p : want) {
    if (!routedNow.count(p)) adds.push_back(p);
  }
  // All of them through one `ip`: at thousands of prefixes a process each
  // costs seconds of start-up. Only when that fails is each routed on its own
  // (a replace done twice changes nothing), so that a failure names its prefix.
  if (adds.size() > 1) {
    std::string batch;
    for (Prefix p : adds) batch += "route replace " + prefixText(p) + " dev " + wgIface + "\n";
    if (runCommandWithInput("ip", {"-force", "-batch", "-"}, batch).ok) {
      for (Prefix p : adds) {
        if (!reportedFailures.empty()) reportedFailures.erase("route " + prefixText(p));
        routedNow.insert(routedNow.end(), p);  // `adds` is in order
      }
      adds.clear();
    }
  }
  for (Prefix p : adds) {
    const std::string text = prefixText(p);
    CommandResult r = runCommand("ip", {"route", "replace", text, "dev", wgIface});
    if (!r.ok) {
      failure(lines, "route " + text, formatTemplate("   ⚠️  设置路由 %s 失败: %s\n", {text, r.output}));
      continue;
    }
    reportedFailures.erase("route " + text);
    routedNow.insert(p);
  }
  for (auto it = routedNow.begin(); it != routedNow.end();) {
    if (std::binary_search(want.begin(), want.end(), *it)) {
      ++it;
      continue;
    }
    const std::string text = prefixText(*it);
    CommandResult r = runCommand("ip", {"route", "del", text, "dev", wgIface});
    // A route that cannot be deleted is most likely gone already: said, and
    // not tried again.
    if (!r.ok) lines.push_back(formatTemplate("   ⚠️  删除路由 %s 失败: %s\n", {text, r.output}));
    it = routedNow.erase(it);
  }
  sourcesChanged(lines, {routedNow.begin(), routedNow.end()});
  return lines;
}

RouteBook::PeerView acceptedRoutesView(const std::string& key) {
  if (!settings().acceptRoutes) return {};
  return withBook([&](RouteBook& b) { return b.view(key); });
}

}  // namespace vexo
