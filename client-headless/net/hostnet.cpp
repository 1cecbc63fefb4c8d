#include "net/hostnet.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "base/tools.h"
#include "conf/identity.h"
#include "conf/settings.h"
#include "coord/coordinator.h"

namespace vexo {

namespace {

std::atomic<bool> tableLoaded{false};
std::vector<Prefix> carriedNow;  // what the table was loaded with (start-up task, then the path watch's)

bool writeSwitch(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, "1\n", 2) == 2;
  if (!ok) error = path + ": " + ::strerror(errno);
  if (fd >= 0) ::close(fd);
  return ok;
}

std::string prefixSet(const std::vector<Prefix>& carried) {
  std::string s = "{ ";
  for (size_t i = 0; i < carried.size(); ++i) s += (i ? ", " : "") + prefixText(carried[i]);
  return s + " }";
}

}  // namespace

std::string vexoRuleset(const std::string& iface, const std::vector<Prefix>& carried, bool snat) {
  if (iface.empty() || iface.find_first_of("\"\\\n") != std::string::npos || carried.empty()) return "";
  const std::string in = "iifname \"" + iface + "\"", out = "oifname \"" + iface + "\"";
  const std::string set = prefixSet(carried);
  // "table" then "delete table": the first makes sure there is one to delete,
  // so the same text replaces a stale table or makes the first, atomically.
  std::string r = "table inet vexo\ndelete table inet vexo\ntable inet vexo {\n";
  r += "\tchain forward {\n\t\ttype filter hook forward priority filter; policy accept;\n";
  // The overlay's MTU is below the LAN's: a LAN host would otherwise offer a
  // segment size whose packets no longer fit once wrapped.
  r += "\t\t" + in + " tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n";
  r += "\t\t" + out + " tcp flags & (syn | rst) == syn tcp option maxseg size set rt mtu\n";
  r += "\t\t" + in + " ip daddr " + set + " accept\n";
  r += "\t\t" + out + " ip saddr " + set + " accept\n";
  r += "\t}\n";
  if (snat) {
    r += "\tchain postrouting {\n\t\ttype nat hook postrouting priority srcnat; policy accept;\n";
    r += "\t\t" + in + " ip daddr " + set + " masquerade\n";
    r += "\t}\n";
  }
  return r + "}\n";
}

std::vector<std::string> forwardDroppers(std::string_view listing) {
  std::vector<std::string> out;
  std::string table;
  while (!listing.empty()) {
    const size_t nl = listing.find('\n');
    std::string_view line = listing.substr(0, nl);
    listing.remove_prefix(nl == std::string_view::npos ? listing.size() : nl + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.starts_with("table ")) {
      line.remove_prefix(6);
      table = std::string(line.substr(0, line.rfind(" {")));
    } else if (line.find("hook forward ") != std::string_view::npos && line.find("policy drop;") != std::string_view::npos &&
               table != "inet vexo" && (out.empty() || out.back() != table)) {
      out.push_back(table);
    }
  }
  return out;
}

bool hostnetAvailable() {
  if (lookPath("nft")) return true;
  println("⚠️  未安装 nftables (nft): 本节点不转发路由，不通告任何路由");
  return false;
}

bool forwardingOn() {
  std::string text, error;
  if (readWholeFile(settings().ipForwardPath, text, error, 64) != ReadStatus::Ok) return false;
  return trimSpace(text) == "1";
}

void hostnetStart(const std::vector<Prefix>& carried) {
  if (carried.empty()) return;
  if (!forwardingOn()) {
    std::string error;
    if (writeSwitch(settings().ipForwardPath, error)) {
      println("   ✅ 已开启 IPv4 转发");
    } else {
      println("   ⚠️  开启 IPv4 转发失败:", error);
    }
  }
  carriedNow = carried;
  std::string output;
  if (!hostnetReload(output)) {
    printfmt("   ⚠️  加载 nftables 表 inet vexo 失败: %s\n", output);
    return;
  }
  println("   ✅ nftables 表 inet vexo 已加载:", prefixSet(carried));
  OutputResult chains = runOutput("nft", {"list", "chains"});
  if (!chains.ok) return;
  for (const std::string& t : forwardDroppers(chains.output)) {
    println("   ⚠️  nftables 表", t, "的 forward 链默认丢弃: 本节点转发的流量须经它放行");
  }
}

bool hostnetReload(std::string& output) {
  const std::string rules = vexoRuleset(wgIface, carriedNow, settings().routesSnat);
  if (rules.empty()) {
    output = "the interface name cannot be quoted\n";
    return false;
  }
  CommandResult r = runCommandWithInput("nft", {"-f", "-"}, rules);
  output = r.output;
  if (r.ok) tableLoaded = true;
  return r.ok;
}

bool hostnetTableLoaded() { return tableLoaded; }

void hostnetStop() {
  if (tableLoaded.exchange(false)) runQuiet("nft", {"delete", "table", "inet", "vexo"});
}

}  // namespace vexo
