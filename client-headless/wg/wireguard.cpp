#include "wg/wireguard.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "base/tools.h"
#include "conf/config.h"
#include "conf/identity.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "net/dns.h"
#include "wg/mtu.h"
#include "wg/peers.h"

namespace vexo {

bool genWireGuardKeys() {
  println("🔑 生成 WireGuard 密钥对...");
  if (!lookPath("wg")) {
    println("❌ 未安装 wireguard-tools");
    println("   Debian/Ubuntu: sudo apt install wireguard-tools");
    println("   CentOS/RHEL:   sudo yum install wireguard-tools");
    return false;
  }
  OutputResult priv = runOutput("wg", {"genkey"});
  if (!priv.ok) {
    println("❌ 生成私钥失败:", priv.error);
    return false;
  }
  config.WGPrivate = trimSpace(priv.output);
  // The private key goes in on stdin only: a command line is visible to every
  // user of the host.
  OutputResult pub = runOutput("wg", {"pubkey"}, config.WGPrivate + "\n");
  if (!pub.ok) {
    println("❌ 生成公钥失败:", pub.error);
    return false;
  }
  config.WGPublic = trimSpace(pub.output);
  println("   ✅ 密钥对生成成功");
  println("   公钥:", config.WGPublic.substr(0, 20) + "...");
  saveConfig();
  return true;
}

namespace {

void makeDirs(const std::string& path, mode_t mode) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), mode);
    if (slash == std::string::npos) break;
  }
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> interfaceCommands() {
  const Settings& s = settings();
  // Hosts without the kernel module can run a userspace implementation, which
  // creates the interface itself; everything after that is the same.
  const char* userspace = ::getenv("VEXO_WG_USERSPACE");
  std::pair<std::string, std::vector<std::string>> create{"ip", {"link", "add", "dev", wgIface, "type", "wireguard"}};
  if (userspace != nullptr && *userspace != '\0') create = {userspace, {wgIface}};

  std::vector<std::pair<std::string, std::vector<std::string>>> cmds{
      create,
      {"wg", {"set", wgIface, "private-key", s.keyFile}},
      {"wg", {"set", wgIface, "listen-port", std::to_string(s.listenPort)}},
      {"ip", {"addr", "add", "dev", wgIface, config.AssignedIP + "/24"}},
  };
  // Before the link goes up, so that no packet leaves at the default size.
  if (auto mtu = interfaceMtu()) cmds.push_back({"ip", {"link", "set", "dev", wgIface, "mtu", std::to_string(*mtu)}});
  return cmds;
}

bool setupWireGuard(const std::vector<PeerEntry>* cachedPeers,
                    void (*fetched)(const std::vector<PeerEntry>& list, bool ok)) {
  const Settings& s = settings();
  println("🌐 设置 WireGuard 接口...");
  if (!lookPath("wg")) {
    println("❌ 未安装 wireguard-tools");
    return false;
  }
  makeDirs(s.vexoDir, 0755);
  std::string error;
  (void)writeSecretFile(s.keyFile, config.WGPrivate + "\n", 0600, error);

  runQuiet("ip", {"link", "del", wgIface});
  // The deleted link gets its settle time; the peer list, which needs nothing
  // of the interface, is fetched and decoded meanwhile.
  const auto settled = std::chrono::steady_clock::now() + s.settleDelay;
  std::vector<PeerEntry> list;
  if (cachedPeers == nullptr) {
    bool ok = false;
    list = fetchPeers(ok);
    if (fetched != nullptr) fetched(list, ok);
  }
  std::this_thread::sleep_until(settled);

  for (const auto& [program, args] : interfaceCommands()) {
    CommandResult r = runCommand(program, args);
    if (!r.ok) {
      printfmt("   ❌ 命令失败: %s\n", commandLine(program, args));
      printfmt("      输出: %s\n", r.output);
      return false;
    }
  }

  installServerPeer();
  const int peerCount = cachedPeers != nullptr ? installPeers(*cachedPeers) : installPeers(std::move(list));

  CommandResult up = runCommand("ip", {"link", "set", wgIface, "up"});
  if (!up.ok) {
    printfmt("   ❌ 启动接口失败: %s\n", up.output);
    return false;
  }
  println("   ✅ WireGuard 接口", wgIface, "已启动");
  println("   ✅ 本机 IP:", config.AssignedIP);
  printfmt("   ✅ 已添加 %d 个对等节点\n", peerCount);
  return true;
}

void cleanupWireGuard() {
  stopPeerUpdates();
  println("🧹 清理 WireGuard 接口...");
  dnsRevert();
  runQuiet("ip", {"link", "del", wgIface});
}

}  // namespace vexo
