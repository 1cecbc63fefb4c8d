/*
 * Picks how this host resolves names and gives the interface the servers a join carried, through
 * resolvectl or a resolvconf program. The first half is pure: it parses servers, domains, the two
 * resolver files and tool output. The second half keeps what is wanted and what is applied under
 * one mutex and runs the tools. configureDns must come first, since the other entry points test
 * its switch without the lock; dnsJoined then only records servers, dnsApply and dnsRefresh bring
 * the host in line through applyLocked, and dnsRevert ends it for good. Outcomes go to one
 * registered listener as a DnsStatus.
 */
#include "net/dns.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <set>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/text.h"
#include "base/tools.h"
#include "conf/identity.h"
#include "coord/coordinator.h"

namespace vexo {

namespace {

// An address in the form resolvers print it (inet_ntop), or false. The
// unspecified address is refused: as a name server it means "this host".
bool canonicalAddress(std::string_view text, std::string& out) {
  // inet_pton reads a C string, so a text with an embedded NUL would be judged only by the part
  // before it; such a text is refused here.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return false;
  const std::string t(text);
  unsigned char raw[16];
  char buf[INET6_ADDRSTRLEN];
  int family = AF_INET;
  if (::inet_pton(AF_INET, t.c_str(), raw) != 1) {
    family = AF_INET6;
    if (::inet_pton(AF_INET6, t.c_str(), raw) != 1) return false;
  }
  // For IPv4 only the first 4 bytes of `raw` are written, so the zero test must not look at the
  // other 12.
  const size_t len = family == AF_INET ? 4 : 16;
  if (std::all_of(raw, raw + len, [](unsigned char b) { return b == 0; })) return false;
  // Printing the bytes back gives one spelling per address: "2001:DB8:0:0::1" becomes
  // "2001:db8::1". Callers rely on this to find repeats and to compare servers as plain strings.
  if (::inet_ntop(family, raw, buf, sizeof buf) == nullptr) return false;
  out = buf;
  return true;
}

std::string_view trimBlanks(std::string_view s) { return trimChars(s, " \t\r"); }

// The words are views into `line`, so they live only as long as the text behind it.
std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Calls `fn` with one line at a time, without its newline, and stops at the first true. An empty
// text, or the end after a last newline, gives one empty line, so `fn` must cope with a line
// without words.
template <typename Fn>
bool anyLine(std::string_view text, Fn&& fn) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (fn(text.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

// Expects lower case, so parseDnsDomains folds the name first. The loop runs one step past the
// last character, which lets the end of the text close the last label as a dot closes the others.
bool isDomain(std::string_view d) {
  if (d.empty() || d.size() > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i <= d.size(); ++i) {
    if (i == d.size() || d[i] == '.') {
      // The empty-label test must stay first: it keeps d[i - 1] from being read at i = 0. For
      // "a-.b" the dot is at i = 2 with label = 2, so d[1] is '-' and the name is refused; d[i -
      // label] is the label's first character.
      if (label == 0 || label > 63 || d[i - 1] == '-' || d[i - label] == '-') return false;
      label = 0;
      continue;
    }
    const char c = d[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
    ++label;
  }
  return true;
}

}  // namespace

// A null pointer and a JSON null both mean that no server was named: both lists stay empty and
// nothing counts as skipped.
DnsServers parseDnsServers(const Json* dns) {
  DnsServers out;
  if (dns == nullptr || dns->is_null()) return out;
  auto take = [&](const Json& v) {
    std::string addr;
    if (v.is_string() && canonicalAddress(v.get_ref<const std::string&>(), addr)) {
      if (std::find(out.servers.begin(), out.servers.end(), addr) == out.servers.end()) out.servers.push_back(addr);
    } else {
      out.skipped.push_back(v);
    }
  };
  if (dns->is_array()) {
    for (const Json& v : *dns) take(v);
  } else {
    take(*dns);
  }
  return out;
}

// Blank entries are dropped silently and are not reported as skipped. "~Corp.Example., ,a..b"
// gives "corp.example", with "a..b" in `skipped`.
std::vector<std::string> parseDnsDomains(std::string_view text, std::vector<std::string>& skipped) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = trimBlanks(text.substr(start, end - start));
    start = end + 1;
    if (entry.empty()) continue;
    std::string d(entry);
    // One "~" and one trailing dot are removed. An entry "~." is empty after that and is skipped,
    // so the catch-all route cannot be asked for by name; it comes only from having no domain
    // list.
    if (d.front() == '~') d.erase(0, 1);
    if (!d.empty() && d.back() == '.') d.pop_back();
    std::transform(d.begin(), d.end(), d.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
    if (!isDomain(d)) {
      skipped.emplace_back(entry);
    } else if (std::find(out.begin(), out.end(), d) == out.end()) {
      out.push_back(std::move(d));
    }
  }
  return out;
}

// Words are compared whole, so a commented line does not match: its first word is "#" or
// "#nameserver".
bool resolvConfUsesStub(std::string_view text) {
  return anyLine(text, [](std::string_view line) {
    const auto w = words(line);
    return w.size() >= 2 && w[0] == "nameserver" && (w[1] == "127.0.0.53" || w[1] == "127.0.0.54");
  });
}

bool nsswitchUsesResolve(std::string_view text) {
  return anyLine(text, [](std::string_view line) {
    // Cuts a trailing comment, so a "resolve" mentioned there does not count; without a '#' the
    // line stays whole.
    line = line.substr(0, line.find('#'));
    auto w = words(line);
    if (w.empty() || w[0].substr(0, 6) != "hosts:") return false;
    // "hosts:files" is as good as "hosts: files".
    if (w[0].size() > 6) w[0].remove_prefix(6); else w.erase(w.begin());
    for (std::string_view s : w) {
      // An action written against the service is cut off, so "resolve[!UNAVAIL=return]" still
      // counts. An action standing alone becomes empty and matches nothing.
      if (s.substr(0, s.find('[')) == "resolve") return true;
    }
    return false;
  });
}

std::string dnsViaName(DnsVia via) {
  switch (via) {
    case DnsVia::Resolved: return "systemd-resolved";
    case DnsVia::Resolvconf: return "resolvconf";
    case DnsVia::None: break;
  }
  return "";
}

DnsVia chooseDnsVia(const DnsHost& host, std::string& why) {
  // Either file is enough, as programs may reach systemd-resolved through the stub address or
  // through nss-resolve. A running systemd-resolved that neither file points to would not be
  // asked, so it is passed over for resolvconf.
  const bool resolver = resolvConfUsesStub(host.resolvConf) || nsswitchUsesResolve(host.nsswitch);
  if (host.resolvedRunning && resolver) return DnsVia::Resolved;
  if (host.haveResolvconf) return DnsVia::Resolvconf;
  why = host.resolvedRunning ? "systemd-resolved runs but is not this host's resolver (no 127.0.0.53 in "
                               "/etc/resolv.conf, no resolve in /etc/nsswitch.conf), and there is no resolvconf program"
                             : "systemd-resolved does not run and there is no resolvconf program";
  return DnsVia::None;
}

std::vector<std::vector<std::string>> resolvedApplyArgs(const std::string& iface,
                                                        const std::vector<std::string>& servers,
                                                        const std::vector<std::string>& domains) {
  std::vector<std::string> domain{"domain", iface};
  if (domains.empty()) domain.push_back("~.");
  for (const std::string& d : domains) domain.push_back("~" + d);
  std::vector<std::string> dns{"dns", iface};
  dns.insert(dns.end(), servers.begin(), servers.end());
  return {std::move(domain), std::move(dns), {"default-route", iface, domains.empty() ? "yes" : "no"}};
}

bool resolvedShowsServers(std::string_view output, const std::vector<std::string>& servers) {
  const size_t colon = output.find("): ");
  const size_t bare = output.find("):");
  if (bare == std::string_view::npos) return false;
  // A link without servers may end in "):" with no blank after it; the rest is then empty and
  // matches only an empty `servers`.
  std::string_view rest = output.substr(colon == std::string_view::npos ? bare + 2 : colon + 3);
  rest = rest.substr(0, rest.find('\n'));
  std::set<std::string> shown;
  for (std::string_view w : words(rest)) {
    // A server may be printed with its port, interface or name attached.
    w = w.substr(0, w.find_first_of("%#"));
    std::string addr;
    // A word that is no address makes the whole answer false, which leads dnsRefresh to apply the
    // servers again.
    if (!canonicalAddress(w, addr)) return false;
    shown.insert(addr);
  }
  // Only the shown side was brought to the canonical form, so `servers` must already be in it, as
  // parseDnsServers leaves them.
  return shown == std::set<std::string>(servers.begin(), servers.end());
}

std::string resolvconfInput(const std::vector<std::string>& servers) {
  std::string o;
  for (const std::string& s : servers) o += "nameserver " + s + "\n";
  return o;
}

namespace {


}  // namespace

// An empty `via` or `error` is written as null, and decodeDnsStatus turns null back into the empty
// text, so a status survives the round trip.
std::string encodeDnsStatus(const DnsStatus& s) {
  return std::string("{\"applied\": ") + (s.applied ? "true" : "false") +
         ", \"via\": " + (s.via.empty() ? "null" : quoteJson(s.via)) + ", \"servers\": " + quoteJsonList(s.servers) +
         ", \"domains\": " + quoteJsonList(s.domains) + ", \"error\": " + (s.error.empty() ? "null" : quoteJson(s.error)) +
         "}";
}

bool decodeDnsStatus(const Json& v, DnsStatus& out, std::string& error) {
  auto fail = [&](const char* what) {
    error = std::string("\"dns\": ") + what;
    return false;
  };
  if (!v.is_object()) return fail("not an object");
  // Filled on the side and moved to `out` only when every field was accepted, so a refused object
  // leaves `out` as it was. Only "applied" is required; the other fields may be missing or null.
  DnsStatus s;
  auto text = [&](const char* key, std::string& into) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto list = [&](const char* key, std::vector<std::string>& into) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_array()) return false;
    for (const Json& e : *it) {
      if (!e.is_string()) return false;
      into.push_back(e.get<std::string>());
    }
    return true;
  };
  auto applied = v.find("applied");
  if (applied == v.end() || !applied->is_boolean()) return fail("\"applied\" is not true or false");
  s.applied = applied->get<bool>();
  if (!text("via", s.via) || !text("error", s.error)) return fail("\"via\" or \"error\" is not a text");
  if (!list("servers", s.servers) || !list("domains", s.domains)) return fail("\"servers\" or \"domains\" is not a list of texts");
  out = std::move(s);
  return true;
}

// --- On this host -----------------------------------------------------------

namespace {

constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

// Held while DNS is applied, checked or taken back: the start, a background
// join, the refresh and the shutdown each come from their own thread.
std::timed_mutex mu;
bool enabled = false;
bool stopped = false;
std::vector<std::string> domains;  // VEXO_DNS_DOMAINS, valid ones
bool domainsUnusable = false;      // set, but naming no valid domain
bool joined = false;               // a join has given its `dns` (or none)
std::vector<std::string> wanted;   // the servers of the last join
// What is on the host now.
bool applied = false;
DnsVia appliedVia = DnsVia::None;
std::vector<std::string> appliedServers, appliedDomains;
bool cleared = false;     // resolvconf's leftovers for the interface removed once
std::string lastProblem;  // said once until something changes

// Connects instead of looking for the file, because a socket file can outlast the process that
// listened on it.
bool resolvedRunning() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", kResolvedSocket);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Read anew at each attempt, so a resolver started, stopped or reconfigured since the last one
// changes the choice. A file that cannot be read is no error here.
DnsHost readHost() {
  DnsHost h;
  h.resolvedRunning = resolvedRunning();
  std::string error;
  (void)readWholeFile("/etc/resolv.conf", h.resolvConf, error, 1 << 20);
  (void)readWholeFile("/etc/nsswitch.conf", h.nsswitch, error, 1 << 20);
  h.haveResolvconf = lookPath("resolvconf").has_value();
  return h;
}

// A tool's output as part of one line.
std::string oneLine(const std::string& s) {
  std::string o = trimSpace(s.size() > 300 ? s.substr(0, 300) : s);
  std::replace(o.begin(), o.end(), '\n', ' ');
  return o;
}

// The refresh comes back again and again, so the same failure is printed once. applyLocked clears
// `lastProblem` on success, which lets a later failure with the same words be heard.
void problem(const char* label, const std::string& why) {
  const std::string line = std::string(label) + why;
  if (line != lastProblem) println(label, why);
  lastProblem = line;
}

std::atomic<void (*)(const DnsStatus&)> dnsListener{nullptr};

// Runs under `mu`, so the listener must not call back into functions here that take the lock. What
// is recorded as applied replaces the attempt's own fields and its error.
void publish(DnsStatus st) {
  if (applied) {
    st.applied = true;
    st.via = dnsViaName(appliedVia);
    st.servers = appliedServers;
    st.domains = appliedDomains;
    st.error.clear();
  }
  if (auto listener = dnsListener.load()) listener(st);
}

// Takes back what is applied; true when nothing is left of it.
bool revertLocked() {
  if (!applied) return true;
  const std::pair<std::string, std::vector<std::string>> cmd =
      appliedVia == DnsVia::Resolved ? std::pair<std::string, std::vector<std::string>>{"resolvectl", {"revert", wgIface}}
                                     : std::pair<std::string, std::vector<std::string>>{"resolvconf", {"-d", wgIface}};
  CommandResult r = runCommand(cmd.first, cmd.second);
  // Cleared whatever the command's result, so a failed undo is reported once and not tried again.
  // The other applied fields keep their old values and mean something only while `applied` is
  // true.
  applied = false;
  if (!r.ok) {
    println("⚠️  撤销 DNS 失败:", commandLine(cmd.first, cmd.second) + ": " + oneLine(r.output));
    return false;
  }
  return true;
}

// Applies `wanted` by `via`; true on success, with `why` set otherwise.
bool applyBy(DnsVia via, std::string& why) {
  if (via == DnsVia::Resolved) {
    if (!lookPath("resolvectl")) {
      why = "systemd-resolved is the resolver, but resolvectl is not installed";
      return false;
    }
    for (const auto& args : resolvedApplyArgs(wgIface, wanted, domains)) {
      CommandResult r = runCommand("resolvectl", args);
      if (!r.ok) {
        why = commandLine("resolvectl", args) + ": " + oneLine(r.output);
        // Half a configuration could route names to servers that are not set.
        runQuiet("resolvectl", {"revert", wgIface});
        return false;
      }
    }
    appliedDomains.clear();
    if (domains.empty()) appliedDomains.push_back("~.");
    for (const std::string& d : domains) appliedDomains.push_back("~" + d);
  } else {
    OutputResult r = runOutput("resolvconf", {"-a", wgIface}, resolvconfInput(wanted));
    if (!r.ok) {
      why = commandLine("resolvconf", {"-a", wgIface}) + ": " + r.error;
      return false;
    }
    // resolvconf is given servers only, so no domains are recorded for this way.
    appliedDomains.clear();
  }
  // Recorded only after every command succeeded; applyLocked and dnsRefresh compare against these
  // values to decide whether there is work.
  applied = true;
  appliedVia = via;
  appliedServers = wanted;
  return true;
}

void applyLocked(const char* donePrefix) {
  if (stopped || !joined) return;
  const DnsHost host = readHost();
  std::string why;
  const DnsVia via = chooseDnsVia(host, why);
  DnsStatus st;
  // Set before anything is tried, so a failure still names the way that was chosen.
  st.via = dnsViaName(via);
  st.servers = wanted;
  if (wanted.empty()) {
    // Nothing to apply: what an earlier join applied goes, and so does what a
    // run that crashed left with resolvconf for this interface.
    (void)revertLocked();
    if (via == DnsVia::Resolvconf && !cleared) runQuiet("resolvconf", {"-d", wgIface});
    cleared = true;
    st.error = "the network names no DNS server";
    publish(st);
    return;
  }
  if (domainsUnusable) {
    st.error = "VEXO_DNS_DOMAINS names no valid domain";
    problem("⚠️  未应用 DNS:", st.error);
    publish(st);
    return;
  }
  // Nothing is printed or published when nothing changes. The domains need no comparison, since
  // they are read once at start.
  if (applied && appliedVia == via && appliedServers == wanted) return;
  if (via == DnsVia::None) {
    (void)revertLocked();
    st.error = why;
    problem("⚠️  未应用 DNS:", why);
    publish(st);
    return;
  }
  // Another way than before (systemd-resolved started or stopped meanwhile).
  if (applied && appliedVia != via) (void)revertLocked();
  cleared = true;
  if (!applyBy(via, why)) {
    st.error = why;
    problem("⚠️  应用 DNS 失败:", why);
    publish(st);
    return;
  }
  lastProblem.clear();
  std::string how = dnsViaName(via);
  // Comparing addresses finds the first element, which gets a comma: "systemd-resolved, ~a.example
  // ~b.example".
  for (const std::string& d : appliedDomains) how += (&d == &appliedDomains.front() ? ", " : " ") + d;
  std::string list;
  for (const std::string& s : appliedServers) list += (list.empty() ? "" : " ") + s;
  println(std::string(donePrefix) + list, "(" + how + ")");
  publish(st);
}

}  // namespace

void onDnsStatus(void (*listener)(const DnsStatus&)) { dnsListener = listener; }

void configureDns() {
  const char* flag = ::getenv("VEXO_APPLY_DNS");
  // Only the exact text "1" counts; "true" or "yes" leaves DNS off.
  enabled = flag != nullptr && std::string_view(flag) == "1";
  if (!enabled) return;
  const char* list = ::getenv("VEXO_DNS_DOMAINS");
  if (list == nullptr || *list == '\0') return;
  std::vector<std::string> skipped;
  domains = parseDnsDomains(list, skipped);
  // Keeps a list of nothing but invalid names apart from no list at all. Otherwise the empty
  // `domains` would be read as "~." and all names would be routed to the network's servers.
  domainsUnusable = domains.empty();
  if (!skipped.empty()) {
    std::string shown;
    for (const std::string& s : skipped) shown += (shown.empty() ? "" : " ") + quoteJson(s);
    println("⚠️  VEXO_DNS_DOMAINS 中的无效域名已跳过:", shown);
  }
}

void dnsJoined(const Json* dns) {
  if (!enabled) return;
  DnsServers parsed = parseDnsServers(dns);
  if (!parsed.skipped.empty()) {
    std::string shown;
    size_t n = 0;
    for (const Json& v : parsed.skipped) {
      // With 13 skipped elements, ten are shown and the eleventh turn prints " ... (3 more)".
      if (++n > 10) {
        shown += " ... (" + std::to_string(parsed.skipped.size() - 10) + " more)";
        break;
      }
      shown += (shown.empty() ? "" : " ") + (v.is_string() ? quoteJson(v.get_ref<const std::string&>()) : textForm(&v));
    }
    println("⚠️  DNS 中的无效地址已跳过:", shown);
  }
  std::lock_guard<std::timed_mutex> lock(mu);
  joined = true;
  // An empty list replaces the old one too; the next applyLocked then takes back what an earlier
  // join applied.
  wanted = std::move(parsed.servers);
}

void dnsApply() {
  if (!enabled) return;
  std::lock_guard<std::timed_mutex> lock(mu);
  applyLocked("   ✅ 已应用 DNS: ");
}

void dnsRefresh() {
  if (!enabled) return;
  std::lock_guard<std::timed_mutex> lock(mu);
  if (stopped || !joined) return;
  // Only systemd-resolved is asked what it holds. With resolvconf, applyLocked compares the
  // recorded state and returns when way and servers are unchanged.
  if (applied && appliedVia == DnsVia::Resolved) {
    // A restart of systemd-resolved may forget what the link had.
    OutputResult r = runOutput("resolvectl", {"dns", wgIface});
    if (r.ok && resolvedShowsServers(r.output, appliedServers)) return;
    // Without this, applyLocked would find the same way and servers on record and return without
    // setting them again.
    applied = false;
  }
  applyLocked("🔄 已重新应用 DNS: ");
}

void dnsRevert() {
  if (!enabled) return;
  // A tool that hangs must not hold up the shutdown for ever.
  std::unique_lock<std::timed_mutex> lock(mu, std::chrono::seconds(10));
  stopped = true;
  // Without the lock another thread is still at work on the applied state, so nothing is taken
  // back.
  if (!lock.owns_lock()) return;
  (void)revertLocked();
}

}  // namespace vexo
