/*
 * Turns a Status into the JSON text of the status file and back. The text is made in pieces:
 * statusHead leaves the object open after its last comma, the peers or a reference to their own
 * file follow, and the end closes it; encodeStatus joins them with the peers inline. Decoding goes
 * through Reader, whose checks chain with && and stop at the first key that does not fit, with the
 * reason in `error`. Both decoders fill a local value and hand it over only when everything was
 * read, so a failure leaves the caller's value untouched.
 */
#include "status/statusdoc.h"

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/fsutil.h"
#include "base/json.h"
#include "status/statusfilter.h"
#include "status/statusroutes.h"

namespace vexo {

std::string formatUtc(int64_t unixSeconds) {
  // Every peer's handshake goes through here at each write: plain arithmetic
  // for the years a clock can show, the C library for the rest.
  using namespace std::chrono;
  // Taken as UTC without a time zone lookup; system_clock counts from the Unix epoch, so the
  // number needs no shift.
  const sys_seconds at{seconds{unixSeconds}};
  // floor, not a truncating cast, keeps the time of day from going negative before 1970: -1 falls
  // on 1969-12-31 with 86399 seconds left, which is 23:59:59.
  const sys_days day = floor<days>(at);
  const year_month_day ymd{day};
  const int y = static_cast<int>(ymd.year());
  // Only four-digit years fit the fixed template below.
  if (y >= 1000 && y <= 9999) {
    const hh_mm_ss<seconds> hms{at - day};
    char buf[] = "0000-00-00T00:00:00Z";
    // Writes two digits over the template's zeros, so `v` must stay below 100; that is why the
    // year goes in as two halves, 2024 as 20 and 24.
    auto two = [&](size_t at2, unsigned v) {
      buf[at2] = static_cast<char>('0' + v / 10);
      buf[at2 + 1] = static_cast<char>('0' + v % 10);
    };
    two(0, static_cast<unsigned>(y / 100));
    two(2, static_cast<unsigned>(y % 100));
    two(5, static_cast<unsigned>(ymd.month()));
    two(8, static_cast<unsigned>(ymd.day()));
    two(11, static_cast<unsigned>(hms.hours().count()));
    two(14, static_cast<unsigned>(hms.minutes().count()));
    two(17, static_cast<unsigned>(hms.seconds().count()));
    return buf;
  }
  const time_t t = static_cast<time_t>(unixSeconds);
  tm parts{};
  // Fails when the year does not fit the tm field; the empty text is then the answer.
  if (::gmtime_r(&t, &parts) == nullptr) return "";
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return buf;
}

bool parseUtc(const std::string& text, int64_t& unixSeconds) {
  tm parts{};
  const char* end = ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
  // Text left after the final Z is refused, and `unixSeconds` is not touched.
  if (end == nullptr || *end != '\0') return false;
  // timegm reads the parts as UTC; mktime would shift them by the host's time zone.
  unixSeconds = static_cast<int64_t>(::timegm(&parts));
  return true;
}

// Gives 0 when the process is gone or its stat line cannot be read or is too short, so callers
// must take 0 as "not known".
uint64_t processStartTicks(long pid) {
  std::string stat, error;
  if (readWholeFile("/proc/" + std::to_string(pid) + "/stat", stat, error, 1 << 16) != ReadStatus::Ok) return 0;
  // The command name in parentheses may hold blanks and parentheses itself:
  // count fields from the last ')'.
  size_t pos = stat.rfind(')');
  if (pos == std::string::npos) return 0;
  // The ')' closes field 2. Each blank found starts the next field, so after 20 steps `pos` is the
  // blank before field 22.
  int field = 2;
  while (field < 22) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string::npos) return 0;
    ++field;
  }
  return std::strtoull(stat.c_str() + pos + 1, nullptr, 10);
}

namespace {

std::string text(const std::string& s) { return quoteJson(s); }
// 0 stands for "no time" in the model and becomes null here; Reader::time turns null back into 0.
std::string timeOrNull(int64_t t) { return t == 0 ? "null" : quoteJson(formatUtc(t)); }

// Gives the members without braces, so that the refresh can put its peer counts between these and
// the totals.
std::string encodeLoop(const LoopStatus& l) {
  return "\"time\": " + timeOrNull(l.time) + ", \"ok\": " + (l.ok ? "true" : "false") +
         ", \"error\": " + (l.ok ? "null" : text(l.error));
}

std::string encodeTotals(const LoopStatus& l) {
  return ", \"ok_total\": " + std::to_string(l.okTotal) + ", \"error_total\": " + std::to_string(l.errorTotal);
}

template <typename T>
void appendNumberOrNull(std::string& o, const std::optional<T>& n) {
  if (!n) {
    o += "null";
    return;
  }
  // Room for the longest 64-bit value, 20 characters with its sign. to_chars adds no terminating
  // zero, hence the append up to `res.ptr`.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, *n);
  o.append(buf, res.ptr);
}

}  // namespace

// The result is not valid JSON by itself: the object is still open and each member ends in a
// comma, so another member must follow.
std::string statusHead(const Status& s) {
  std::string o = "{\n";
  o += "  \"pid\": " + std::to_string(s.pid) + ",\n";
  o += "  \"process_start_ticks\": " + std::to_string(s.processStart) + ",\n";
  o += "  \"version\": " + text(s.version) + ",\n";
  o += "  \"started\": " + timeOrNull(s.started) + ",\n";
  o += "  \"node_id\": " + text(s.nodeId) + ",\n";
  o += "  \"network_id\": " + text(s.networkId) + ",\n";
  o += "  \"interface\": " + text(s.iface) + ",\n";
  o += "  \"instance\": " + text(s.instance) + ",\n";
  o += "  \"listen_port\": " + std::to_string(s.listenPort) + ",\n";
  o += "  \"address\": " + text(s.address) + ",\n";
  o += "  \"coordinator\": " + text(s.coordinatorURL) + ",\n";
  // cached_start, heartbeat and refresh are written as null when unset, while dns, routes,
  // repairs, watch and filter are left out. The decoder takes both forms as absent.
  o += "  \"cached_start\": " +
       (s.cachedStart ? "{\"since\": " + timeOrNull(s.cachedStart->since) +
                            ", \"cache_saved\": " + timeOrNull(s.cachedStart->saved) + "}"
                      : std::string("null")) +
       ",\n";
  o += "  \"heartbeat\": " +
       (s.heartbeat ? "{" + encodeLoop(*s.heartbeat) + encodeTotals(*s.heartbeat) + "}" : std::string("null")) +
       ",\n";
  if (s.refresh) {
    const RefreshStatus& r = *s.refresh;
    o += "  \"refresh\": {" + encodeLoop(r) + ", \"peers\": " + std::to_string(r.peers) +
         ", \"added\": " + std::to_string(r.added) + ", \"updated\": " + std::to_string(r.updated) +
         ", \"removed\": " + std::to_string(r.removed) + encodeTotals(r) + "},\n";
  } else {
    o += "  \"refresh\": null,\n";
  }
  o += std::string("  \"coordinator_up\": ") + (s.coordinatorUp ? "true" : "false") + ",\n";
  if (s.dns) o += "  \"dns\": " + encodeDnsStatus(*s.dns) + ",\n";
  if (s.routes) o += "  \"routes\": " + encodeRoutesStatus(*s.routes) + ",\n";
  if (!s.repairs.empty()) {
    o += "  \"repairs\": [";
    for (size_t i = 0; i < s.repairs.size(); ++i) {
      const RepairCount& r = s.repairs[i];
      o += (i ? ", " : "") + std::string("{\"kind\": ") + text(r.kind) + ", \"count\": " + std::to_string(r.count) +
           ", \"last\": " + timeOrNull(r.last) + "}";
    }
    o += "],\n";
  }
  if (const std::optional<WatchStatus>& w = s.watch) {
    // Here the error is a text even when empty, unlike a loop's null; decodeStatus insists on a
    // text for this key.
    o += "  \"watch\": {\"state\": " + quoteJson(w->state) + ", \"revision\": " + quoteJson(w->revision) +
         ", \"since\": " + timeOrNull(w->since) + ", \"updates\": " + std::to_string(w->updates) +
         ", \"error\": " + quoteJson(w->error) + "},\n";
  }
  if (s.filter) o += "  \"filter\": " + encodeFilterStatus(*s.filter) + ",\n";
  return o;
}

// An empty list closes right after its opening bracket, as "[]"; after peers, the bracket goes on
// a line of its own.
std::string_view statusEnd(size_t peers) { return peers == 0 ? "]\n}\n" : "\n  ]\n}\n"; }

namespace {

// What quoteJson makes of a text that needs no escape, without its copies:
// addresses, keys, endpoints and modes always are such texts.
void appendText(std::string& o, const std::string& s) {
  // Checked to the end before anything is appended, so a character that needs quoteJson never
  // leaves half a text in `o`.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      o += quoteJson(s);
      return;
    }
  }
  o += '"';
  o += s;
  o += '"';
}

}  // namespace

// One peer as a single line, without separators: the callers put kFirstPeer or kNextPeer before
// it. The same peer must give the same bytes, because the status compares digests of these lines
// to tell whether the peers file needs rewriting.
std::string encodeStatusPeer(const PeerStatus& p) {
  std::string o;
  o.reserve(240);
  o += "{\"address\": ";
  appendText(o, p.address);
  o += ", \"public_key\": ";
  appendText(o, p.publicKey);
  o += ", \"endpoint\": ";
  // "No endpoint" is null in the file; the decoder reads it as optional and ends up with "" again.
  if (p.endpoint.empty()) {
    o += "null";
  } else {
    appendText(o, p.endpoint);
  }
  o += ", \"mode\": ";
  appendText(o, p.path.mode);
  if (!p.path.kind.empty()) {
    o += ", \"path\": ";
    appendText(o, p.path.kind);
  }
  o += ", \"latest_handshake\": ";
  // An absent handshake and one of 0 both become null, and so read back as absent.
  if (p.path.latestHandshake && *p.path.latestHandshake != 0) {
    appendText(o, formatUtc(*p.path.latestHandshake));
  } else {
    o += "null";
  }
  o += ", \"rx_bytes\": ";
  appendNumberOrNull(o, p.path.rxBytes);
  o += ", \"tx_bytes\": ";
  appendNumberOrNull(o, p.path.txBytes);
  o += ", \"switches\": ";
  // Wrapped in an optional only to share the number writer; it is never null.
  appendNumberOrNull(o, std::optional<uint64_t>(p.path.switches));
  appendPeerRoutes(o, p.routes, p.refusedRoutes);
  o += '}';
  return o;
}

// The whole document in one text, with the peers inline. `peersFile` is not written here.
std::string encodeStatus(const Status& s) {
  std::string o = statusHead(s);
  o += "  \"peers\": [";
  for (size_t i = 0; i < s.peers.size(); ++i) {
    o += i == 0 ? kFirstPeer : kNextPeer;
    o += encodeStatusPeer(s.peers[i]);
  }
  o += statusEnd(s.peers.size());
  return o;
}

namespace {

// Readers for decodeStatus: each checks the type and reports the key it wanted.
struct Reader {
  // Refers to the caller's text, which must outlive the reader. The first message stays; later
  // ones do not replace it.
  std::string& error;
  // Returns false in each case, so a check can report and fail in one expression.
  bool fail(const std::string& key, const char* want) {
    if (error.empty()) error = "\"" + key + "\" is not " + want;
    return false;
  }
  // A missing key and an explicit null both give nullptr. The pointer leads into `o` and is good
  // only while that document lives.
  const Json* at(const Json& o, const std::string& key) {
    auto it = o.find(key);
    return (it == o.end() || it->is_null()) ? nullptr : &*it;
  }
  // `optional` excuses a missing or null value, leaving `out` as it was, but not one of the wrong
  // type.
  bool str(const Json& o, const std::string& key, std::string& out, bool optional = false) {
    const Json* v = at(o, key);
    if (v == nullptr && optional) return true;
    if (v == nullptr || !v->is_string()) return fail(key, "a text");
    out = v->get<std::string>();
    return true;
  }
  template <typename T>
  bool num(const Json& o, const std::string& key, T& out) {
    const Json* v = at(o, key);
    if (v == nullptr || !v->is_number()) return fail(key, "a number");
    const double d = v->get<double>();
    // Negative numbers are refused for signed types too. The largest uint64_t becomes 2^64 as a
    // double, one more than fits, so comparing with it would let 2^64 through; the 1.8e19 bound
    // stops short of that.
    if (d < 0 || d > 1.8e19 || d > static_cast<double>(std::numeric_limits<T>::max()))
      return fail(key, "a number in range");
    // A fraction is cut off: 2.9 is read as 2.
    out = static_cast<T>(d);
    return true;
  }
  template <typename T>
  bool optNum(const Json& o, const std::string& key, std::optional<T>& out) {
    // Absent leaves `out` empty, which keeps "nothing read yet" apart from a count of 0.
    if (at(o, key) == nullptr) return true;
    T n{};
    if (!num(o, key, n)) return false;
    out = n;
    return true;
  }
  // Keys a file from an earlier version lacks: absent keeps the default.
  template <typename T>
  bool laterNum(const Json& o, const std::string& key, T& out) {
    return at(o, key) == nullptr || num(o, key, out);
  }
  bool laterBoolean(const Json& o, const std::string& key, bool& out) {
    return at(o, key) == nullptr || boolean(o, key, out);
  }
  bool time(const Json& o, const std::string& key, int64_t& out) {
    std::string t;
    if (!str(o, key, t, true)) return false;
    // Null, a missing key and "" all keep the value `out` came with, 0 for the callers here.
    if (t.empty()) return true;
    return parseUtc(t, out) || fail(key, "a UTC time");
  }
  bool boolean(const Json& o, const std::string& key, bool& out) {
    const Json* v = at(o, key);
    if (v == nullptr || !v->is_boolean()) return fail(key, "true or false");
    out = v->get<bool>();
    return true;
  }
  // The error is optional because a successful outcome writes null for it.
  bool loop(const Json& o, LoopStatus& l) {
    return time(o, "time", l.time) && boolean(o, "ok", l.ok) && str(o, "error", l.error, true) &&
           laterNum(o, "ok_total", l.okTotal) && laterNum(o, "error_total", l.errorTotal);
  }
};

}  // namespace

bool decodeStatus(const std::string& input, Status& out, std::string& error) {
  error.clear();
  Json doc;
  if (!decodeJsonValue(input, doc, &error) || !doc.is_object()) {
    if (error.empty()) error = "not a JSON object";
    return false;
  }
  Status s;
  // `error` was cleared above, which fail() relies on to record its message.
  Reader r{error};
  if (!(r.num(doc, "pid", s.pid) && r.num(doc, "process_start_ticks", s.processStart) &&
        r.str(doc, "version", s.version) && r.time(doc, "started", s.started) &&
        r.str(doc, "node_id", s.nodeId) && r.str(doc, "network_id", s.networkId) &&
        r.str(doc, "interface", s.iface) && r.str(doc, "address", s.address) &&
        r.str(doc, "coordinator", s.coordinatorURL) && r.str(doc, "instance", s.instance, true) &&
        r.laterNum(doc, "listen_port", s.listenPort)))
    return false;
  if (const Json* cs = r.at(doc, "cached_start")) {
    CachedStartStatus c;
    if (!cs->is_object()) return r.fail("cached_start", "an object");
    if (!(r.time(*cs, "since", c.since) && r.time(*cs, "cache_saved", c.saved))) return false;
    s.cachedStart = c;
  }
  if (const Json* hb = r.at(doc, "heartbeat")) {
    LoopStatus l;
    if (!hb->is_object()) return r.fail("heartbeat", "an object");
    if (!r.loop(*hb, l)) return false;
    s.heartbeat = l;
  }
  if (const Json* rf = r.at(doc, "refresh")) {
    RefreshStatus l;
    if (!rf->is_object()) return r.fail("refresh", "an object");
    if (!(r.loop(*rf, l) && r.num(*rf, "peers", l.peers) && r.num(*rf, "added", l.added) &&
          r.num(*rf, "updated", l.updated) && r.num(*rf, "removed", l.removed)))
      return false;
    s.refresh = l;
  }
  if (r.at(doc, "coordinator_up") != nullptr) {
    if (!r.boolean(doc, "coordinator_up", s.coordinatorUp)) return false;
  } else {
    // A file from before the key: the later of the two loops' outcomes.
    const LoopStatus* last = s.heartbeat ? &*s.heartbeat : nullptr;
    // With equal times the refresh wins: a failed heartbeat and a good refresh both at 100 give
    // true. With neither loop recorded yet, the coordinator counts as up.
    if (s.refresh && (last == nullptr || s.refresh->time >= last->time)) last = &*s.refresh;
    s.coordinatorUp = last == nullptr || last->ok;
  }
  if (const Json* d = r.at(doc, "dns")) {
    // Decoded in place inside the local `s`, so a half-read value is dropped with it on failure.
    if (!decodeDnsStatus(*d, s.dns.emplace(), error)) return false;
  }
  if (const Json* rt = r.at(doc, "routes")) {
    RoutesStatus routes;
    if (!decodeRoutesStatus(*rt, routes, error)) return false;
    s.routes = std::move(routes);
  }
  if (const Json* w = r.at(doc, "watch")) {
    WatchStatus ws;
    if (!w->is_object()) return r.fail("watch", "an object");
    if (!(r.str(*w, "state", ws.state) && r.str(*w, "revision", ws.revision) && r.time(*w, "since", ws.since) &&
          r.num(*w, "updates", ws.updates) && r.str(*w, "error", ws.error)))
      return false;
    s.watch = std::move(ws);
  }
  if (const Json* f = r.at(doc, "filter")) {
    if (!decodeFilterStatus(*f, s.filter.emplace(), error)) return false;
  }
  // No peers here is no error: a status file that names a peers file has none inline, and the list
  // stays empty for the caller to fill.
  if (const Json* peers = r.at(doc, "peers")) {
    if (!decodeStatusPeers(*peers, s.peers, error)) return false;
  }
  if (const Json* rp = r.at(doc, "repairs")) {
    if (!rp->is_array()) return r.fail("repairs", "a list");
    for (const Json& e : *rp) {
      RepairCount c;
      if (!e.is_object()) return r.fail("repairs", "a list of objects");
      if (!(r.str(e, "kind", c.kind) && r.num(e, "count", c.count) && r.time(e, "last", c.last))) return false;
      s.repairs.push_back(std::move(c));
    }
  }
  if (const Json* pf = r.at(doc, "peers_file")) {
    Status::PeersFile f;
    if (!pf->is_object()) return r.fail("peers_file", "an object");
    if (!(r.num(*pf, "generation", f.generation) && r.num(*pf, "count", f.count))) return false;
    // Only records which peers file belongs to this status; nothing is opened here.
    s.peersFile = f;
  }
  out = std::move(s);
  return true;
}

// Does not clear `error` first, so callers should pass an empty one to get the reason for this
// failure.
bool decodeStatusPeers(const Json& peers, std::vector<PeerStatus>& out, std::string& error) {
  Reader r{error};
  if (!peers.is_array()) return r.fail("peers", "a list");
  std::vector<PeerStatus> list;
  list.reserve(peers.size());
  for (const Json& p : peers) {
    if (!p.is_object()) return r.fail("peers", "a list of objects");
    PeerStatus ps;
    int64_t t = 0;
    if (!(r.str(p, "address", ps.address) && r.str(p, "public_key", ps.publicKey) &&
          r.str(p, "endpoint", ps.endpoint, true) && r.str(p, "mode", ps.path.mode) && r.str(p, "path", ps.path.kind, true) &&
          r.time(p, "latest_handshake", t) && r.optNum(p, "rx_bytes", ps.path.rxBytes) &&
          r.optNum(p, "tx_bytes", ps.path.txBytes) && r.laterNum(p, "switches", ps.path.switches)))
      return false;
    // time() leaves 0 for a null, so presence is asked separately: a peer without a handshake
    // stays absent instead of showing 0.
    if (r.at(p, "latest_handshake") != nullptr) ps.path.latestHandshake = t;
    if (!decodePeerRoutes(p, ps.routes, ps.refusedRoutes, error)) return false;
    list.push_back(std::move(ps));
  }
  // Replaces what `out` held, and only once every peer was read; one bad entry refuses the whole
  // list.
  out = std::move(list);
  return true;
}

}  // namespace vexo
