#include "cachedstart.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "base/console.h"
#include "base/tools.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "loops.h"
#include "net/dns.h"
#include "net/localendpoints.h"
#include "net/siteroutes.h"
#include "status/status.h"
#include "wg/healer.h"

namespace vexo {

namespace {

// The address on the interface: the cached one until a background join
// assigns another. Only the background join reads it after the start.
std::string interfaceAddress;

}  // namespace

bool startFromCache(std::vector<PeerEntry>& peers, int64_t& savedAt) {
  StartCache c;
  std::string why;
  if (!loadCache(c, why)) {
    println("⚠️  启动缓存不可用:", why);
    return false;
  }
  println("⚠️  协调服务器未作出答复，从缓存启动:", formatUtc(c.saved));
  config.AssignedIP = c.address;
  wgIface = settings().iface.empty() ? c.iface : settings().iface;
  interfaceAddress = c.address;
  peers = peerEntries(c.peers, c.routes);
  savedAt = c.saved;
  cacheUse(c);
  return true;
}

std::chrono::milliseconds rejoinDelay(int attempt, std::chrono::milliseconds first, std::chrono::milliseconds max,
                                      double unit) {
  double base = static_cast<double>(first.count());
  for (int i = 0; i < attempt && base < static_cast<double>(max.count()); ++i) base *= 2;
  base = std::min(base, static_cast<double>(max.count()));
  // Jitter, so that the nodes of a network that all lost the coordinator at
  // once do not all call it again at the same moment when it is back.
  const double jittered = base * (0.8 + 0.4 * std::clamp(unit, 0.0, 1.0));
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(jittered, static_cast<double>(max.count()))));
}

namespace {

// Held while the background join changes the interface or prints, together
// with the stop flag, so that once the shutdown has begun nothing more runs or
// prints (the pattern of the peer table's lock in peers.cpp).
std::timed_mutex mu;
std::atomic<bool> stopped{false};
std::string lastRefusal;

// With `mu` held. Moves the interface to the address the coordinator assigned.
bool readdress(const std::string& address) {
  if (!interfaceAddress.empty()) runQuiet("ip", {"addr", "del", "dev", wgIface, interfaceAddress + "/24"});
  const std::vector<std::string> add{"addr", "add", "dev", wgIface, address + "/24"};
  CommandResult r = runCommand("ip", add);
  if (stopped) return false;
  if (!r.ok) {
    printfmt("   ❌ 命令失败: %s\n", commandLine("ip", add));
    printfmt("      输出: %s\n", r.output);
    return false;
  }
  interfaceAddress = address;
  return true;
}

// One attempt; true once the coordinator has taken the join (or the shutdown
// has begun), false to try again later.
bool attemptJoin() {
  // A coordinator that lost its state knows the node again only after it has
  // registered. Its outcome, as at start-up, decides nothing.
  (void)sendRegistration();
  if (stopped) return true;
  JoinResult j = requestJoin();
  if (j.outcome == JoinOutcome::NoDecision) return false;

  std::unique_lock<std::timed_mutex> lock(mu);
  if (stopped) return true;
  if (j.outcome != JoinOutcome::Joined) {
    const std::string why = j.outcome == JoinOutcome::Refused
                                ? textForm(j.reply->get("message"))
                                : "the coordinator assigned no IP address (no text ip_assigned in its reply)";
    if (why != lastRefusal) println("⚠️  重新加入网络失败:", why);
    lastRefusal = why;
    // The coordinator's word stands over the cache: a later start must not
    // bring the node back into a network that refused it.
    if (j.outcome == JoinOutcome::Refused) cacheForget();
    return false;
  }
  // The interface keeps its name: renaming it would cut every session.
  if (j.address != interfaceAddress) {
    repairAddressMoving(j.address);  // not taken for drift, nor put back
    if (!readdress(j.address)) return stopped.load();
  }
  config.AssignedIP = j.address;
  saveConfig();
  cacheRejoined(j.address);
  localEndpointsJoined();
  statusRejoined(j.address);
  printfmt("✅ 已重新加入网络 %s，IP 地址: %s\n", config.NetworkID, j.address);
  dnsJoined(j.reply->get("dns"));
  dnsApply();
  advertiseRoutes();
  lock.unlock();
  refreshNow();
  return true;
}

}  // namespace

void rejoinLoop() {
  const Settings& s = settings();
  std::mt19937_64 rng{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int attempt = 0;; ++attempt) {
    std::this_thread::sleep_for(rejoinDelay(attempt, s.rejoinFirst, s.rejoinMax, unit(rng)));
    if (stopped || shuttingDown) return;
    if (attemptJoin()) return;
  }
}

void stopRejoin() {
  // A command that hangs must not hold up the shutdown for ever.
  std::unique_lock<std::timed_mutex> lock(mu, std::chrono::seconds(10));
  stopped = true;
  cacheStop();
}

}  // namespace vexo
