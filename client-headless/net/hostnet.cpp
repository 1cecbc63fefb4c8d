#include "net/hostnet.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "base/tools.h"
#include "conf/config.h"
#include "conf/identity.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "net/nftable.h"

namespace vexo {

namespace {

// What the table was built from and holds. `mu` keeps the start-up, the
// refresh, the policy's reload and the cleanup apart; a command runs under it,
// so that what is recorded is what nft was given, in order.
std::mutex mu;
TablePlan plan;
std::optional<Policy> policy;         // plan.policy points here
std::vector<PolicyPeer> policyPeers;  // the peers the policy's sources stand among
TableSets loadedSets;                 // what the table's sets hold
std::vector<Prefix> installed;        // the prefixes installed from peers now
bool tableLoaded = false;
bool stopped = false;                 // cleaned up: nothing loads again
std::array<uint64_t, 3> dropped{};    // the table's drops since the start, by reason

TableSets wantedSets() {
  TableSets s;
  auto self = parseIPv4Strict(config.AssignedIP);
  s.sources = sourcePrefixes(self ? std::optional<Prefix>(Prefix{*self & prefixMask(24), 24}) : std::nullopt, installed);
  if (policy) s.terms = resolveTerms(*policy, policyPeers);
  return s;
}

void fillPlan(const std::vector<Prefix>& carried) {
  plan.table = tableName(settings().instance);
  plan.iface = wgIface;
  plan.self = parseIPv4Strict(config.AssignedIP);
  plan.carried = carried;
  plan.snat = settings().routesSnat;
  plan.policy = policy ? &*policy : nullptr;
}

// Under `mu`: the kernel's counts since the last reading are added to the
// totals and zeroed there. `reset` reads the counters alone; `list` would
// read the whole table back first (a fifth of a second at 5000 peers).
void takeDroppedLocked() {
  if (!tableLoaded) return;
  OutputResult r = runOutput("nft", {"reset", "counters", "table", "inet", plan.table});
  if (!r.ok) return;
  const std::array<uint64_t, 3> now = parseDropCounters(r.output);
  for (size_t i = 0; i < dropped.size(); ++i) dropped[i] += now[i];
}

// Under `mu`: the whole table anew. The counts of a table loaded before are
// taken first, so none is lost.
bool loadLocked(std::string& error) {
  if (stopped) {
    error = "stopped\n";
    return false;
  }
  takeDroppedLocked();
  const TableSets sets = wantedSets();
  const std::string rules = tableText(plan, sets);
  if (rules.empty()) {
    error = "the interface name cannot be quoted\n";
    return false;
  }
  CommandResult r = runCommandWithInput("nft", {"-f", "-"}, rules);
  if (!r.ok) {
    error = r.output;
    return false;
  }
  loadedSets = sets;
  tableLoaded = true;
  return true;
}

// Under `mu`: the sets brought in line with what they should hold.
std::string syncSetsLocked() {
  if (!tableLoaded) return "";
  const TableSets want = wantedSets();
  const std::string change = setsUpdateText(plan.table, loadedSets, want);
  if (change.empty()) return "";
  CommandResult r = runCommandWithInput("nft", {"-f", "-"}, change);
  if (!r.ok) return formatTemplate("   ⚠️  更新 nftables 表 inet %s 的地址集失败: %s\n", {plan.table, r.output});
  loadedSets = want;
  return "";
}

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

bool hostnetLoad(std::string& error) {
  std::lock_guard<std::mutex> lock(mu);
  return loadLocked(error);
}

bool hostnetLoadPolicy(Policy p, const std::vector<Prefix>& carried, std::string& error) {
  std::lock_guard<std::mutex> lock(mu);
  std::optional<Policy> before = std::move(policy);
  policy = std::move(p);
  fillPlan(carried);
  if (loadLocked(error)) return true;
  policy = std::move(before);  // the table as it was stays in force
  plan.policy = policy ? &*policy : nullptr;
  return false;
}

std::string hostnetPolicyPeers(std::vector<PolicyPeer> peers) {
  std::lock_guard<std::mutex> lock(mu);
  policyPeers = std::move(peers);
  return syncSetsLocked();
}

std::vector<std::vector<Prefix>> hostnetPolicyTerms() {
  std::lock_guard<std::mutex> lock(mu);
  return policy ? resolveTerms(*policy, policyPeers) : std::vector<std::vector<Prefix>>{};
}

std::optional<std::array<uint64_t, 3>> hostnetDropped() {
  std::lock_guard<std::mutex> lock(mu);
  if (!tableLoaded) return std::nullopt;
  takeDroppedLocked();
  return dropped;
}

bool hostnetTableLoaded() {
  std::lock_guard<std::mutex> lock(mu);
  return tableLoaded && !stopped;
}

std::string hostnetTable() {
  std::lock_guard<std::mutex> lock(mu);
  return tableName(settings().instance);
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
  std::string error, table;
  bool ok = false;
  {
    std::lock_guard<std::mutex> lock(mu);
    fillPlan(carried);
    table = plan.table;
    ok = loadLocked(error);
  }
  if (!ok) {
    printfmt("   ⚠️  加载 nftables 表 inet %s 失败: %s\n", table, error);
    return;
  }
  println("   ✅ nftables 表 inet " + table + " 已加载:", prefixSet(carried));
  OutputResult chains = runOutput("nft", {"list", "chains"});
  if (!chains.ok) return;
  for (const std::string& t : forwardDroppers(chains.output)) {
    println("   ⚠️  nftables 表", t, "的 forward 链默认丢弃: 本节点转发的流量须经它放行");
  }
}

std::string hostnetInstalled(const std::vector<Prefix>& prefixes) {
  std::lock_guard<std::mutex> lock(mu);
  installed = prefixes;
  return syncSetsLocked();
}

void hostnetStop() {
  std::lock_guard<std::mutex> lock(mu);
  if (tableLoaded) runQuiet("nft", {"delete", "table", "inet", plan.table});
  tableLoaded = false;
  stopped = true;
}

}  // namespace vexo
