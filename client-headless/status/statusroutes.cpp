/*
 * Moves site-to-site route state between the running client, the status JSON, the `vexoctl status`
 * text and the metrics. The node's own state travels as one RoutesStatus object, while installed
 * and refused prefixes are added to each peer's line. The decoders check the type of each value
 * they take and name the offending key in `error`.
 */
#include "status/statusroutes.h"

#include "base/json.h"
#include "base/text.h"
#include "conf/settings.h"
#include "net/hostnet.h"
#include "net/siteroutes.h"

namespace vexo {

namespace {



// Appends to `out` without clearing it, and entries before a bad one stay there. `key` serves only
// the error text, which is why a dotted name such as "routes.advertised" works.
bool texts(const Json& v, const char* key, std::vector<std::string>& out, std::string& error) {
  if (!v.is_array()) {
    error = std::string("\"") + key + "\" is not a list";
    return false;
  }
  for (const Json& e : v) {
    if (!e.is_string()) {
      error = std::string("\"") + key + "\" is not a list of texts";
      return false;
    }
    out.push_back(e.get<std::string>());
  }
  return true;
}

}  // namespace

RoutesStatus currentRoutesStatus() {
  RoutesStatus r;
  for (Prefix p : advertisedRoutes()) r.advertised.push_back(prefixText(p));
  r.accepting = settings().acceptRoutes;
  r.forwarding = forwardingOn();
  return r;
}

std::string encodeRoutesStatus(const RoutesStatus& r) {
  return "{\"advertised\": " + quoteJsonList(r.advertised) + ", \"accepting\": " + (r.accepting ? "true" : "false") +
         ", \"forwarding\": " + (r.forwarding ? "true" : "false") + "}";
}

bool decodeRoutesStatus(const Json& v, RoutesStatus& out, std::string& error) {
  auto flag = [&](const char* key, bool& b) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_boolean()) {
      error = std::string("\"routes\": \"") + key + "\" is not true or false";
      return false;
    }
    b = it->get<bool>();
    return true;
  };
  // This check has to come before the lookups; `flag` is defined above but runs only in the final
  // return.
  if (!v.is_object()) {
    error = "\"routes\" is not an object";
    return false;
  }
  auto adv = v.find("advertised");
  if (adv == v.end()) {
    error = "\"routes\" has no \"advertised\"";
    return false;
  }
  // The && chain stops at the first failure, so `error` describes that one and later fields stay
  // untouched.
  return texts(*adv, "routes.advertised", out.advertised, error) && flag("accepting", out.accepting) &&
         flag("forwarding", out.forwarding);
}

// Both keys start with a comma, so `o` must already hold an open object with at least one member.
// Empty lists write nothing.
void appendPeerRoutes(std::string& o, const std::vector<std::string>& routes, const std::vector<RefusedRoute>& refused) {
  if (!routes.empty()) o += ", \"routes\": " + quoteJsonList(routes);
  if (refused.empty()) return;
  o += ", \"refused_routes\": [";
  for (size_t i = 0; i < refused.size(); ++i) {
    // The std::string in the middle is needed because two C string literals cannot be joined with
    // +.
    o += (i ? ", " : "") + std::string("{\"prefix\": ") + quoteJson(refused[i].prefix) +
         ", \"reason\": " + quoteJson(refused[i].reason) + "}";
  }
  o += "]";
}

bool decodePeerRoutes(const Json& peer, std::vector<std::string>& routes, std::vector<RefusedRoute>& refused,
                      std::string& error) {
  // A null value counts as absent, as it does for "refused_routes" below.
  if (auto it = peer.find("routes"); it != peer.end() && !it->is_null()) {
    if (!texts(*it, "routes", routes, error)) return false;
  }
  auto it = peer.find("refused_routes");
  if (it == peer.end() || it->is_null()) return true;
  if (!it->is_array()) {
    error = "\"refused_routes\" is not a list";
    return false;
  }
  for (const Json& e : *it) {
    // The object test comes first because value() throws on other types. A non-object or a missing
    // member becomes a null Json, which the text check below rejects.
    const Json& p = e.is_object() ? e.value("prefix", Json()) : Json();
    const Json& r = e.is_object() ? e.value("reason", Json()) : Json();
    if (!p.is_string() || !r.is_string()) {
      error = "\"refused_routes\" holds an entry without a text prefix and reason";
      return false;
    }
    refused.push_back({p.get<std::string>(), r.get<std::string>()});
  }
  return true;
}

std::string routesRow(const RoutesStatus& r) {
  return "advertised " + (r.advertised.empty() ? std::string("none") : joinTexts(r.advertised, ", ")) + "; " +
         (r.accepting ? "accepting" : "not accepting") + " other nodes' routes; IPv4 forwarding " +
         (r.forwarding ? "on" : "off");
}

std::string peerRoutesCell(const std::vector<std::string>& routes) {
  std::string o;
  for (const std::string& r : routes) o += (o.empty() ? "" : ",") + r;
  return o;
}

std::string refusedRoutesLines(const std::vector<PeerStatus>& peers, std::string (*printable)(const std::string&)) {
  std::string o;
  for (const PeerStatus& p : peers) {
    for (const RefusedRoute& r : p.refusedRoutes) {
      o += "  " + printable(p.address) + " " + printable(r.prefix) + ": " + printable(r.reason) + "\n";
    }
  }
  // The heading is added only when some peer has a refused prefix; otherwise the result is empty.
  return o.empty() ? o : "\nRefused routes:\n" + o;
}

void appendRoutesMetrics(std::string& o, const Status& s, const std::string& network,
                         const std::vector<std::string>& labels) {
  if (!s.routes) return;
  o += "# HELP vexo_routes_advertised Prefixes this node advertises to the coordinator.\n";
  o += "# TYPE vexo_routes_advertised gauge\n";
  o += "vexo_routes_advertised" + network + "} " + std::to_string(s.routes->advertised.size()) + "\n";
  o += "# HELP vexo_peer_routes Prefixes installed on the peer beside its own address.\n";
  o += "# TYPE vexo_peer_routes gauge\n";
  // Labels pair with peers by index, and the second bound stops at the shorter list. Unlike
  // `network`, each label text must already include its closing brace and the space before the
  // value.
  for (size_t i = 0; i < s.peers.size() && i < labels.size(); ++i) {
    o += "vexo_peer_routes" + labels[i] + std::to_string(s.peers[i].routes.size()) + "\n";
  }
}

}  // namespace vexo
