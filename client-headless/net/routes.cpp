/*
 * Turns prefix texts into 32-bit numbers, and judges from those and the host's facts which peer
 * may hold which prefix. Text from the setting or from a peer goes through the strict parser and
 * then a chain of refusals that ends at the first reason found. RouteBook::update replaces the
 * peers and their reverse index carriers_ together, and the questions asked later are worked out
 * afresh from those two. Its picture of the interface changes only by what it is told: pending()
 * repeats an entry until applied() confirms it, or until the peer stops being direct or its wanted
 * set changes.
 */
#include "net/routes.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace vexo {

namespace {

// A decimal number without sign or leading zero, at most `max`.
bool decimal(std::string_view s, uint32_t max, uint32_t& out) {
  // Three digits at most keep the value under 1000, so the conversion below cannot overflow. "0"
  // passes, "007" does not.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  uint32_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  if (v > max) return false;
  out = v;
  return true;
}

std::string_view trimBlanks(std::string_view s) { return trimChars(s, " \t"); }

// Why a prefix may not be carried from or to here at all; "" when it may.
std::string refuseCommon(Prefix p, const HostFacts& f) {
  if (hasHostBits(p)) return "host bits set (the network is " + prefixText({p.net & prefixMask(p.len), p.len}) + ")";
  if (p.len == 0) return "the default route 0.0.0.0/0";
  if (f.overlay && prefixesOverlap(p, *f.overlay)) return "overlaps the overlay network " + prefixText(*f.overlay);
  for (uint32_t a : f.hubAddresses) {
    if (prefixContains(p, a)) return "covers the coordinator or the hub at " + ipv4Text(a);
  }
  return "";
}

}  // namespace

// Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined. For 24 the
// shift is 8, giving 0xFFFFFF00. `len` must not exceed 32.
uint32_t prefixMask(uint8_t len) { return len == 0 ? 0 : ~uint32_t{0} << (32 - len); }

std::optional<uint32_t> parseIPv4Strict(std::string_view text) {
  uint32_t addr = 0;
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    // A dot must be missing in the fourth round and in no other: "1.2.3" fails in the third round,
    // "1.2.3.4.5" in the fourth.
    if ((dot == std::string_view::npos) != (i == 3)) return std::nullopt;
    uint32_t octet;
    if (!decimal(text.substr(0, dot), 255, octet)) return std::nullopt;
    addr = addr << 8 | octet;
    if (dot != std::string_view::npos) text.remove_prefix(dot + 1);
  }
  return addr;
}

std::optional<Prefix> parsePrefix(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parseIPv4Strict(text.substr(0, slash));
  uint32_t len;
  // `len` is read only after decimal() has set it. A second slash stays in the length text and
  // fails there as a non-digit or as too long.
  if (!addr || !decimal(text.substr(slash + 1), 32, len)) return std::nullopt;
  return Prefix{*addr, static_cast<uint8_t>(len)};
}

namespace {

// Into `out` (at least 16 bytes), without allocating: thousands of prefixes
// are written at every start and refresh.
char* writeIPv4(char* out, uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    // Shifts before it masks, so one octet is left and three characters always hold it. Nothing
    // ends the text with a zero; callers use the returned end.
    out = std::to_chars(out, out + 3, a >> shift & 255).ptr;
    if (shift > 0) *out++ = '.';
  }
  return out;
}

}  // namespace

std::string ipv4Text(uint32_t a) {
  char buf[16];
  return std::string(buf, writeIPv4(buf, a));
}

std::string prefixText(Prefix p) {
  // The longest text takes 18 characters: 15 for the address, the slash, and two digits of length.
  char buf[20];
  char* end = writeIPv4(buf, p.net);
  *end++ = '/';
  end = std::to_chars(end, buf + sizeof buf, unsigned{p.len}).ptr;
  return std::string(buf, end);
}

bool hasHostBits(Prefix p) { return (p.net & ~prefixMask(p.len)) != 0; }

bool prefixContains(Prefix p, uint32_t addr) { return ((addr ^ p.net) & prefixMask(p.len)) == 0; }

bool prefixesOverlap(Prefix a, Prefix b) {
  const uint8_t len = std::min(a.len, b.len);
  return ((a.net ^ b.net) & prefixMask(len)) == 0;
}

std::optional<std::vector<Prefix>> parseAdvertised(std::string_view setting, const HostFacts& facts,
                                                   std::string& error) {
  std::vector<Prefix> out;
  // Only a wholly blank setting means none. An empty item, as after a trailing comma, reaches
  // parsePrefix and is an error.
  if (trimBlanks(setting).empty()) return out;
  for (;;) {
    const size_t comma = setting.find(',');
    const std::string_view item = trimBlanks(setting.substr(0, comma));
    auto p = parsePrefix(item);
    std::string why = p ? refuseCommon(*p, facts) : "not an IPv4 prefix (ADDRESS/LENGTH)";
    if (why.empty() && std::find(out.begin(), out.end(), *p) != out.end()) why = "listed twice";
    if (!why.empty()) {
      error = "\"" + std::string(item) + "\": " + why;
      return std::nullopt;
    }
    out.push_back(*p);
    if (comma == std::string_view::npos) return out;
    setting.remove_prefix(comma + 1);
  }
}

namespace {

std::vector<uint32_t> sortedCopy(std::vector<uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// refuseReceived, with `endpoints` the peers' endpoint addresses in order: a
// list of thousands, each of them several prefixes, must not cost a scan of
// every endpoint per prefix.
std::string refuse(const Json& element, const HostFacts& f, const std::vector<uint32_t>& endpoints, Prefix& out) {
  if (!element.is_string()) return "not a text";
  auto p = parsePrefix(element.get_ref<const std::string&>());
  if (!p) return "not an IPv4 prefix";
  if (std::string why = refuseCommon(*p, f); !why.empty()) return why;
  for (uint32_t a : f.localAddresses) {
    if (prefixContains(*p, a)) return "covers " + ipv4Text(a) + ", an address of this host";
  }
  for (Prefix c : f.connected) {
    if (prefixesOverlap(*p, c)) return "overlaps " + prefixText(c) + ", a network connected here";
  }
  const uint32_t first = p->net & prefixMask(p->len), last = first | ~prefixMask(p->len);
  // The first endpoint not below `first` settles it: if that one lies past `last`, none is inside.
  // This holds only while `endpoints` is sorted.
  if (auto it = std::lower_bound(endpoints.begin(), endpoints.end(), first); it != endpoints.end() && *it <= last) {
    for (uint32_t a : f.peerEndpoints) {  // the first of the list is the one named
      if (prefixContains(*p, a)) return "covers the endpoint " + ipv4Text(a) + " of a peer";
    }
  }
  for (Prefix a : f.advertised) {
    if (prefixesOverlap(*p, a)) return "overlaps " + prefixText(a) + ", which this node carries";
  }
  // Written on success only, so a caller may read `out` only when the reason is empty.
  out = *p;
  return "";
}

PeerRouteCheck checkRoutes(const Json* routes, const HostFacts& facts, const std::vector<uint32_t>& endpoints,
                           size_t& budget) {
  PeerRouteCheck c;
  if (routes == nullptr || !routes->is_array()) return c;
  for (const Json& e : *routes) {
    Prefix p;
    std::string why = refuse(e, facts, endpoints, p);
    // A repeat is skipped before the limits are looked at, so it neither uses up budget nor shows
    // as a refusal.
    if (why.empty() && std::find(c.accepted.begin(), c.accepted.end(), p) != c.accepted.end()) continue;
    if (why.empty() && c.accepted.size() >= kMaxRoutesPerPeer) {
      why = "more than " + std::to_string(kMaxRoutesPerPeer) + " prefixes for one peer";
    } else if (why.empty() && budget == 0) {
      why = "more than " + std::to_string(kMaxRoutesInAll) + " prefixes in all";
    }
    if (!why.empty()) {
      c.refused.push_back({e.is_string() ? e.get<std::string>() : textForm(&e), std::move(why)});
      continue;
    }
    c.accepted.push_back(p);
    // Cannot wrap below zero: a budget of 0 was refused above.
    --budget;
  }
  return c;
}

}  // namespace

// Sorts the endpoints on every call; a whole list goes through checkRoutes, which shares one
// sorted copy.
std::string refuseReceived(const Json& element, const HostFacts& f, Prefix& out) {
  return refuse(element, f, sortedCopy(f.peerEndpoints), out);
}

PeerRouteCheck checkPeerRoutes(const Json* routes, const HostFacts& facts, size_t& budget) {
  return checkRoutes(routes, facts, sortedCopy(facts.peerEndpoints), budget);
}

std::optional<size_t> chooseRouter(const std::vector<RouterCandidate>& cs) {
  std::optional<size_t> best;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (!cs[i].direct) continue;
    // Node ids compare as text, and a full tie keeps the earlier candidate. With "b" direct, "a"
    // relayed and "c" direct, "b" is chosen.
    if (!best || std::tie(cs[i].nodeId, cs[i].key) < std::tie(cs[*best].nodeId, cs[*best].key)) best = i;
  }
  return best;
}

RouteBook::Update RouteBook::update(const std::vector<Listed>& list, const HostFacts& facts) {
  Update u;
  // Must be taken before carriers_ is rebuilt, or there is nothing to compare the new prefixes
  // with.
  const std::vector<Prefix> before = routed();
  // The last entry of a key wins, as it does on the interface; the budget goes
  // in list order of the keys' first entries.
  std::map<std::string, const Listed*> last;
  std::vector<const Listed*> order;
  for (const Listed& l : list) {
    // For entries A, B, A' with A' repeating A's key, the order is A, B, but the first place is
    // judged by the contents of A'.
    auto [it, fresh] = last.try_emplace(l.key, &l);
    if (fresh) {
      order.push_back(&l);
    } else {
      it->second = &l;
    }
  }
  // Built beside peers_, whose old entries are still needed for the mode, the interface state and
  // the refusals already reported. A peer absent from the list loses all three, and starts as
  // direct with nothing installed if it returns.
  std::map<std::string, Peer> next;
  size_t budget = kMaxRoutesInAll;
  const std::vector<uint32_t> endpoints = sortedCopy(facts.peerEndpoints);
  for (const Listed* first : order) {
    const Listed& l = *last[first->key];
    Peer p;
    p.nodeId = l.nodeId;
    p.ip = l.ip;
    PeerRouteCheck c;
    if (!facts.hubKey.empty() && l.key == facts.hubKey) {
      // Such an entry has taken over the hub peer (see peers.cpp): a prefix
      // on it would be carried by whatever the hub's 0.0.0.0/0 left.
      if (l.routes != nullptr && l.routes->is_array()) {
        for (const Json& e : *l.routes)
          c.refused.push_back({e.is_string() ? e.get<std::string>() : textForm(&e), "the peer has the hub's key"});
      }
    } else {
      c = checkRoutes(l.routes, facts, endpoints, budget);
    }
    p.accepted = std::move(c.accepted);
    p.refused = std::move(c.refused);
    if (auto it = peers_.find(l.key); it != peers_.end()) {
      p.direct = it->second.direct;
      // Moving out is fine since each key comes up once here and the old map is dropped
      // afterwards.
      p.onInterface = std::move(it->second.onInterface);
      for (const RefusedRoute& r : p.refused) {
        if (std::find(it->second.refused.begin(), it->second.refused.end(), r) == it->second.refused.end())
          u.newRefusals.emplace_back(p.ip, r);
      }
    } else {
      for (const RefusedRoute& r : p.refused) u.newRefusals.emplace_back(p.ip, r);
    }
    next[l.key] = std::move(p);
  }
  peers_ = std::move(next);
  // Rebuilt from the new peers_ so that every key in carriers_ is also in peers_; the `at` lookups
  // in the methods below rely on that.
  carriers_.clear();
  for (const auto& [key, p] : peers_) {
    for (Prefix pre : p.accepted) carriers_[pre].push_back(key);
  }
  const std::vector<Prefix> after = routed();
  // Both lists must be ordered, which routed() provides. Going from {A, B} to {B, C} adds C and
  // removes A. Modes play no part: a prefix whose carriers are all relayed still counts as routed.
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(u.routesAdded));
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(u.routesRemoved));
  return u;
}

void RouteBook::setDirect(const std::string& key, bool direct) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  it->second.direct = direct;
  // A peer off the interface holds nothing there. Forgetting its prefixes makes pending() list
  // them again once it is direct and chosen for them.
  if (!direct) it->second.onInterface.clear();
}

// The pointers lead into carriers_ and last until the next update. A prefix with no direct carrier
// is left out.
std::map<Prefix, const std::string*> RouteBook::assignment() const {
  std::map<Prefix, const std::string*> out;
  std::vector<RouterCandidate> cs;
  for (const auto& [prefix, keys] : carriers_) {
    cs.clear();
    for (const std::string& k : keys) {
      const Peer& p = peers_.at(k);
      // Candidates are pushed in the order of `keys`, so the chosen index fits both lists.
      cs.push_back({k, p.nodeId, p.direct});
    }
    if (auto i = chooseRouter(cs)) out[prefix] = &keys[*i];
  }
  return out;
}

std::vector<std::string> RouteBook::prefixesIfDirect(const std::string& key) const {
  std::vector<std::string> out;
  auto it = peers_.find(key);
  if (it == peers_.end()) return out;
  // Only this peer's prefixes are decided: it is asked once per peer installed.
  std::vector<RouterCandidate> cs;
  for (Prefix p : it->second.accepted) {
    cs.clear();
    for (const std::string& k : carriers_.at(p)) {
      const Peer& c = peers_.at(k);
      // `key` is treated as direct already, the others by their present mode. If relayed "a" and
      // direct "b" carry a prefix, asking for "a" yields it, although assignment() still gives it
      // to "b".
      cs.push_back({k, c.nodeId, c.direct || k == key});
    }
    if (auto i = chooseRouter(cs); i && cs[*i].key == key) out.push_back(prefixText(p));
  }
  return out;
}

std::vector<RouteBook::Pending> RouteBook::pending() const {
  std::vector<Pending> out;
  const auto held = assignment();
  // Asked at every refresh and path switch: at thousands of prefixes, those
  // already in place must cost no text and no allocation.
  std::vector<Prefix> want;
  for (const auto& entry : peers_) {
    // Named, not a structured binding: clang 14 (the fuzz build) lets no lambda capture one.
    const auto& key = entry.first;
    const auto& p = entry.second;
    if (!p.direct) continue;
    want.clear();
    for (Prefix pre : p.accepted) {
      if (auto a = held.find(pre); a != held.end() && *a->second == key) want.push_back(pre);
    }
    // `accepted` holds each prefix once, so equal sizes and every one held is
    // the same set.
    if (want.size() == p.onInterface.size() &&
        std::all_of(want.begin(), want.end(), [&](Prefix pre) { return p.onInterface.count(pre) != 0; }))
      continue;
    std::vector<std::string> texts;
    texts.reserve(want.size());
    for (Prefix pre : want) texts.push_back(prefixText(pre));
    out.push_back({key, p.ip, std::move(texts)});
  }
  return out;
}

void RouteBook::applied(const std::string& key, const std::vector<std::string>& prefixes) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  std::set<Prefix> now;
  for (const std::string& t : prefixes) {
    // Back from the texts that pending() or prefixesIfDirect() gave out; one that does not parse
    // is dropped.
    if (auto p = parsePrefix(t)) now.insert(*p);
  }
  // Each prefix is struck from its other carriers, as the interface has moved it. If it stayed in
  // their sets, pending() would take it as in place when one of them is chosen again.
  for (Prefix pre : now) {
    auto c = carriers_.find(pre);
    if (c == carriers_.end()) continue;
    for (const std::string& k : c->second) {
      if (k != key) peers_.at(k).onInterface.erase(pre);
    }
  }
  it->second.direct = true;
  // Replaces the set instead of adding to it: a prefix not in this call is no longer held.
  it->second.onInterface = std::move(now);
}

void RouteBook::cleared(const std::string& key) { setDirect(key, false); }

// The map's key order makes the result sorted and free of repeats, which the set differences in
// update() need.
std::vector<Prefix> RouteBook::routed() const {
  std::vector<Prefix> out;
  out.reserve(carriers_.size());
  for (const auto& [prefix, keys] : carriers_) out.push_back(prefix);
  return out;
}

RouteBook::PeerView RouteBook::view(const std::string& key) const {
  PeerView v;
  auto it = peers_.find(key);
  if (it == peers_.end()) return v;
  for (Prefix p : it->second.onInterface) v.installed.push_back(prefixText(p));
  v.refused = it->second.refused;
  return v;
}

}  // namespace vexo
