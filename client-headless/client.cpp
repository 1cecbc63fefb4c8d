#include "client.h"

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/notify.h"
#include "cachedstart.h"
#include "conf/config.h"
#include "conf/instance.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "loops.h"
#include "net/accesspolicy.h"
#include "net/dns.h"
#include "net/hostnet.h"
#include "net/localendpoints.h"
#include "net/siteroutes.h"
#include "status/neighbours.h"
#include "status/status.h"
#include "watch.h"
#include "wg/healer.h"
#include "wg/mtu.h"
#include "wg/peers.h"
#include "wg/wireguard.h"

namespace vexo {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The loops must never take SIGINT or SIGTERM: they are created with both
// blocked, and the start-up task's own mask is left as it was.
void startDetached(void (*fn)()) {
  sigset_t block = stopSignals(), old;
  pthread_sigmask(SIG_BLOCK, &block, &old);
  std::thread(fn).detach();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int runClient() {
  // A tool that exits before reading its input must not kill us by SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // One malloc arena for all threads. By default each thread gets its own:
  // the refresh loop's keeps what a long peer list took (malloc_trim cannot
  // shrink a thread arena's top), and each name lookup's short-lived thread may
  // add another. The loops seldom allocate at the same moment.
  ::mallopt(M_ARENA_MAX, 1);
  readRouteSettings();
  configureRepair();
  configureWatch();
  readPolicySetting();

  printfmt("VEXO SD-WAN 客户端 v%s (headless + WireGuard)\n", CLIENT_VERSION);
  println("==================================================");
  if (std::string why; !applyInstanceEnvironment(settings(), ::getenv, why)) {
    println("❌ 环境变量无效:", why);
    return 1;
  }
  if (!readLocalEndpointSettings()) return 1;
  if (!settings().iface.empty()) wgIface = settings().iface;

  if (!loadConfig()) {
    println("请先配置 /etc/vexo/client.json");
    return 1;
  }
  // A setting the client would refuse ends the start before anything acts.
  if (!configureMtu()) return 1;
  configureDns();
  if (config.WGPrivate.empty() && !genWireGuardKeys()) {
    println("无法生成 WireGuard 密钥");
    return 1;
  }
  configureCachedStart();
  registerNode();
  // Only a join the coordinator did not decide on may fall back on the cache:
  // a refusal is its word, and stands over the cache.
  JoinResult join;
  const JoinOutcome joined = joinNetwork(join);
  if (joined == JoinOutcome::Joined) dnsJoined(join.reply->get("dns"));
  join = {};
  std::vector<PeerEntry> cachedPeers;
  std::optional<int64_t> cacheSaved;
  if (joined == JoinOutcome::Refused) cacheForget();
  if (joined != JoinOutcome::Joined) {
    int64_t saved = 0;
    if (joined != JoinOutcome::NoDecision || !cachedStartEnabled() || !startFromCache(cachedPeers, saved)) return 1;
    cacheSaved = saved;
  }
  // Before the interface is touched: its set-up starts by deleting any link of
  // its name, which may be another instance's.
  const Holding me{settings().instance, wgIface, settings().listenPort, config.AssignedIP};
  if (const std::string clash = collision(me, runningHoldings(settings().runDir)); !clash.empty()) {
    println("❌ 与本机另一实例冲突:", clash);
    return kCollisionExit;
  }
  // A client refused above has told the coordinator nothing it will not carry.
  if (!checkAdvertisedRoutes()) return 1;
  // A policy that cannot be put in force ends the start before the interface
  // exists: the host is never open for want of it.
  if (!policyStart(advertisedRoutes())) return 1;
  if (joined == JoinOutcome::Joined) advertiseRoutes();
  if (joined == JoinOutcome::Joined) localEndpointsJoined();
  if (!setupWireGuard(cacheSaved ? &cachedPeers : nullptr, &cacheStartList)) {
    println("WireGuard 设置失败");
    hostnetStop();
    return 1;
  }
  cachedPeers = {};
  repairInterfaceBuilt();
  acceptedRoutesLinkUp();
  hostnetStart(advertisedRoutes());
  if (!cacheSaved) cacheJoined();

  // The status exists before the loops can report into it.
  statusStarted(cacheSaved);
  dnsApply();
  startDetached(heartbeatLoop);
  startDetached(peerUpdateLoop);
  startDetached(pathWatchLoop);
  if (localEndpointsEnabled()) startDetached(localEndpointsLoop);
  if (cacheSaved) startDetached(rejoinLoop);
  if (policyEnabled()) startDetached(policyWatchLoop);

  println("✅ 客户端启动完成");
  println("   节点 ID:", nodeID);
  println("   分配 IP:", config.AssignedIP);
  println("   接口:", wgIface);
  println("   按 Ctrl+C 退出");
  // After the start-up's last line: a change it brings prints after them.
  if (settings().watch) startDetached(watchLoop);
  notifyServiceManager("READY=1");

  // Until now a signal kept the disposition we inherited. From here on the
  // first SIGINT or SIGTERM is taken from the queue; a second one stays pending
  // and unread, so nothing interrupts the cleanup.
  sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGINT, SIG_DFL);  // an inherited "ignore" would discard it
  ::signal(SIGTERM, SIG_DFL);
  // The start-up's peer list is freed, but its pages stay with the allocator;
  // give them back before idling. Here a signal already waits its turn.
  ::malloc_trim(0);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }

  shuttingDown = true;
  policyStopWatch();
  notifyServiceManager("STOPPING=1");
  statusStopped();
  // Nothing may switch or print a peer from here on; a command already running
  // is let finish first.
  stopPeerUpdates();
  stopRejoin();
  println("\n正在清理...");
  cleanupWireGuard();
  hostnetStop();
  println("已退出");
  // The loops may be inside a request; nothing of theirs needs finishing.
  std::_Exit(repairGaveUp() ? 1 : 0);
}

}  // namespace vexo
