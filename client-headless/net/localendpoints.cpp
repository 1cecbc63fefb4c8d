/*
 * Ties the environment settings, the address filter and the report schedule together. The settings
 * have to be read first, because that step fills the allow list and the switch the later calls
 * look at. A periodic check then reads the addresses, asks the schedule whether a report is due,
 * sends it, and tells the schedule how it went. The schedule is touched only under reportMu, while
 * the allow list has no lock and is written only when the settings are read.
 */
#include "net/localendpoints.h"

#include <stdlib.h>

#include <mutex>

#include "base/console.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "coord/endpointreport.h"
#include "net/localaddrs.h"
#include "net/siteroutes.h"

namespace vexo {

namespace {

std::vector<Prefix> allow;
// The schedule is shared by the join (start-up or background) and the loop.
std::mutex reportMu;
// Built at the first call, not at program start, so the period comes from the settings as they
// stand then. Callers hold reportMu.
EndpointReport& schedule() {
  static EndpointReport r(settings().localEndpointsPeriod);
  return r;
}

LocalAddressRules rules() {
  LocalAddressRules r{wgIface, std::nullopt, allow};
  if (auto a = parseIPv4Strict(config.AssignedIP)) r.overlay = Prefix{*a & prefixMask(24), 24};
  return r;
}

}  // namespace

bool readLocalEndpointSettings() {
  Settings& s = settings();
  const char* on = ::getenv("VEXO_LOCAL_ENDPOINTS");
  s.localEndpoints = on != nullptr && std::string(on) == "1";
  if (const char* v = ::getenv("VEXO_LOCAL_ENDPOINTS_ALLOW")) s.localEndpointsAllow = v;
  // The list is parsed only with the feature on, so a malformed one does not stop the start-up of
  // a node that does not use it.
  if (!s.localEndpoints || !s.localEndpointsAllow) return true;
  std::string error;
  auto parsed = parseLocalAllow(*s.localEndpointsAllow, error);
  if (!parsed) {
    println("❌ VEXO_LOCAL_ENDPOINTS_ALLOW 无效:", error);
    return false;
  }
  allow = std::move(*parsed);
  return true;
}

bool localEndpointsEnabled() { return settings().localEndpoints; }

void localEndpointsJoined() {
  if (!localEndpointsEnabled()) return;
  std::lock_guard<std::mutex> lock(reportMu);
  schedule().joined();
}

std::vector<std::string> localEndpointsNow() {
  return localEndpointTexts(usableLocalAddresses(readHostAddresses(), rules()), settings().listenPort);
}

void localEndpointsCheck() {
  if (!localEndpointsEnabled()) return;
  const std::vector<std::string> now = localEndpointsNow();
  {
    std::lock_guard<std::mutex> lock(reportMu);
    if (!schedule().due(now, std::chrono::steady_clock::now())) return;
  }
  // Sent outside the lock: a join must not wait for a slow coordinator.
  std::string why;
  const bool ok = reportEndpoints(now, why);
  bool say = false;
  {
    std::lock_guard<std::mutex> lock(reportMu);
    // The clock is read again because the sending in between may have taken a while.
    say = schedule().sent(ok, std::chrono::steady_clock::now());
  }
  if (say) println("⚠️  上报本机地址失败:", why);
}

LocalView localView() {
  LocalView v;
  // One reading serves both uses, so ownHosts and connected describe the same moment. ownHosts
  // takes the addresses unfiltered, loopback and container bridges included.
  const std::vector<HostAddress> all = readHostAddresses();
  v.facts.serverEndpoint = settings().serverEndpoint;
  v.facts.hubHosts = hubHostAddresses();
  for (const HostAddress& a : all) v.facts.ownHosts.push_back(a.addr);
  v.connected = connectedNetworks(all, wgIface);
  return v;
}

}  // namespace vexo
