/*
 * Loads an access policy file into the host's nftables rules, follows edits to it and reports
 * which of its sources match peers. readPolicySetting must run first, as the other steps do
 * nothing without a file; policyStart then loads the policy or refuses. From then on policyListed
 * hands over the peers of each list it is given, while policyWatchLoop polls the file and swaps in
 * a changed policy. Both work on the terms and match flags under `mu`, so a reload and a peer list
 * cannot mix.
 */
#include "net/accesspolicy.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/tools.h"
#include "conf/settings.h"
#include "coord/peerentry.h"
#include "net/hostnet.h"
#include "net/policy.h"
#include "net/siteroutes.h"

namespace vexo {

namespace {

constexpr size_t kMaxPolicyBytes = 4u << 20;

// What the file looked like when last read: a change to any of these is a
// change to look at.
struct FileMark {
  // The default mark stands for a file that cannot be examined, so two failed looks compare equal
  // and deletion shows up as a change.
  bool present = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool operator==(const FileMark& o) const {
    // Inode and device catch a file replaced by rename; ctime catches an edit that kept the size
    // and put the old mtime back.
    return present == o.present && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

FileMark markOf(const std::string& path) {
  FileMark m;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return m;
  m.present = true;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = st.st_size;
  m.mtime = st.st_mtim;
  m.ctime = st.st_ctim;
  return m;
}

// Unset means no policy at all; set but empty is a configuration error that policyStart refuses.
std::optional<std::string> file;  // VEXO_POLICY
std::atomic<bool> stopping{false};  // the client is shutting down

// The policy's state beside the table: `mu` keeps the refresh, the watch and
// the status apart.
std::mutex mu;
std::string textInForce;
std::vector<PolicyTerm> terms;        // of the policy in force
std::vector<bool> termMatched;        // whether each matched a peer at the last list
bool termsAnnounced = false;          // the first list since the load was seen
std::set<std::string> reportedGroups; // refusals said, per peer and element
PolicyView view;

// Reads and checks the file; false with the fault in `error`.
bool readPolicy(const std::vector<Prefix>& carried, std::string& text, Policy& p, std::string& error) {
  if (readWholeFile(*file, text, error, kMaxPolicyBytes) != ReadStatus::Ok) return false;
  return parsePolicy(text, carried, p, error);
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Under `mu`: the lines for sources that began or ceased to match a peer.
void termLines(std::vector<std::string>& lines) {
  const std::vector<std::vector<Prefix>> now = hostnetPolicyTerms();
  // Terms and their matches are paired by index; the second bound guards against a shorter answer.
  for (size_t i = 0; i < terms.size() && i < now.size(); ++i) {
    const bool matched = !now[i].empty();
    const std::string t = termText(terms[i]);
    // On the first pass after a load only unmatched terms are reported; later passes report only
    // changes. A term going from no match to a match gets one line, then silence until it loses
    // it.
    if (!termsAnnounced) {
      if (!matched) lines.push_back(formatTemplate("   ⚠️  访问策略中的 %s 没有匹配任何节点\n", {t}));
    } else if (matched && !termMatched[i]) {
      lines.push_back(formatTemplate("   ✅ 访问策略中的 %s 已匹配节点\n", {t}));
    } else if (!matched && termMatched[i]) {
      lines.push_back(formatTemplate("   ⚠️  访问策略中的 %s 没有匹配任何节点\n", {t}));
    }
    termMatched[i] = matched;
  }
  termsAnnounced = true;
}

// The caller holds `mu` and has already loaded the policy successfully. Resetting the match flags
// and termsAnnounced together makes the next termLines treat every term as new.
void inForce(Policy&& p, std::string text) {
  terms = p.terms;
  termMatched.assign(terms.size(), false);
  termsAnnounced = false;
  textInForce = std::move(text);
  view.rules = p.inbound.size();
  view.loadedAt = static_cast<int64_t>(::time(nullptr));
  view.lastOutcome = "loaded";
}

}  // namespace

void readPolicySetting() {
  if (const char* v = ::getenv("VEXO_POLICY")) file = v;
}

bool policyEnabled() { return file.has_value(); }

// Returns true when no policy is configured, and false whenever a configured one cannot be put in
// force, so the two cases are never confused.
bool policyStart(const std::vector<Prefix>& carried) {
  if (!file) return true;
  if (!lookPath("nft")) {
    println("❌ 已设置 VEXO_POLICY，但未安装 nftables (nft): 访问策略无法生效，不启动");
    return false;
  }
  std::string text, error;
  Policy p;
  if (file->empty()) {
    println("❌ 访问策略无效: VEXO_POLICY 为空");
    return false;
  }
  if (!readPolicy(carried, text, p, error)) {
    println("❌ 访问策略 " + *file + " 无效:", error);
    return false;
  }
  const size_t rules = p.inbound.size();
  // The load consumes `p`, yet the terms and rule count may be recorded only once it has
  // succeeded, so a copy is kept for inForce.
  Policy kept = p;
  if (!hostnetLoadPolicy(std::move(p), carried, error)) {
    println("❌ 访问策略 " + *file + " 加载失败:", trimmed(error));
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    view.enabled = true;
    view.file = *file;
    inForce(std::move(kept), std::move(text));
  }
  println("🛡️  访问策略已生效: " + *file + " (" + std::to_string(rules) + " 条规则, nftables 表 inet " + hostnetTable() + ")");
  return true;
}

std::vector<std::string> policyListed(const std::vector<PeerEntry>& list) {
  std::vector<std::string> lines;
  if (!file) return lines;
  std::vector<PolicyPeer> peers;
  std::set<std::string> refusedNow;
  for (const PeerEntry& e : list) {
    EntryCheck c = checkEntry(e, nodeID, settings().serverEndpoint);
    // Entries that fail the check are left out, so they cannot match any term of the policy.
    if (c.kind != EntryCheck::Valid) continue;
    PolicyPeer p;
    p.ip = parseIPv4Strict(c.peer.ip).value_or(0);
    if (auto id = e.find("node_id"); id != e.end() && id->is_string()) p.nodeId = id->get<std::string>();
    auto g = e.find("groups");
    GroupCheck gc = checkGroups(g == e.end() ? nullptr : &*g);
    p.groups = std::move(gc.groups);
    for (const std::string& why : gc.refused) {
      // The key joins peer and reason, so one peer may have several refusals and each is announced
      // separately.
      const std::string key = c.peer.key + "\n" + why;
      if (!reportedGroups.count(key)) lines.push_back(formatTemplate("   ⚠️  拒绝 peer %s 的组 %s\n", {c.peer.ip, why}));
      refusedNow.insert(key);
    }
    for (const std::string& r : acceptedRoutesFor(c.peer.key)) {
      if (auto pre = parsePrefix(r)) p.routed.push_back(*pre);
    }
    peers.push_back(std::move(p));
  }
  std::lock_guard<std::mutex> lock(mu);
  // Replaced and not merged: a refusal that persists is said once, but one that disappears from a
  // list and later returns is said again.
  reportedGroups = std::move(refusedNow);
  // The peers go in before termLines runs, since it asks for the matches that result from them.
  if (std::string line = hostnetPolicyPeers(std::move(peers)); !line.empty()) lines.push_back(line);
  termLines(lines);
  return lines;
}

void policyWatchLoop() {
  if (!file) return;
  FileMark seen = markOf(*file);
  while (!stopping) {
    // The polling interval is also the delay before a stop request is noticed, up to about a
    // second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const FileMark now = markOf(*file);
    if (now == seen || stopping) continue;
    // Recorded before the read and whatever its outcome: a bad file is reported once instead of
    // every second, and an edit made during the read changes the mark again and is picked up next
    // round.
    seen = now;
    std::string text, error;
    Policy p;
    if (!readPolicy(advertisedRoutes(), text, p, error)) {
      {
        std::lock_guard<std::mutex> lock(mu);
        view.lastOutcome = error;
      }
      if (!stopping) println("⚠️  访问策略 " + *file + " 无效，原策略继续生效:", error);
      continue;
    }
    // Held through load, bookkeeping and term lines, so policyListed cannot see new rules beside
    // old terms.
    std::lock_guard<std::mutex> lock(mu);
    if (text == textInForce) continue;  // touched, not changed
    const size_t rules = p.inbound.size();
    Policy kept = p;
    if (!hostnetLoadPolicy(std::move(p), advertisedRoutes(), error)) {
      view.lastOutcome = trimmed(error);
      if (!stopping) println("⚠️  访问策略 " + *file + " 加载失败，原策略继续生效:", trimmed(error));
      continue;
    }
    inForce(std::move(kept), std::move(text));
    std::vector<std::string> lines;
    termLines(lines);
    if (stopping) return;
    println("🔄 访问策略已重新加载: " + *file + " (" + std::to_string(rules) + " 条规则)");
    for (const std::string& l : lines) consoleWrite(l);
  }
}

// Only raises the flag and does not wait; the loop may still be asleep or finishing a reload when
// this returns.
void policyStopWatch() { stopping = true; }

PolicyView policyView() {
  std::lock_guard<std::mutex> lock(mu);
  // Returned by value, so the caller's copy stays consistent after the lock is released.
  return view;
}

}  // namespace vexo
