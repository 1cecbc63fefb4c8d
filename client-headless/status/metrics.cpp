/*
 * Renders a decoded Status as Prometheus text, in the order the format wants: a family's HELP and
 * TYPE lines, then all its samples together. encodeMetrics builds the label text once, first the
 * instance's and from it one per peer, and the helpers append names, labels and numbers to a
 * single growing string. Label sets are passed around unclosed, so that a caller can add labels
 * before writing the brace. Optional parts of the Status add their families only when present.
 */
#include "status/metrics.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "status/statusroutes.h"
#include "status/statuswatch.h"
#include "status/statusfilter.h"

namespace vexo {

namespace {

void family(std::string& o, std::string_view name, std::string_view type, std::string_view help) {
  o.append("# HELP ").append(name).append(" ").append(help).append("\n");
  o.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// Label values escape the backslash, the quotation mark and the line feed.
// The client's values (version, address, key) are plain ASCII; from a damaged
// status file, another control or a byte that is not UTF-8 becomes U+FFFD, so
// `vexoctl metrics` never hands one to a terminal.
void labelValue(std::string& o, std::string_view v) {
  o += '"';
  // Fast path for the usual plain values, copied whole. A byte of 0x80 or more fails the range
  // test whether char is signed or not, and so reaches the UTF-8 handling below.
  if (std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '\\' && c != '"'; })) {
    o.append(v);
    o += '"';
    return;
  }
  for (size_t i = 0; i < v.size();) {
    const size_t n = utf8SequenceLength(v, i);
    const unsigned char c = static_cast<unsigned char>(v[i]);
    if (c == '\\' || c == '"') {
      o += '\\';
      o += static_cast<char>(c);
    } else if (c == '\n') {
      // Tested before the control check, which would otherwise turn the line feed into U+FFFD
      // instead of the escape the format provides.
      o += "\\n";
    } else if (n == 0 || controlAt(v, i, n) >= 0) {
      o += "\xEF\xBF\xBD";
    } else {
      o.append(v.substr(i, n));
    }
    // An invalid byte has length 0 and is skipped singly, otherwise the loop would stand still.
    i += n == 0 ? 1 : n;
  }
  o += '"';
}

template <typename T>
void value(std::string& o, T n) {
  // 24 bytes hold any 64-bit integer, whose longest decimal form has 20 characters. to_chars
  // writes no terminating zero, so the end comes from res.ptr.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  o.append(buf, res.ptr);
  o += '\n';
}

// `network` arrives as an open label set such as `{network="office"`, and the result label closes
// it. A null `l`, when the loop has not run yet, still writes both samples as 0, so the series
// exist from the start.
void byResult(std::string& o, std::string_view name, std::string_view network, const LoopStatus* l) {
  o.append(name).append(network).append(",result=\"ok\"} ");
  value(o, l ? l->okTotal : 0);
  o.append(name).append(network).append(",result=\"error\"} ");
  value(o, l ? l->errorTotal : 0);
}

// One metric family with the function that takes its number from a peer's path. The lambdas in the
// table capture nothing and so convert to plain function pointers; a new per-peer number needs
// just another entry there.
struct PeerFamily {
  std::string_view name, type, help;
  uint64_t (*of)(const PathStatus&);
};

const PeerFamily kPeerFamilies[] = {
    {"vexo_peer_relayed", "gauge",
     "1 while the peer's traffic goes through the hub because its direct path failed, 0 while it is direct.",
     [](const PathStatus& p) -> uint64_t { return p.mode == "relay"; }},
    {"vexo_peer_last_handshake_seconds", "gauge",
     "Time of the latest WireGuard handshake with the peer, in seconds since the Unix epoch; 0 for none yet.",
     [](const PathStatus& p) -> uint64_t {
       // Both a missing and a negative time become 0; cast unchecked, a negative one would wrap to
       // a huge unsigned number.
       return p.latestHandshake && *p.latestHandshake > 0 ? static_cast<uint64_t>(*p.latestHandshake) : 0;
     }},
    {"vexo_peer_receive_bytes_total", "counter", "Bytes received from the peer over WireGuard.",
     [](const PathStatus& p) -> uint64_t { return p.rxBytes.value_or(0); }},
    {"vexo_peer_transmit_bytes_total", "counter", "Bytes sent to the peer over WireGuard.",
     [](const PathStatus& p) -> uint64_t { return p.txBytes.value_or(0); }},
    {"vexo_peer_path_switches_total", "counter",
     "Switches of the peer between the direct path and the hub, either way, since it was installed.",
     [](const PathStatus& p) -> uint64_t { return p.switches; }},
};

}  // namespace

std::string encodeMetrics(const Status& s) {
  std::string o;
  o.reserve(2048 + s.peers.size() * 700);
  // Every sample names its instance (empty for the plain client), so that the
  // files of several instances in one collector directory tell them apart and
  // every family keeps the same label names in all of them.
  std::string network = "{network=";
  // Leaves the brace open: for the instance "office" the text is `{network="office"`, and each use
  // below adds its own labels or closes it with `} `.
  labelValue(network, s.instance);
  family(o, "vexo_build_info", "gauge", "The client's version, in the label version; always 1.");
  o += "vexo_build_info" + network + ",version=";
  labelValue(o, s.version);
  o += "} 1\n";
  family(o, "vexo_start_time_seconds", "gauge", "When the client started, in seconds since the Unix epoch.");
  o += "vexo_start_time_seconds" + network + "} ";
  value(o, s.started);
  family(o, "vexo_coordinator_up", "gauge",
         "1 when the last request to the coordinator (the join, a heartbeat or a peer refresh) succeeded, else 0.");
  o += "vexo_coordinator_up" + network + "} ";
  value(o, s.coordinatorUp ? 1 : 0);
  family(o, "vexo_heartbeats_total", "counter", "Heartbeats sent since the client started, by result.");
  byResult(o, "vexo_heartbeats_total", network, s.heartbeat ? &*s.heartbeat : nullptr);
  family(o, "vexo_refreshes_total", "counter", "Peer list refreshes since the client started, by result.");
  byResult(o, "vexo_refreshes_total", network, s.refresh ? &*s.refresh : nullptr);

  if (s.dns) {
    family(o, "vexo_dns_applied", "gauge", "1 while the network's DNS servers are applied on this host, else 0.");
    o += "vexo_dns_applied" + network + "} ";
    value(o, s.dns->applied ? 1 : 0);
  }

  // Each peer's labels are escaped once and reused by every per-peer family. The entries run
  // parallel to s.peers, so index i must mean the same peer in both.
  std::vector<std::string> labels;
  labels.reserve(s.peers.size());
  for (const PeerStatus& p : s.peers) {
    std::string l = network + ",peer=";
    labelValue(l, p.address);
    l += ",public_key=";
    labelValue(l, p.publicKey);
    l += "} ";
    labels.push_back(std::move(l));
  }
  // Families outside, peers inside: the other way round would scatter a family's samples, which
  // the text format wants in one group.
  for (const PeerFamily& f : kPeerFamilies) {
    family(o, f.name, f.type, f.help);
    for (size_t i = 0; i < s.peers.size(); ++i) {
      o.append(f.name).append(labels[i]);
      value(o, f.of(s.peers[i].path));
    }
  }
  // With local endpoints: the kind of path, as a label of its own.
  if (std::any_of(s.peers.begin(), s.peers.end(), [](const PeerStatus& p) { return !p.path.kind.empty(); })) {
    family(o, "vexo_peer_path", "gauge",
           "1 for the kind of path the peer's traffic takes now, in the label path: lan (over an address the peer "
           "reported), listed (its listed endpoint) or hub.");
    for (size_t i = 0; i < s.peers.size(); ++i) {
      if (s.peers[i].path.kind.empty()) continue;
      // Cuts the closing `} ` (two characters) off the prepared labels to add one more; labels
      // must therefore keep that exact ending. `...public_key="K"} ` becomes
      // `...public_key="K",path="lan"`, and the brace is written again behind it.
      std::string l = labels[i].substr(0, labels[i].size() - 2) + ",path=";
      labelValue(l, s.peers[i].path.kind);
      o.append("vexo_peer_path").append(l).append("} 1\n");
    }
  }
  appendRoutesMetrics(o, s, network, labels);
  // The family is announced only when at least one sample follows.
  if (!s.repairs.empty()) {
    family(o, "vexo_repairs_total", "counter", "Repairs of the interface since the client started, by kind.");
    for (const RepairCount& r : s.repairs) {
      o.append("vexo_repairs_total").append(network).append(",kind=");
      labelValue(o, r.kind);
      o += "} ";
      value(o, r.count);
    }
  }
  appendWatchMetrics(o, s, network);
  appendFilterMetrics(o, s, network);
  return o;
}

}  // namespace vexo
