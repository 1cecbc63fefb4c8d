/*
 * Compares the WireGuard interface with what the client built and puts back what drifted. The path
 * watch takes its readings through healRead and passes each to healAfterReading, which gathers the
 * wanted state in a Plan, adds what the kernel and netlink show, lets DriftCheck name the repairs
 * and runs them through `ip`, `wg` or hostnet's own loading. A lost link leads to a whole rebuild,
 * and repeated failures end the process through SIGTERM. The state below belongs to the loop
 * thread, except the wanted address and the counts, each under its own mutex, and the atomic
 * gaveUp.
 */
#include "wg/healer.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <deque>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/console.h"
#include "base/fsutil.h"
#include "base/tools.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "coord/peerentry.h"
#include "net/hostnet.h"
#include "net/siteroutes.h"
#include "wg/heal.h"
#include "wg/mtu.h"
#include "wg/peers.h"
#include "wg/wireguard.h"

namespace vexo {

namespace {

using Command = std::pair<std::string, std::vector<std::string>>;

// What the loop thread alone touches (under the peer table's lock).
bool enabled = true;
// Remembers which parts were already seen as wanted; plan() tells it of address moves before
// compare() runs, and a rebuild starts it afresh through built().
DriftCheck drift;
std::string builtPublicKey;  // a dump's view of the key, as first read after a build
std::set<Repair::Kind> reported;  // with repairs off: each kind said once
// Times of the checks whose rebuild failed, oldest first; a success in between does not clear
// them, only age does.
std::deque<std::chrono::steady_clock::time_point> failedBuilds;
// Set once and not taken back: from then on healAfterReading returns at once, so that no repair
// works against the shutdown under way.
std::atomic<bool> gaveUp{false};
// Unset until the first reading, which is therefore compared whatever the timing.
std::optional<std::chrono::steady_clock::time_point> lastCompare;

// The interface's address, which a background join may move (from its own
// thread): each move counted, so that the comparison sees it anew.
std::mutex addressMu;
std::string wantedAddress;
// The two differ from a move until the next plan(); several moves in between are seen as one.
uint64_t addressMoves = 0, addressMovesSeen = 0;

// The counts, which the status reads from another thread.
std::mutex countsMu;
std::map<std::string, RepairCount> counts;

constexpr size_t kGiveUpAfter = 3;
constexpr std::chrono::minutes kGiveUpWindow{2};

// Called only once a repair has succeeded, so failed attempts show in the printed lines but not in
// the counts.
void count(Repair::Kind k) {
  std::lock_guard<std::mutex> lock(countsMu);
  // The entry is made by the first repair of its kind: a kind never repaired is absent, not listed
  // with 0.
  RepairCount& c = counts[repairKindName(k)];
  c.kind = repairKindName(k);
  ++c.count;
  c.last = ::time(nullptr);
}

// The private key as 32 bytes, wiped when it goes.
struct Key32 {
  unsigned char bytes[32] = {};
  bool ok = false;
  // Decodes the key's base64 text; `ok` stays false for anything isWireGuardKey refuses. That
  // check must come first, as the loop reads 43 characters without looking at the length. They
  // carry 43 * 6 = 258 bits: 32 whole bytes and two bits left over.
  explicit Key32(const std::string& b64) {
    if (!isWireGuardKey(b64)) return;
    unsigned acc = 0;
    int bits = 0;
    size_t n = 0;
    for (size_t i = 0; i < 43 && n < sizeof bytes; ++i) {
      const char c = b64[i];
      const unsigned v = c >= 'A' && c <= 'Z'   ? c - 'A'
                         : c >= 'a' && c <= 'z' ? c - 'a' + 26
                         : c >= '0' && c <= '9' ? c - '0' + 52
                         : c == '+'             ? 62
                                                : 63;
      // Holds the bits not yet written out plus six new ones. Two characters give 12 bits, so one
      // byte goes out and 4 bits stay; after four characters three bytes are out and none stays.
      acc = (acc << 6 | v) & 0xffffff;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        bytes[n++] = static_cast<unsigned char>(acc >> bits);
      }
    }
    ok = n == sizeof bytes;
    acc = 0;
  }
  // explicit_bzero, because a plain memset just before the object ends may be dropped as having no
  // effect.
  ~Key32() { ::explicit_bzero(bytes, sizeof bytes); }
  // Not copyable, so that there is no second copy of the key to wipe.
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;
};

// The link itself, from the kernel: no process.
void readLink(const std::string& iface, InterfaceReading& r) {
  r.linkExists = ::if_nametoindex(iface.c_str()) != 0;
  // The other parts stay unset, which means "not read", not "wrong": the missing link is then all
  // there is to act on.
  if (!r.linkExists) return;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    std::vector<std::string> addrs;
    for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      // An interface can appear several times in this list, once for each of its addresses.
      if (a->ifa_name == nullptr || iface != a->ifa_name) continue;
      // Taken before the address filter, so that a link which lost its IPv4 address still shows
      // whether it is up.
      r.up = (a->ifa_flags & IFF_UP) != 0;
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_netmask == nullptr) continue;
      char text[INET_ADDRSTRLEN];
      const in_addr addr = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
      const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
      if (::inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) continue;
      addrs.push_back(std::string(text) + "/" + std::to_string(__builtin_popcount(mask)));
    }
    ::freeifaddrs(list);
    r.addresses = std::move(addrs);
  }
  // Serves only as a handle for the ioctl; nothing is sent over it.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s >= 0) {
    ifreq req{};
    // The name must be shorter than the field, so that the zeroed request still ends it with a
    // NUL.
    if (iface.size() < sizeof req.ifr_name) {
      memcpy(req.ifr_name, iface.data(), iface.size());
      if (::ioctl(s, SIOCGIFMTU, &req) == 0) r.mtu = req.ifr_mtu;
    }
    ::close(s);
  }
}

// One netlink request and its whole answer, within a second; `each` sees every
// message. False when the socket, the request or the answer failed.
template <class F>
bool netlinkAsk(int protocol, const void* request, size_t size, F&& each) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return false;
  // Closes the socket on every way out of the function.
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closeFd{fd};
  // The limit holds for each recv: a kernel that stays silent for a second ends the request with
  // false instead of holding up the loop thread.
  const timeval wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, request, size, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) !=
      static_cast<ssize_t>(size))
    return false;
  std::vector<char> buf(32768);
  // Bounded, so that an answer which never reaches its end cannot keep the loop here for good.
  for (int rounds = 0; rounds < 1000; ++rounds) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    size_t left = static_cast<size_t>(n);
    // One datagram can hold several messages; NLMSG_OK stops at one that does not fit in the bytes
    // left.
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Ends a dump. An answer to a single request ends with the acknowledgement below instead,
      // and there `each` decides the result.
      if (h->nlmsg_type == NLMSG_DONE) return true;
      // An error, or the acknowledgement (error 0) that ends an answer.
      if (h->nlmsg_type == NLMSG_ERROR) return each(h);
      if (!each(h)) return false;
    }
  }
  return false;
}

// The main table's routes into interface `index`, as "a.b.c.d/n".
std::optional<std::vector<std::string>> readRoutes(unsigned index) {
  struct {
    nlmsghdr h;
    rtmsg r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = RTM_GETROUTE;
  // Asks for the routes of all tables and interfaces; the callback picks out the ones wanted.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.h.nlmsg_seq = 1;
  req.r.rtm_family = AF_INET;
  std::vector<std::string> out;
  const bool ok = netlinkAsk(NETLINK_ROUTE, &req, sizeof req, [&](const nlmsghdr* h) {
    // A failed dump gives nullopt, not a short list, which would read as routes lost.
    if (h->nlmsg_type == NLMSG_ERROR) return false;
    if (h->nlmsg_type != RTM_NEWROUTE) return true;
    const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    // rtm_table has only 8 bits; where the kernel adds RTA_TABLE, its 32-bit value replaces this
    // one.
    unsigned table = r->rtm_table, oif = 0;
    in_addr dst{};
    int len = static_cast<int>(RTM_PAYLOAD(h));
    for (const rtattr* a = RTM_RTA(r); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) memcpy(&table, RTA_DATA(a), 4);
      if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) memcpy(&oif, RTA_DATA(a), 4);
      if (a->rta_type == RTA_DST && RTA_PAYLOAD(a) >= 4) memcpy(&dst, RTA_DATA(a), 4);
    }
    char text[INET_ADDRSTRLEN];
    if (table == RT_TABLE_MAIN && oif == index && ::inet_ntop(AF_INET, &dst, text, sizeof text) != nullptr)
      out.push_back(std::string(text) + "/" + std::to_string(r->rtm_dst_len));
    return true;
  });
  if (!ok) return std::nullopt;
  return out;
}

// Whether the nftables table `inet NAME` exists; nullopt when nobody can tell.
std::optional<bool> nftTableExists(const char* name) {
  struct {
    nlmsghdr h;
    nfgenmsg g;
    nlattr a;
    char name[16];
  } req{};
  // Counts the closing NUL, so names of up to 15 characters fit; a longer one gives "cannot tell".
  const size_t nameLen = strlen(name) + 1;
  if (nameLen > sizeof req.name) return std::nullopt;
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_GETTABLE;
  // The acknowledgement is what ends the answer: without it netlinkAsk would wait for more after
  // the table's message until its time ran out.
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  req.h.nlmsg_seq = 1;
  req.g.nfgen_family = NFPROTO_INET;
  req.g.version = NFNETLINK_V0;
  req.a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + nameLen);
  req.a.nla_type = NFTA_TABLE_NAME;
  memcpy(req.name, name, nameLen);
  std::optional<bool> found;
  const bool ok = netlinkAsk(NETLINK_NETFILTER, &req, sizeof req, [&](const nlmsghdr* h) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      // ENOENT is a certain "no". Error 0 is the acknowledgement and counts only after the table's
      // own message came. Anything else, such as a missing permission, makes the request fail and
      // so gives nullopt, which is not taken for a lost table.
      const int err = static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
      if (err == -ENOENT) found = false;
      else if (err == 0 && found) return true;
      return err == -ENOENT;
    }
    if (h->nlmsg_type == (NFNL_SUBSYS_NFTABLES << 8 | NFT_MSG_NEWTABLE)) found = true;
    return true;
  });
  if (!ok) return std::nullopt;
  return found;
}

// Compared only where `wg` shows it as set: an IPv4 address and port. A name
// is shown resolved, and the shown form of an IPv6 address may differ.
std::string comparableEndpoint(const std::string& endpoint) {
  // The last colon parts address and port: "a.b.c.d:51820" is returned whole, while "host:51820"
  // or a bracketed IPv6 address gives "", which stands for "not compared".
  const size_t colon = endpoint.rfind(':');
  if (colon == std::string::npos || !isIPv4(endpoint.substr(0, colon))) return "";
  return endpoint;
}

// One check's view of what should be: `want` is what gets compared, `peers` is what the repair
// commands are built from, with endpoints that `want` leaves out as not comparable.
struct Plan {
  WantedInterface want;
  std::vector<PathWatch::OnInterface> peers;  // the path watch's, in key order
};

// A binary search, which relies on the key order of `peers`. The pointer is good only as long as
// the Plan; null when the path watch does not hold the key.
const PathWatch::OnInterface* findPeer(const Plan& p, const std::string& key) {
  auto it = std::lower_bound(p.peers.begin(), p.peers.end(), key,
                             [](const PathWatch::OnInterface& o, const std::string& k) { return o.key < k; });
  return it != p.peers.end() && it->key == key ? &*it : nullptr;
}

// The prefixes a peer holds besides its own address. The wanted state and the repair command both
// take them from here, so a repair sets just what is compared.
std::vector<std::string> routesOf(const std::string& key) {
  return settings().acceptRoutes ? acceptedRoutesView(key).installed : std::vector<std::string>{};
}

// The `wg` arguments that put a wanted peer back as it should be; empty for
// none known.
std::vector<std::string> peerArgs(const Plan& p, const std::string& key) {
  const PathWatch::OnInterface* o = findPeer(p, key);
  // The hub is normally not among the path watch's peers and has its own arguments.
  if (o == nullptr) return key == settings().serverPublicKey ? serverPeerArgs() : std::vector<std::string>{};
  if (o->as == PathWatch::OnInterface::WithAddress) return addPeerArgs(wgIface, {o->key, o->ip, o->endpoint}, routesOf(key));
  // A probe: on the interface, but holding no address.
  std::vector<std::string> args{"set", wgIface, "peer", o->key, "allowed-ips", ""};
  if (!o->endpoint.empty()) args.insert(args.end(), {"endpoint", o->endpoint});
  args.insert(args.end(), {"persistent-keepalive", "5"});
  return args;
}

Plan plan() {
  const Settings& s = settings();
  Plan p;
  p.want.listenPort = s.listenPort;
  {
    std::lock_guard<std::mutex> lock(addressMu);
    p.want.address = wantedAddress;
    // The interface may still show the old address while the move is under way; unconfirmed, that
    // does not count as drift.
    if (addressMoves != addressMovesSeen) drift.addressChanged();
    addressMovesSeen = addressMoves;
  }
  p.want.mtu = interfaceMtu();
  p.want.routes = acceptedRoutesRouted();
  p.want.table = hostnetTableLoaded();
  p.peers = peersOnInterface();
  p.want.peers.reserve(p.peers.size() + 1);
  // In key order, as the path watch keeps its peers, the hub among them.
  bool hub = serverPeerInstalled() && findPeer(p, s.serverPublicKey) == nullptr;
  for (const PathWatch::OnInterface& o : p.peers) {
    // Places the hub before the first greater key: with peers A and Z and a hub key M the order is
    // A, M, Z. Clearing `hub` keeps it from being added twice.
    if (hub && s.serverPublicKey < o.key) {
      p.want.peers.push_back({s.serverPublicKey, {"0.0.0.0/0"}, "", 5});
      hub = false;
    }
    // Taken off on purpose while its traffic is relayed, so its absence must not be repaired.
    if (o.as == PathWatch::OnInterface::Off) continue;
    WantedPeerState w{o.key, {}, comparableEndpoint(o.endpoint), 5};
    // A probe keeps an empty list: given its address now, it would draw traffic onto a path not
    // yet proven.
    if (o.as == PathWatch::OnInterface::WithAddress) {
      w.allowedIPs = routesOf(o.key);
      w.allowedIPs.insert(w.allowedIPs.begin(), o.ip + "/32");
    }
    p.want.peers.push_back(std::move(w));
  }
  // No peer's key was greater, or there are no peers: the hub comes last.
  if (hub) p.want.peers.push_back({s.serverPublicKey, {"0.0.0.0/0"}, "", 5});
  return p;
}

InterfaceReading reading(const WgState* st, const Plan& p) {
  InterfaceReading r;
  readLink(wgIface, r);
  // Each asked only where the client made one: no cost otherwise.
  if (r.linkExists && !p.want.routes.empty()) r.routes = readRoutes(::if_nametoindex(wgIface.c_str()));
  if (p.want.table) r.table = nftTableExists(hostnetTable().c_str());
  // Without a dump only the parts read from the kernel are compared; port, key and peers stay
  // unset.
  if (st == nullptr || !r.linkExists) return r;
  if (st->listenPort >= 0) r.listenPort = st->listenPort;
  if (st->privateKeyIsExpected) {
    r.keyMatches = *st->privateKeyIsExpected;
  } else if (!st->publicKey.empty()) {
    // A dump shows only the public key, so the first one read after a build becomes the reference,
    // and a later one that differs means the key was changed.
    if (builtPublicKey.empty()) builtPublicKey = st->publicKey;
    r.keyMatches = st->publicKey == builtPublicKey;
  }
  std::vector<ReadPeer> peers;
  peers.reserve(st->rows.size());
  for (const DumpRow& row : st->rows) {
    // Views, not copies: the reading must not outlive the state it was made from.
    peers.push_back({row.key, row.allowedIPs, row.endpoint, row.keepalive, row.rx});
  }
  r.peers = std::move(peers);
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The command that puts one part back; empty for none.
Command repairCommand(const Repair& r, const Plan& p) {
  const Settings& s = settings();
  switch (r.kind) {
    case Repair::LinkUp:
      return {"ip", {"link", "set", wgIface, "up"}};
    case Repair::Address:
      return {"ip", {"addr", "add", "dev", wgIface, p.want.address}};
    case Repair::Mtu:
      return {"ip", {"link", "set", "dev", wgIface, "mtu", std::to_string(p.want.mtu.value_or(0))}};
    case Repair::ListenPort:
      return {"wg", {"set", wgIface, "listen-port", std::to_string(s.listenPort)}};
    case Repair::PrivateKey:
      // `wg` takes the key from a file, which keeps it off the command line and out of the printed
      // lines.
      return {"wg", {"set", wgIface, "private-key", s.keyFile}};
    case Repair::Peer:
    case Repair::AllowedIPs:
    case Repair::Endpoint:
    case Repair::Keepalive:
      // A key with no arguments gives an empty command, which the caller skips.
      if (std::vector<std::string> args = peerArgs(p, r.key); !args.empty()) return {"wg", std::move(args)};
      return {};
    case Repair::Route:
      // `replace` works both when the route is gone and when another has taken its place.
      return {"ip", {"route", "replace", r.key, "dev", wgIface}};
    case Repair::Table:  // hostnet's own loading, below
    case Repair::Rebuild:
      break;
  }
  return {};
}

// What a printed line names: the interface for its own parts, the peer's address, the hub's
// endpoint, or the prefix of a route.
std::string subject(const Repair& r, const Plan& p) {
  if (r.key.empty()) return wgIface;
  if (const PathWatch::OnInterface* o = findPeer(p, r.key)) return o->ip;
  return r.key == settings().serverPublicKey ? settings().serverEndpoint : r.key;
}

// The routes into the interface went with its link or address: routed again.
void routesLost(std::vector<std::string>& lines) {
  // The kernel drops routes when their link goes down or disappears, so putting the link back does
  // not bring them back.
  for (std::string& l : acceptedRoutesRelink()) lines.push_back(std::move(l));
}

// As at start-up, without its lines: the old link gone, the settle time, the
// interface made, the hub and every peer as the path watch has it, up.
bool rebuild(const Plan& p, std::string& why, int& peersPut) {
  const Settings& s = settings();
  // The result is ignored, as the link is usually gone already; a leftover one would make creating
  // it fail.
  runQuiet("ip", {"link", "del", wgIface});
  std::this_thread::sleep_for(s.settleDelay);
  std::string error;
  (void)writeSecretFile(s.keyFile, config.WGPrivate + "\n", 0600, error);
  auto run = [&](const Command& c) {
    CommandResult r = runCommand(c.first, c.second);
    if (!r.ok) why = commandLine(c.first, c.second) + ": " + trimmed(r.output);
    return r.ok;
  };
  // Stops at the first failure, with `why` naming the command and its output.
  for (const Command& c : interfaceCommands()) {
    if (!run(c)) return false;
  }
  std::vector<std::string> readded;
  for (const WantedPeerState& w : p.want.peers) {
    const std::vector<std::string> args = peerArgs(p, w.key);
    // One peer that cannot be set does not fail the rebuild; it is only missing from the number
    // reported.
    if (args.empty() || !runCommand("wg", args).ok) continue;
    readded.push_back(w.key);
  }
  // WireGuard counts from zero for these peers, so the path watch has to restart its own counters
  // for them.
  peersReadded(readded);
  peersPut = static_cast<int>(readded.size());
  // Up comes last, once the peers are in place, and decides whether the rebuild succeeded.
  return run({"ip", {"link", "set", wgIface, "up"}});
}

bool healRead(bool idle, WgState& out) {
  std::string error;
  const Key32 key(config.WGPrivate);
  // With the key's bytes the reader can compare the private key itself; with null, reading() falls
  // back on the public key. The decoded copy is wiped on return.
  return readInterfacePeers(wgIface, out, error, key.ok ? key.bytes : nullptr, idle);
}

ReadingHooks::Outcome healAfterReading(const WgState* state) {
  if (gaveUp) return ReadingHooks::Unchanged;
  // Once a check period is enough to stay within it; while a peer is in use
  // the path watch reads every second, and a comparison of thousands of peers
  // at each of those would cost more than the readings.
  const auto now = std::chrono::steady_clock::now();
  const PathTiming& t = settings().pathTiming;
  // With a check of 10 s and a lateness of 1 s, a reading 9 s after the last comparison is
  // compared and one after 8 s is not. The allowance keeps a slightly early reading from being put
  // off by a whole period.
  if (lastCompare && now - *lastCompare + t.lateness < t.check) return ReadingHooks::Unchanged;
  lastCompare = now;
  const Plan p = plan();
  const std::vector<Repair> due = drift.compare(p.want, reading(state, p));
  if (due.empty()) return ReadingHooks::Unchanged;
  std::vector<std::string> lines;
  if (!enabled) {
    for (const Repair& r : due) {
      // `reported` is never emptied, so each kind is printed once in the life of the process.
      if (!reported.insert(r.kind).second) continue;
      lines.push_back(formatTemplate("🩹 发现 %s 偏离 (%s)，未修复: VEXO_REPAIR=0\n", {repairKindName(r.kind), subject(r, p)}));
    }
    printPeerLines(lines);
    return ReadingHooks::Unchanged;
  }
  if (due.front().kind == Repair::Rebuild) {
    std::string why;
    int peersPut = 0;
    const bool ok = rebuild(p, why, peersPut);
    builtPublicKey.clear();
    // Only a successful rebuild confirms the new link; the other parts must be seen as wanted
    // again first.
    drift.built(ok);
    if (ok) {
      count(Repair::Rebuild);
      lines.push_back(formatTemplate("🩹 修复 interface (%s): 已重建，%s 个对等节点\n", {wgIface, std::to_string(peersPut)}));
      routesLost(lines);
      printPeerLines(lines);
      return ReadingHooks::Rebuilt;
    }
    // Needed because built(false) leaves the link unconfirmed, and its absence alone would then no
    // longer ask for a rebuild.
    drift.rebuildFailed();
    // Failures at 0, 50 and 100 s are all within the window and make three; at 0, 70 and 140 s the
    // first has aged out by the third, so the client goes on trying.
    failedBuilds.push_back(now);
    while (!failedBuilds.empty() && now - failedBuilds.front() > kGiveUpWindow) failedBuilds.pop_front();
    lines.push_back(formatTemplate("   ⚠️  重建接口 %s 失败: %s\n", {wgIface, why}));
    if (failedBuilds.size() >= kGiveUpAfter) {
      lines.push_back(formatTemplate("❌ 接口 %s 2 分钟内 %s 次重建失败，客户端退出\n", {wgIface, std::to_string(failedBuilds.size())}));
      if (printPeerLines(lines)) {
        // Set before the signal, so that the shutdown already finds repairGaveUp() true.
        gaveUp = true;
        // The start-up task waits for exactly this; it cleans up and ends
        // with status 1.
        ::kill(::getpid(), SIGTERM);
      }
      return ReadingHooks::Rebuilt;
    }
    printPeerLines(lines);
    // Rebuilt even after a failure: the old link was deleted first, so nothing known about it
    // holds any longer.
    return ReadingHooks::Rebuilt;
  }
  bool relinked = false, any = false;
  for (const Repair& r : due) {
    if (r.kind == Repair::Table) {
      std::string output;
      const std::string table = "inet " + hostnetTable();
      if (!hostnetLoad(output)) {
        lines.push_back(formatTemplate("   ⚠️  修复 %s (%s) 失败: %s\n", {repairKindName(r.kind), table, trimmed(output)}));
        continue;
      }
      count(r.kind);
      any = true;
      lines.push_back(formatTemplate("🩹 修复 %s (%s): %s\n", {repairKindName(r.kind), table, "nft -f -"}));
      continue;
    }
    const Command c = repairCommand(r, p);
    if (c.first.empty()) continue;
    CommandResult res = runCommand(c.first, c.second);
    if (!res.ok) {
      lines.push_back(formatTemplate("   ⚠️  修复 %s (%s) 失败: %s\n", {repairKindName(r.kind), subject(r, p), trimmed(res.output)}));
      // A failed repair does not stop the others; each part is put back on its own.
      continue;
    }
    count(r.kind);
    any = true;
    lines.push_back(formatTemplate("🩹 修复 %s (%s): %s\n", {repairKindName(r.kind), subject(r, p), commandLine(c.first, c.second)}));
    // Only a peer that was missing starts its counters anew; one merely changed keeps its session.
    if (r.kind == Repair::Peer) peersReadded({r.key});
    relinked |= r.kind == Repair::LinkUp || r.kind == Repair::Address;
  }
  // Once, after all repairs, so that the link and the address are both back before the routes go
  // in.
  if (relinked) routesLost(lines);
  printPeerLines(lines);
  return any ? ReadingHooks::Repaired : ReadingHooks::Unchanged;
}

}  // namespace

void configureRepair() {
  const char* v = ::getenv("VEXO_REPAIR");
  enabled = v == nullptr || std::string_view(v) != "0";
  onReadings({healRead, healAfterReading});
}

bool repairEnabled() { return enabled; }

void repairInterfaceBuilt() {
  // Sets the wanted address before the first check can compare it.
  repairAddressMoving(config.AssignedIP);
  drift.built(::if_nametoindex(wgIface.c_str()) != 0);
}

void repairAddressMoving(const std::string& address) {
  std::lock_guard<std::mutex> lock(addressMu);
  wantedAddress = address + "/24";
  // Counted even when the address stays the same, so the next comparison confirms it anew.
  ++addressMoves;
}

bool repairGaveUp() { return gaveUp; }



std::vector<RepairCount> repairCounts() {
  std::lock_guard<std::mutex> lock(countsMu);
  // Copied under the lock, so the caller can use the list while the loop goes on counting.
  std::vector<RepairCount> out;
  for (const auto& [kind, c] : counts) out.push_back(c);
  return out;
}

}  // namespace vexo
