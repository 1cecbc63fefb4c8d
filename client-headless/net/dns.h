#pragma once
// The network's DNS servers on this host, with VEXO_APPLY_DNS=1: through
// systemd-resolved when it is the host's resolver (per link, so nothing of the
// host's own configuration is touched), else through a `resolvconf` program,
// else not at all, with one line saying why. /etc/resolv.conf is never
// written: a client that crashes must not leave the host's resolver broken.
// DNS never fails the start or the node; every failure is one line.
//
// systemd-resolved is driven with `resolvectl`, as `wg` and `ip` are driven by
// command: linking libsystemd for sd-bus would add its resident pages and its
// dependencies to every edge box for three calls at start and one every refresh.
//
// The pure decisions come first (tested by tables); the I/O part after them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace vexo {

/// The servers of a join's `dns` (a text or a list of texts), each an IPv4 or
/// IPv6 address in its usual written form, in order, without repeats; every
/// other element (or a `dns` of another kind) goes to `skipped` as given.
struct DnsServers {
  std::vector<std::string> servers;
  std::vector<Json> skipped;
};
DnsServers parseDnsServers(const Json* dns);

/// VEXO_DNS_DOMAINS: comma-separated domain names (a leading "~" and a
/// trailing dot allowed), lower-cased, without repeats; `skipped` holds the
/// entries that are no domain name, as given.
std::vector<std::string> parseDnsDomains(std::string_view text, std::vector<std::string>& skipped);

/// Whether a resolv.conf text points at systemd-resolved's stub (a nameserver
/// line for 127.0.0.53 or 127.0.0.54).
bool resolvConfUsesStub(std::string_view text);
/// Whether an nsswitch.conf text sends host lookups to nss-resolve (a word
/// "resolve" on its hosts line).
bool nsswitchUsesResolve(std::string_view text);

enum class DnsVia { None, Resolved, Resolvconf };
/// The name the status and the lines use: "systemd-resolved", "resolvconf", "".
std::string dnsViaName(DnsVia via);

/// What decides the way: whether systemd-resolved answers on its socket, the
/// two files' texts, and whether a `resolvconf` program is on PATH.
struct DnsHost {
  bool resolvedRunning = false;
  std::string resolvConf, nsswitch;
  bool haveResolvconf = false;
};
/// systemd-resolved when it runs and is the resolver, else resolvconf when
/// there is one, else None with `why` set.
DnsVia chooseDnsVia(const DnsHost& host, std::string& why);

/// The `resolvectl` argument lists that give `iface` the servers: routing
/// domains first (so no query goes out unrouted once servers exist), then the
/// servers, then the default route: "~." and on without domains; the domains
/// as routing-only domains and off with them.
std::vector<std::vector<std::string>> resolvedApplyArgs(const std::string& iface,
                                                        const std::vector<std::string>& servers,
                                                        const std::vector<std::string>& domains);
/// Whether `resolvectl dns IFACE`'s output ("Link N (IFACE): A B ...") lists
/// exactly `servers` (in any order and written form).
bool resolvedShowsServers(std::string_view output, const std::vector<std::string>& servers);

/// The resolv.conf fragment `resolvconf -a IFACE` reads for `servers`.
std::string resolvconfInput(const std::vector<std::string>& servers);

/// What the status file and the metrics say of DNS.
struct DnsStatus {
  bool applied = false;
  std::string via;  // dnsViaName of the way used or tried; "" for none
  std::vector<std::string> servers, domains;
  std::string error;  // why not applied; "" when applied
  bool operator==(const DnsStatus&) const = default;
};
/// A one-line JSON object for the status file; decodeDnsStatus reads it back.
std::string encodeDnsStatus(const DnsStatus& s);
bool decodeDnsStatus(const Json& v, DnsStatus& out, std::string& error);

// --- On this host -----------------------------------------------------------

/// Who hears each new DnsStatus (the status, which sets itself once before
/// the loops start); while none is set, a change goes unheard.
void onDnsStatus(void (*listener)(const DnsStatus&));

/// Reads VEXO_APPLY_DNS ("1" turns it on) and VEXO_DNS_DOMAINS once, at start;
/// with DNS on, a line names the domains it skips. Off, nothing below acts.
void configureDns();

/// A join's `dns`: the servers to apply from now on (a line names what is
/// skipped). Call dnsApply next.
void dnsJoined(const Json* dns);

/// Applies the servers of the last join to the interface (once it exists):
/// prints what it applied and how, or why it could not. Nothing when the
/// servers are already applied, or no join has been seen.
void dnsApply();

/// At every peer refresh: applies the servers again when systemd-resolved has
/// lost them (a restart) or an earlier attempt failed.
void dnsRefresh();

/// At shutdown, before the interface goes: takes back what was applied
/// (resolvectl revert, resolvconf -d). Nothing runs or prints after it.
void dnsRevert();

}  // namespace vexo
