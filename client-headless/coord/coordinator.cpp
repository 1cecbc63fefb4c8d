/*
 * Talks to the coordinator over the shared HTTP client: registers the node, joins its network,
 * fetches the peer list and sends heartbeats. Replies come back as CoordinatorReply, whose get()
 * treats a missing key and a null value alike. registerNode sets nodeID, which the registration,
 * join and heartbeat requests carry, so it has to run before them. joinNetwork then publishes the
 * address and interface name that requestJoin worked out. The last list revision and the join
 * count outlive the calls, one under a mutex, the other atomic.
 */
#include "coord/coordinator.h"

#include <atomic>
#include <mutex>

#include "base/console.h"
#include "conf/config.h"
#include "conf/identity.h"
#include "conf/settings.h"
#include "coord/http.h"

namespace vexo {

std::string nodeID;
std::string wgIface = "wg0";

namespace {
std::mutex revisionMu;
std::string listRevision;  // under revisionMu
std::atomic<uint64_t> joins{0};
}  // namespace

std::string lastListRevision() {
  std::lock_guard<std::mutex> lock(revisionMu);
  return listRevision;
}

uint64_t joinsTaken() { return joins; }

CoordinatorReply CoordinatorReply::decode(std::string_view body) {
  CoordinatorReply r;
  Json v;
  // On a failed decode or a non-object, obj_ stays the empty object from the constructor, so
  // lookups need no separate validity check.
  if (decodeJsonValue(body, v) && v.is_object()) r.obj_ = std::move(v);
  return r;
}

const Json* CoordinatorReply::get(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  // The pointer leads into obj_, so it is good only while this reply lives and the value is not
  // taken out.
  return &*it;
}

Json CoordinatorReply::take(std::string_view key) {
  auto it = obj_.find(key);
  // The nullptr becomes a JSON null, so a type test by the caller covers a missing key too.
  if (it == obj_.end()) return nullptr;
  return std::move(*it);
}

bool CoordinatorReply::isBool(std::string_view key, bool value) const {
  const Json* v = get(key);
  return v != nullptr && v->is_boolean() && v->get<bool>() == value;
}

namespace {

// The HTTP status is not looked at: an error status with a JSON body is decoded like any other
// reply, and the callers decide by its keys.
std::optional<CoordinatorReply> finish(const HttpResult& r, std::string& error) {
  if (!r.ok) {
    error = r.error;
    return std::nullopt;
  }
  return CoordinatorReply::decode(r.body);
}

}  // namespace

std::optional<CoordinatorReply> postCoordinator(const std::string& path,
                                                std::vector<std::pair<std::string, std::string>> fields,
                                                std::string& error) {
  const std::string body = compactObject(std::move(fields));
  return finish(HttpClient::shared().request(settings().coordinatorURL + path, &body), error);
}

// The null body is what makes the request a GET. Values in the query must already be escaped.
std::optional<CoordinatorReply> getCoordinator(const std::string& pathAndQuery, std::string& error) {
  return finish(HttpClient::shared().request(settings().coordinatorURL + pathAndQuery, nullptr), error);
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes above 0x7F from going negative, which would index outside kHex.
  // A space (0x20) becomes %20, and the two bytes C3 A9 become %C3%A9.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

std::optional<CoordinatorReply> postRegistration(std::string& error) {
  return postCoordinator("/node/register",
                         {{"node_id", nodeID},
                          {"name", config.NodeName},
                          {"public_key", config.WGPublic},
                          {"os", getOS()},
                          {"version", CLIENT_VERSION},
                          {"api_key", config.APIKey}},
                         error);
}

}  // namespace

void registerNode() {
  println("📝 注册节点...");
  nodeID = getMachineID();
  // Instances on one host are distinct nodes to the coordinator, each with its key.
  if (!settings().instance.empty()) nodeID += "-" + settings().instance;
  std::string error;
  auto reply = postRegistration(error);
  if (!reply) {
    println("❌ 注册请求失败:", error);
    return;
  }
  if (reply->isBool("success", false)) {
    println("⚠️  注册失败:", reply->get("message"));
    return;
  }
  println("   ✅ 注册成功:", nodeID);
}

bool sendRegistration() {
  std::string error;
  return postRegistration(error).has_value();
}

// The order of the tests matters: a refusal wins even if the reply also holds an address, and an
// address counts even without `success`. So {"success":true} alone is NoAddress, while {} is
// NoDecision.
JoinOutcome classifyJoin(const std::optional<CoordinatorReply>& reply) {
  if (!reply) return JoinOutcome::NoDecision;
  if (reply->isBool("success", false)) return JoinOutcome::Refused;
  const Json* ip = reply->get("ip_assigned");
  if (ip != nullptr && ip->is_string()) return JoinOutcome::Joined;
  // A proxy's error page, an empty body or an object without `success` is no
  // word from the coordinator at all.
  return reply->get("success") == nullptr ? JoinOutcome::NoDecision : JoinOutcome::NoAddress;
}

JoinResult requestJoin() {
  JoinResult r;
  r.reply = postCoordinator(
      "/network/join",
      {{"node_id", nodeID}, {"network_id", config.NetworkID}, {"public_key", config.WGPublic}}, r.error);
  r.outcome = classifyJoin(r.reply);
  if (r.outcome == JoinOutcome::Joined) {
    ++joins;
    // Joined guarantees a text ip_assigned, so neither the pointer nor the type is tested again.
    r.address = r.reply->get("ip_assigned")->get<std::string>();
    // A configured interface name wins; the reply's cidr has a say only when none is set.
    r.iface = settings().iface.empty() ? "wg0" : settings().iface;
    if (const Json* cidr = r.reply->get("cidr"); settings().iface.empty() && cidr != nullptr && cidr->is_string()) {
      if (cidr->get_ref<const std::string&>().compare(0, 10, "192.168.80") == 0) r.iface = "vexo-relay";
    }
  }
  return r;
}

JoinOutcome joinNetwork(JoinResult& j) {
  println("🔗 加入网络:", config.NetworkID);
  // The caller's result is filled before any check, so the error or the refusing reply is there on
  // the failure paths too.
  j = requestJoin();
  if (!j.reply) {
    println("❌ 加入网络请求失败:", j.error);
    return j.outcome;
  }
  if (j.outcome == JoinOutcome::Refused) {
    println("❌ 加入网络失败:", j.reply->get("message"));
    return j.outcome;
  }
  if (j.outcome != JoinOutcome::Joined) {
    // Without an address there is no interface to build; say so rather than
    // carry on with an empty one.
    println("❌ 加入网络失败:", "the coordinator assigned no IP address (no text ip_assigned in its reply)");
    return j.outcome;
  }
  // Set before saveConfig, so that the saved configuration holds the new address.
  config.AssignedIP = j.address;
  wgIface = j.iface;
  saveConfig();
  println("   ✅ 加入成功");
  println("   IP 地址:", config.AssignedIP);
  if (const Json* gw = j.reply->get("gateway")) println("   网关:", gw);
  if (const Json* dns = j.reply->get("dns")) println("   DNS:", dns);
  return j.outcome;
}

// With no known digest the shortcut for an unchanged reply cannot trigger, so the list is always
// decoded and the extra outputs can be dropped.
std::vector<PeerEntry> fetchPeers(bool& ok, std::string* why) {
  ReplyDigest digest;
  bool unchanged = false;
  return fetchPeers(ok, why, nullptr, digest, unchanged);
}

std::vector<PeerEntry> fetchPeers(bool& ok, std::string* why, const ReplyDigest* known, ReplyDigest& digest,
                                  bool& unchanged) {
  // Cleared first, so that each early return below reports a failure without setting the flags
  // itself.
  ok = unchanged = false;
  std::string error;
  std::optional<CoordinatorReply> reply;
  {
    HttpResult r = HttpClient::shared().request(
        settings().coordinatorURL + "/network/peers?network_id=" + queryEscape(config.NetworkID), nullptr);
    if (r.ok) {
      // Taken from the raw body before `success` is checked, so a refused reply sets it as well;
      // after a transport failure it keeps its old value.
      digest = digestReply(r.body);
      // The comma expression sets both flags, then returns an empty list that means "keep what you
      // have", not "no peers".
      if (known != nullptr && digest == *known) return ok = unchanged = true, std::vector<PeerEntry>{};
    }
    reply = finish(r, error);
  }
  if (!reply) {
    if (why) *why = error;
    return {};
  }
  // Stricter than the join and the heartbeat: a reply without `success` fails here, since an empty
  // list must not pass for a real one.
  if (!reply->isBool("success", true)) {
    if (why) *why = "the coordinator did not report success: " + textForm(reply->get("message"));
    return {};
  }
  if (const Json* rev = reply->get("revision"); rev != nullptr && rev->is_string()) {
    std::lock_guard<std::mutex> lock(revisionMu);
    listRevision = rev->get<std::string>();
  }
  Json peers = reply->take("peers");
  if (!peers.is_array()) {
    if (why) *why = "the reply holds no peer list";
    return {};
  }
  ok = true;
  // Moved, not copied: a list of thousands of entries would otherwise be held
  // twice at the peak.
  return std::move(peers.get_ref<Json::array_t&>());
}

std::vector<PeerEntry> getPeers() {
  // Needs no initial value, as fetchPeers clears it before sending.
  bool ok;
  return fetchPeers(ok);
}

bool sendHeartbeat(std::string* why) {
  std::string error;
  auto reply = postCoordinator("/node/heartbeat", {{"node_id", nodeID}, {"status", "online"}}, error);
  if (!reply) {
    if (why) *why = error;
    return false;
  }
  if (reply->isBool("success", false)) {
    if (why) *why = "the coordinator refused it: " + textForm(reply->get("message"));
    return false;
  }
  return true;
}

}  // namespace vexo
