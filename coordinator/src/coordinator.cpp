/*
 * Keeps the nodes, networks and memberships of an overlay in memory and answers the HTTP API that
 * reads and changes them. handle() finds the route, parses a POST body and calls the matching
 * method while holding mutex_, which guards this state; watchPeers takes the lock itself because
 * it can wait for long. A node registers first, then joins a network to get an address, and after
 * that may report routes and endpoints. With a hub, joins, removals and route changes are passed
 * on to its WireGuard peers and system routes, and a failure there goes to the reply's log without
 * undoing the change.
 */
#include "vexo_coordinator/coordinator.h"

#include <algorithm>
#include <array>

#include "vexo_coordinator/ipv4.h"
#include "vexo_coordinator/util.h"

namespace vexo::coord {

namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdLength = 128;
constexpr std::size_t kMaxTextLength = 256;
constexpr std::size_t kMaxApiKeyLength = 4096;

// The message goes both into the body for the client and into the log fields, so a refusal reads
// the same on both sides.
Reply failure(int status, const std::string& message) {
    Reply reply;
    reply.status = status;
    reply.body = {{"success", false}, {"message", message}};
    reply.log["message"] = message;
    return reply;
}

// Returns the refusal, or nothing when `out` holds an object. Size and nesting are measured on the
// raw text, so an oversized or too deeply nested body is turned away before a JSON tree is built
// from it.
std::optional<Reply> parseObject(std::string_view body, json& out) {
    if (body.size() > kMaxBodyBytes) return failure(413, "request body too large");
    if (body.empty()) return failure(400, "request body is empty; expected a JSON object");
    if (jsonNestingDepth(body) > kMaxJsonDepth) return failure(400, "request body is nested too deeply");
    // With exceptions switched off the parser reports bad input as a discarded value, so a
    // client's mistake becomes a 400 here and not the 500 of handle()'s catch block.
    out = json::parse(body.begin(), body.end(), nullptr, false);
    if (out.is_discarded()) return failure(400, "request body is not valid JSON");
    if (!out.is_object()) return failure(400, "request body must be a JSON object");
    return std::nullopt;
}

// Every field the API reads is a string; anything else is a client bug worth naming.
std::optional<Reply> getString(const json& request, const char* field, std::size_t maxLength, bool allowEmpty,
                               std::string& out) {
    auto it = request.find(field);
    if (it == request.end()) return failure(400, std::string("missing field \"") + field + "\"");
    if (!it->is_string()) return failure(400, std::string("field \"") + field + "\" must be a string");
    const auto& value = it->get_ref<const std::string&>();
    if (value.empty() && !allowEmpty) return failure(400, std::string("field \"") + field + "\" must not be empty");
    // The limit counts bytes of UTF-8, not characters, so a text of 200 two-byte letters exceeds a
    // limit of 256.
    if (value.size() > maxLength)
        return failure(400, std::string("field \"") + field + "\" is longer than " + std::to_string(maxLength) +
                                " bytes");
    out = value;
    return std::nullopt;
}

// The network and node a request about a node's routes names; every reply
// to it logs both.
struct NodeRequest {
    std::string networkId, nodeId;

    Reply logged(Reply reply) const {
        reply.log["node_id"] = nodeId;
        reply.log["network_id"] = networkId;
        return reply;
    }
    // For use after readNodeRequest has succeeded; before that the two ids may still be empty in
    // the log.
    Reply refuse(int status, const std::string& message) const { return logged(failure(status, message)); }
};

std::optional<Reply> readNodeRequest(const json& request, NodeRequest& out) {
    if (auto e = getString(request, "network_id", kMaxIdLength, false, out.networkId)) return e;
    return getString(request, "node_id", kMaxIdLength, false, out.nodeId);
}

// `nodeId`'s place among a network's members, or members.end().
template <class Members>
auto findMember(Members& members, const std::string& nodeId) {
    return std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.nodeId == nodeId; });
}

constexpr std::size_t kNamedRefusals = 5;
constexpr std::size_t kMaxEndpointsPerNode = 8;

// ADDRESS:PORT with a strict dotted quad and a port from 1 to 65535.
bool isIpv4Endpoint(const std::string& text) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || !parseIpv4(std::string_view(text).substr(0, colon))) return false;
    const std::string port = text.substr(colon + 1);
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    const int n = std::stoi(port);
    return n >= 1 && n <= 65535 && port[0] != '0';
}

const char* const kInvalidKeyMessage = "invalid public key: expected 44 base64 characters encoding 32 bytes";

bool overlaps(const Cidr& a, const Cidr& b) {
    Cidr shorter{0, std::min(a.prefix, b.prefix)};
    return (a.base & shorter.mask()) == (b.base & shorter.mask());
}

json prefixTexts(const std::vector<Cidr>& prefixes) {
    json list = json::array();
    for (const auto& prefix : prefixes) list.push_back(prefix.str());
    return list;
}

// A time point still at zero means the time was not set, and is shown as null instead of a date in
// 1970.
json optionalTime(std::chrono::system_clock::time_point when) {
    return when.time_since_epoch().count() == 0 ? json(nullptr) : json(isoTime(when));
}

}  // namespace

Coordinator::Coordinator(Config config, std::shared_ptr<Hub> hub, Clock clock)
    : config_(std::move(config)),
      hub_(std::move(hub)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })) {
    // Reads config_ and not `config`, which has been moved from by now. Each network gets its own
    // copy of its settings, so adminGroups edits the copy in networks_ and leaves config_ as it
    // was loaded.
    for (const auto& network : config_.networks) networks_.push_back(Network{network, {}});
}

Reply Coordinator::handle(std::string_view method, std::string_view path, std::string_view rawQuery,
                          std::string_view body, std::string_view remoteAddress) {
    enum class Route { Register, Join, Heartbeat, Peers, AdminRemove, AdminState, Routes, AdminWithdraw, AdminGroups, Watch,
                       AdminApprove, Endpoints };
    struct RouteEntry {
        std::string_view path;
        std::string_view method;
        Route route;
    };
    // The array size has to grow with the table. If it were larger than the list, the blank
    // entries left over would match an empty path.
    static constexpr std::array<RouteEntry, 12> routes{{
        {"/api/v1/node/register", "POST", Route::Register},
        {"/api/v1/network/join", "POST", Route::Join},
        {"/api/v1/node/heartbeat", "POST", Route::Heartbeat},
        {"/api/v1/network/peers", "GET", Route::Peers},
        {"/api/v1/admin/remove", "POST", Route::AdminRemove},
        {"/api/v1/admin/state", "GET", Route::AdminState},
        {"/api/v1/node/routes", "POST", Route::Routes},
        {"/api/v1/admin/withdraw", "POST", Route::AdminWithdraw},
        {"/api/v1/node/endpoints", "POST", Route::Endpoints},
        {"/api/v1/admin/groups", "POST", Route::AdminGroups},
        {"/api/v1/network/peers/watch", "GET", Route::Watch},
        {"/api/v1/admin/approve", "POST", Route::AdminApprove},
    }};
    try {
        // Paths are compared whole, so a trailing slash is an unknown path. The path is looked up
        // before the method, which lets a known path with a wrong method get a 405 that names the
        // right one.
        auto entry = std::find_if(routes.begin(), routes.end(), [&](const RouteEntry& r) { return r.path == path; });
        if (entry == routes.end()) return failure(404, "unknown path");
        if (entry->method != method) {
            Reply reply = failure(405, "method not allowed; use " + std::string(entry->method));
            reply.headers.emplace_back("Allow", std::string(entry->method));
            return reply;
        }
        std::string remote = normalizeRemoteAddress(remoteAddress);
        json request;
        if (entry->method == "POST") {
            if (auto error = parseObject(body, request)) return *error;
        }
        // Has to leave before the lock below: watchPeers locks mutex_ itself, std::mutex cannot be
        // locked twice by one thread, and a held watch would block the other requests.
        if (entry->route == Route::Watch) return watchPeers(rawQuery);
        // Read before taking the lock: it runs a program, and nothing else needs to wait for it.
        HubEndpoints seen;
        if (entry->route == Route::Peers && hub_) seen = hub_->endpoints();
        std::lock_guard<std::mutex> lock(mutex_);
        // A request that may change a peer list wakes the held watches, which
        // look whether theirs did (a heartbeat says when it did itself).
        if (entry->method == "POST" && entry->route != Route::Heartbeat) changes_.changed();
        switch (entry->route) {
            case Route::Register:
                return registerNode(request);
            case Route::Join:
                return joinNetwork(request, remote);
            case Route::Heartbeat:
                return heartbeat(request, remote);
            case Route::Peers:
                return peers(rawQuery, seen);
            case Route::AdminRemove:
                return adminRemove(request);
            case Route::AdminState:
                return Reply{200, snapshotLocked(), {}, json::object()};
            case Route::Routes:
                return advertiseRoutes(request);
            case Route::AdminWithdraw:
                return adminWithdraw(request);
            case Route::Endpoints:
                return reportEndpoints(request);
            case Route::AdminGroups:
                return adminGroups(request);
            case Route::AdminApprove:
                return adminApprove(request);
            // Already answered above, before the lock; the case is here to complete the switch.
            case Route::Watch:
                break;
        }
        return failure(500, "internal error");
    } catch (const std::exception&) {
        // A bug here must cost one request, not the process.
        return failure(500, "internal error");
    }
}

// Creates the node or updates the one with this id. All fields and the key are checked before
// anything is stored, so a refused request leaves the nodes as they were. Registering gives no
// address and does not touch the hub; both happen in joinNetwork.
Reply Coordinator::registerNode(const json& request) {
    std::string apiKey, name, nodeId, os, publicKey, version;
    if (auto e = getString(request, "api_key", kMaxApiKeyLength, true, apiKey)) return *e;
    if (auto e = getString(request, "name", kMaxTextLength, true, name)) return *e;
    if (auto e = getString(request, "node_id", kMaxIdLength, false, nodeId)) return *e;
    if (auto e = getString(request, "os", kMaxTextLength, true, os)) return *e;
    if (auto e = getString(request, "public_key", kMaxTextLength, false, publicKey)) return *e;
    if (auto e = getString(request, "version", kMaxTextLength, true, version)) return *e;

    const auto& keys = config_.apiKeys;
    // With no keys configured any "api_key" passes, an empty one included, though the field must
    // still be present. snapshotLocked shows which case applies as "api_key_required".
    if (!keys.empty() && std::find(keys.begin(), keys.end(), apiKey) == keys.end()) {
        Reply reply = failure(401, "invalid api key");
        reply.log["node_id"] = nodeId;
        return reply;
    }
    if (!isValidWgKey(publicKey)) return failure(400, kInvalidKeyMessage);
    // A key belongs to one node at a time, since the hub knows its peers by key alone. A node may
    // send its own key again. A node taken out by adminRemove still holds its key, so another node
    // cannot take it over.
    if (const Node* other = nodeWithKey(publicKey); other && other->id != nodeId)
        return failure(409, "public key is already used by another node");

    auto now = clock_();
    Node* node = findNode(nodeId);
    bool fresh = node == nullptr;
    if (fresh) {
        // nodes_.size() is the position the node is about to get, so this has to come before the
        // push_back. Positions stay valid because adminRemove ends memberships and leaves nodes_
        // untouched.
        nodeIndex_.emplace(nodeId, nodes_.size());
        nodes_.push_back(Node{});
        node = &nodes_.back();
        node->id = nodeId;
        node->registeredAt = now;
    }
    node->name = name;
    node->os = os;
    node->version = version;
    // A new key is not on the hub until the node joins again. Until then hubKey differs from
    // publicKey, and peers() falls back to the node's last address for its endpoint.
    node->publicKey = publicKey;
    node->lastSeen = now;

    Reply reply;
    reply.body = {{"success", true}, {"message", fresh ? "node registered" : "node registration updated"}};
    reply.log["node_id"] = nodeId;
    return reply;
}

// Gives a registered node an address in one network and sets it up on the hub. Joining again is
// allowed and keeps the address; that is also how a changed key reaches the hub. The key here
// replaces the one from the registration, under the same rule that no other node may hold it.
Reply Coordinator::joinNetwork(const json& request, std::string_view remoteAddress) {
    std::string networkId, nodeId, publicKey;
    if (auto e = getString(request, "network_id", kMaxIdLength, false, networkId)) return *e;
    if (auto e = getString(request, "node_id", kMaxIdLength, false, nodeId)) return *e;
    if (auto e = getString(request, "public_key", kMaxTextLength, false, publicKey)) return *e;

    auto refuse = [&](int status, const std::string& message) {
        Reply reply = failure(status, message);
        reply.log["node_id"] = nodeId;
        reply.log["network_id"] = networkId;
        return reply;
    };
    Network* network = findNetwork(networkId);
    if (!network) return refuse(404, "unknown network");
    Node* node = findNode(nodeId);
    if (!node) return refuse(404, "node is not registered");
    if (!isValidWgKey(publicKey)) return refuse(400, kInvalidKeyMessage);
    if (const Node* other = nodeWithKey(publicKey); other && other->id != nodeId)
        return refuse(409, "public key is already used by another node");

    auto member = std::find_if(network->members.begin(), network->members.end(),
                               [&](const Member& m) { return m.nodeId == nodeId; });
    // Copied out of the member because push_back may invalidate `member`; the code below works
    // with the address alone.
    std::uint32_t address = 0;
    if (member != network->members.end()) {
        address = member->address;
    } else {
        auto fresh = allocate(*network);
        if (!fresh) return refuse(409, "no free address left in network");
        address = *fresh;
        network->members.push_back(Member{nodeId, address, {}, {}});
    }

    node->publicKey = publicKey;
    node->lastSeen = clock_();
    // remoteAddress is the normalized address that handle() passes in, so a different spelling of
    // one address need not look like a move.
    if (node->lastAddress != remoteAddress) changes_.changed();  // its endpoint in the lists
    node->lastAddress = std::string(remoteAddress);

    Reply reply;
    reply.log["node_id"] = nodeId;
    reply.log["network_id"] = networkId;
    reply.log["ip"] = formatIpv4(address);
    if (hub_) {
        std::string problems;
        // The hub knows the node by its old key. Without this step both keys would remain as peers
        // after a key change. On a first join hubKey is empty and there is nothing to remove.
        if (!node->hubKey.empty() && node->hubKey != publicKey) {
            auto outcome = hub_->removePeer(node->hubKey);
            if (!outcome.ok) problems = outcome.detail;
        }
        node->hubAllowed = hubAllowedIps(nodeId, hubCarriers());
        auto outcome = hub_->setPeer(publicKey, node->hubAllowed);
        if (!outcome.ok) problems += (problems.empty() ? "" : "; ") + outcome.detail;
        // Remember the key even when wg failed so a later removal still targets it.
        node->hubKey = publicKey;
        // The join still succeeds when the hub fails. The node gets its address, and the trouble
        // is visible in the log alone.
        if (!problems.empty()) reply.log["hub_error"] = problems;
    }

    reply.body = {{"success", true},
                  {"message", "joined network"},
                  {"ip_assigned", formatIpv4(address)},
                  {"cidr", network->config.cidr.str()}};
    // Gateway and DNS are left out of the reply when the network has none, so a client must treat
    // both as optional.
    if (network->config.gateway) reply.body["gateway"] = formatIpv4(*network->config.gateway);
    if (!network->config.dns.is_null()) reply.body["dns"] = network->config.dns;
    return reply;
}

// Stores status, time and source address. Of these just the address can show in a peer list, so a
// steady heartbeat wakes no watch; handle() leaves heartbeats out of its general wake-up for that
// reason.
Reply Coordinator::heartbeat(const json& request, std::string_view remoteAddress) {
    std::string nodeId, status;
    if (auto e = getString(request, "node_id", kMaxIdLength, false, nodeId)) return *e;
    if (auto e = getString(request, "status", kMaxTextLength, true, status)) return *e;
    Node* node = findNode(nodeId);
    if (!node) {
        Reply reply = failure(404, "node is not registered");
        reply.log["node_id"] = nodeId;
        return reply;
    }
    node->status = status;
    node->lastSeen = clock_();
    if (node->lastAddress != remoteAddress) changes_.changed();  // its endpoint in the lists
    node->lastAddress = std::string(remoteAddress);
    Reply reply;
    reply.body = {{"success", true}};
    reply.log["node_id"] = nodeId;
    return reply;
}

// Builds one network's peer list. The caller holds mutex_ and has fetched `seen` from the hub
// beforehand. The asking node is not known here, so the list contains every member, including the
// one that asks.
Reply Coordinator::peers(std::string_view rawQuery, const HubEndpoints& seen) {
    auto networkId = queryParam(rawQuery, "network_id");
    if (!networkId || networkId->empty()) return failure(400, "missing query parameter network_id");
    const Network* network = findNetwork(*networkId);
    if (!network) {
        Reply reply = failure(404, "unknown network");
        reply.log["network_id"] = *networkId;
        return reply;
    }
    json list = json::array();
    for (const auto& member : network->members) {
        // joinNetwork admits registered nodes only and nodes are not erased, so both lookups
        // succeed. If that rule were broken, at() would throw and the request would end as a 500.
        const Node& node = nodes_.at(nodeIndex_.at(member.nodeId));
        // Where the hub hears the node from is where a NAT in front of it has
        // mapped its port; only the key now on the hub speaks for the node.
        std::string endpoint = joinHostPort(node.lastAddress, kPeerListenPort);
        if (!node.hubKey.empty() && node.hubKey == node.publicKey) {
            if (auto it = seen.byKey.find(node.hubKey); it != seen.byKey.end()) endpoint = it->second;
        }
        list.push_back({{"node_id", node.id},
                        {"name", node.name},
                        {"public_key", node.publicKey},
                        {"ip", formatIpv4(member.address)},
                        {"endpoint", endpoint}});
        // Routes, endpoints and groups appear just for members that have them; a missing field
        // means none.
        if (!member.routes.empty()) list.back()["routes"] = prefixTexts(member.routes);
        if (!member.endpoints.empty()) list.back()["endpoints"] = member.endpoints;
        if (auto g = network->config.groups.find(member.nodeId); g != network->config.groups.end()) {
            list.back()["groups"] = g->second;
        }
    }
    Reply reply;
    // Computed from the finished list, and before the list is moved into the body, where it would
    // otherwise be empty already. A change to any peer's entry can thus give a new revision, which
    // is what watchPeers compares.
    std::string revision = listRevision(list);
    reply.body = {{"success", true}, {"peers", std::move(list)}, {"revision", std::move(revision)}};
    reply.log["network_id"] = *networkId;
    // A failed hub read does not fail the request: peers without a hub entry show the address they
    // last called from with kPeerListenPort.
    if (!seen.ok) reply.log["hub_error"] = seen.detail;
    return reply;
}

// Takes the node out of all networks, along with its routes and reported endpoints. The
// registration stays, so the node can join again without registering, and its old address is free
// for the next join. A node that is in no network gives success with a count of 0.
Reply Coordinator::adminRemove(const json& request) {
    std::string nodeId;
    if (auto e = getString(request, "node_id", kMaxIdLength, false, nodeId)) return *e;
    Node* node = findNode(nodeId);
    if (!node) {
        Reply reply = failure(404, "unknown node");
        reply.log["node_id"] = nodeId;
        return reply;
    }
    int removed = 0;
    for (auto& network : networks_) {
        auto before = network.members.size();
        std::erase_if(network.members, [&](const Member& m) { return m.nodeId == nodeId; });
        removed += static_cast<int>(before - network.members.size());
    }
    Reply reply;
    reply.log["node_id"] = nodeId;
    // With a hub, a join sets hubKey, so an empty one means the node has no membership on the hub
    // and carries no prefixes that would have to move.
    if (hub_ && !node->hubKey.empty()) {
        auto outcome = hub_->removePeer(node->hubKey);
        std::string problems = outcome.ok ? "" : outcome.detail;
        // An empty hubKey makes syncHubRoutes pass over this node. It has to be cleared before the
        // call below, which would otherwise set the removed peer again.
        node->hubKey.clear();
        node->hubAllowed.clear();
        // What the node carried moves to another router of the same prefix, if any.
        std::string more = syncHubRoutes();
        if (!more.empty()) problems += (problems.empty() ? "" : "; ") + more;
        if (!problems.empty()) reply.log["hub_error"] = problems;
    }
    reply.body = {{"success", true},
                  {"message", "node removed from " + std::to_string(removed) + " network(s)"},
                  {"removed_from", removed}};
    return reply;
}

// For callers outside handle(), which do not hold the lock. handle() itself must use
// snapshotLocked, because it holds mutex_ already.
json Coordinator::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return snapshotLocked();
}

json Coordinator::snapshotLocked() const {
    json nodes = json::array();
    for (const auto& node : nodes_) {
        // Maps network id to address, which works because a node has at most one membership in a
        // network: joinNetwork reuses the one it finds.
        json memberships = json::object();
        for (const auto& network : networks_)
            for (const auto& member : network.members)
                if (member.nodeId == node.id) memberships[network.config.id] = formatIpv4(member.address);
        nodes.push_back({{"node_id", node.id},
                         {"name", node.name},
                         {"os", node.os},
                         {"version", node.version},
                         {"public_key", node.publicKey},
                         {"status", node.status},
                         {"registered_at", optionalTime(node.registeredAt)},
                         {"last_seen", optionalTime(node.lastSeen)},
                         {"last_address", node.lastAddress},
                         {"networks", std::move(memberships)}});
    }
    json networks = json::array();
    for (const auto& network : networks_) {
        json members = json::array();
        for (const auto& member : network.members)
            members.push_back({{"node_id", member.nodeId},
                               {"ip", formatIpv4(member.address)},
                               {"routes", prefixTexts(member.routes)}});
        networks.push_back({{"id", network.config.id},
                            {"cidr", network.config.cidr.str()},
                            {"gateway", network.config.gateway ? json(formatIpv4(*network.config.gateway))
                                                               : json(nullptr)},
                            {"dns", network.config.dns},
                            {"members", std::move(members)}});
    }
    // "routes" maps each prefix to the node chosen to carry it, worked out from the memberships
    // now. It shows what the hub should have, which can differ from what it accepted after a
    // failure.
    json hub = config_.hub ? json{{"interface", config_.hub->interface}, {"routes", hubCarriers()}} : json(nullptr);
    return {{"success", true},
            {"api_key_required", !config_.apiKeys.empty()},
            {"hub", std::move(hub)},
            {"nodes", std::move(nodes)},
            {"networks", std::move(networks)}};
}

// The pointer leads into nodes_, so use it while holding mutex_ and do not keep it past the
// request. Null means the id is not registered.
Coordinator::Node* Coordinator::findNode(const std::string& id) {
    auto it = nodeIndex_.find(id);
    return it == nodeIndex_.end() ? nullptr : &nodes_[it->second];
}

Coordinator::Network* Coordinator::findNetwork(const std::string& id) {
    auto it = std::find_if(networks_.begin(), networks_.end(), [&](const Network& n) { return n.config.id == id; });
    return it == networks_.end() ? nullptr : &*it;
}

// Looks at the keys nodes registered or joined with, not at hubKey. The first match is enough,
// since registerNode and joinNetwork keep a key from being held by two nodes.
const Coordinator::Node* Coordinator::nodeWithKey(const std::string& publicKey) const {
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](const Node& n) { return n.publicKey == publicKey; });
    return it == nodes_.end() ? nullptr : &*it;
}

std::optional<std::uint32_t> Coordinator::allocate(const Network& network) const {
    const Cidr& cidr = network.config.cidr;
    std::vector<std::uint32_t> used;
    used.reserve(network.members.size());
    for (const auto& member : network.members) used.push_back(member.address);
    // Sorted for the binary_search below, which keeps the search quick in a large, nearly full
    // network.
    std::sort(used.begin(), used.end());
    for (std::uint32_t candidate = cidr.base + 1; candidate < cidr.broadcast(); ++candidate) {
        if (network.config.gateway && *network.config.gateway == candidate) continue;
        if (!std::binary_search(used.begin(), used.end(), candidate)) return candidate;
    }
    return std::nullopt;
}

// One /32 for each network the node is in, in the order of networks_. These are the node's own
// addresses; hubAllowedIps adds the prefixes it carries for a site.
std::vector<std::string> Coordinator::addressesOf(const std::string& nodeId) const {
    std::vector<std::string> addresses;
    for (const auto& network : networks_)
        for (const auto& member : network.members)
            if (member.nodeId == nodeId) addresses.push_back(formatIpv4(member.address) + "/32");
    return addresses;
}

}  // namespace vexo::coord

namespace vexo::coord {

// Replaces the node's whole route list in this network, including what adminApprove added earlier.
// A node therefore has to send its full set each time, and an empty list withdraws everything. The
// number of elements is limited before duplicates are dropped.
Reply Coordinator::advertiseRoutes(const json& request) {
    NodeRequest r;
    if (auto e = readNodeRequest(request, r)) return *e;
    auto routes = request.find("routes");
    if (routes == request.end()) return r.refuse(400, "missing field \"routes\"");
    if (!routes->is_array()) return r.refuse(400, "field \"routes\" must be a list of IPv4 prefixes");
    if (routes->size() > kMaxRoutesPerNode)
        return r.refuse(400, "more than " + std::to_string(kMaxRoutesPerNode) + " routes for one node");
    Network* network = findNetwork(r.networkId);
    if (!network) return r.refuse(404, "unknown network");
    if (!findNode(r.nodeId)) return r.refuse(404, "node is not registered");
    auto member = findMember(network->members, r.nodeId);
    if (member == network->members.end()) return r.refuse(409, "node has not joined this network");

    // Each element stands on its own: the valid ones are approved even when
    // another is refused, and the reply names every refusal.
    std::vector<Cidr> approved;
    std::string refusals;
    std::size_t refused = 0;
    for (const auto& element : *routes) {
        std::string why;
        std::optional<Cidr> prefix;
        if (!element.is_string()) {
            why = "not a text";
        } else if (!(prefix = parseCidr(element.get_ref<const std::string&>(), &why))) {
            why = "not an IPv4 prefix: " + why;
        } else if (auto policy = routeRefusal(*prefix, *network)) {
            why = *policy;
        } else {
            // A prefix listed twice is kept once and does not count as refused, so the number of
            // approved routes can be lower than the number sent without any refusal.
            bool seen = std::any_of(approved.begin(), approved.end(), [&](const Cidr& c) {
                return c.base == prefix->base && c.prefix == prefix->prefix;
            });
            if (!seen) approved.push_back(*prefix);
            continue;
        }
        // The node prints the message on one line: name a few, count the rest.
        if (++refused > kNamedRefusals) continue;
        std::string shown = element.dump();
        if (shown.size() > 64) shown = shown.substr(0, 61) + "...";
        refusals += (refusals.empty() ? "" : "; ") + shown + " (" + why + ")";
    }
    if (refused > kNamedRefusals) refusals += "; and " + std::to_string(refused - kNamedRefusals) + " more";
    // Stored even when some routes were refused, and before syncHubRoutes, which reads the
    // members' routes.
    member->routes = approved;

    Reply reply = r.logged({});
    reply.log["routes"] = prefixTexts(approved);
    if (hub_) {
        std::string problems = syncHubRoutes();
        if (!problems.empty()) reply.log["hub_error"] = problems;
    }
    // A partial refusal gives 422 and "success": false although the approved routes are in force.
    // The "routes" field, set in both cases, tells the node which ones those are.
    if (refused > 0) {
        std::string message = "refused " + std::to_string(refused) + " of " + std::to_string(routes->size()) +
                              " routes: " + refusals;
        reply.status = 422;
        reply.body = {{"success", false}, {"message", message}};
        reply.log["message"] = message;
    } else {
        reply.body = {{"success", true}, {"message", std::to_string(approved.size()) + " route(s) approved"}};
    }
    reply.body["routes"] = prefixTexts(approved);
    return reply;
}

// Replaces the endpoints the node reports for itself in this network. One malformed entry refuses
// the whole request, unlike in advertiseRoutes, and the stored list then stays as it was. The hub
// is not involved; the endpoints just travel along in the peer list.
Reply Coordinator::reportEndpoints(const json& request) {
    NodeRequest r;
    if (auto e = readNodeRequest(request, r)) return *e;
    auto endpoints = request.find("endpoints");
    if (endpoints == request.end() || !endpoints->is_array())
        return r.refuse(400, "field \"endpoints\" must be a list of ADDRESS:PORT texts");
    if (endpoints->size() > kMaxEndpointsPerNode)
        return r.refuse(400, "more than " + std::to_string(kMaxEndpointsPerNode) + " endpoints for one node");
    std::vector<std::string> kept;
    for (const auto& element : *endpoints) {
        if (!element.is_string() || !isIpv4Endpoint(element.get_ref<const std::string&>()))
            return r.refuse(400, "not an ADDRESS:PORT text: " + element.dump().substr(0, 64));
        // Repeated texts are dropped and the order of first appearance is kept, so sending the
        // same list again leaves the peer list and its revision unchanged.
        if (std::find(kept.begin(), kept.end(), element.get<std::string>()) == kept.end())
            kept.push_back(element.get<std::string>());
    }
    Network* network = findNetwork(r.networkId);
    if (!network) return r.refuse(404, "unknown network");
    if (!findNode(r.nodeId)) return r.refuse(404, "node is not registered");
    auto member = findMember(network->members, r.nodeId);
    if (member == network->members.end()) return r.refuse(409, "node has not joined this network");
    member->endpoints = std::move(kept);
    Reply reply = r.logged({});
    reply.log["endpoints"] = member->endpoints;
    reply.body = {{"success", true}, {"endpoints", member->endpoints}};
    return reply;
}

Reply Coordinator::adminWithdraw(const json& request) {
    NodeRequest r;
    if (auto e = readNodeRequest(request, r)) return *e;
    auto routes = request.find("routes");
    if (routes == request.end() || !routes->is_array() ||
        !std::all_of(routes->begin(), routes->end(), [](const json& p) { return p.is_string(); }))
        return r.refuse(400, "field \"routes\" must be a list of prefix texts");
    Network* network = findNetwork(r.networkId);
    if (!network) return r.refuse(404, "unknown network");
    auto member = findMember(network->members, r.nodeId);
    if (member == network->members.end()) return r.refuse(404, "node is not a member of this network");
    auto before = member->routes.size();
    // Compares texts, not parsed prefixes: an entry has to be written the way Cidr::str() writes
    // it, as the peer list and the snapshot show it. Entries that match no route are ignored, so
    // withdrawing something the node does not have succeeds with a count of 0.
    std::erase_if(member->routes, [&](const Cidr& prefix) {
        return std::find(routes->begin(), routes->end(), json(prefix.str())) != routes->end();
    });
    int withdrawn = static_cast<int>(before - member->routes.size());
    return routesChanged(r.logged({}), "withdrew", "withdrawn", withdrawn);
}

// Shared ending of adminWithdraw and adminApprove, called after the member's routes have been
// changed. `countKey` becomes a field name: two withdrawn routes give "withdrew 2 route(s)" and
// "withdrawn": 2. Hub trouble is logged and the reply is still a success.
Reply Coordinator::routesChanged(Reply reply, const std::string& verb, const char* countKey, int count) {
    if (hub_) {
        std::string problems = syncHubRoutes();
        if (!problems.empty()) reply.log["hub_error"] = problems;
    }
    reply.body = {{"success", true},
                  {"message", verb + " " + std::to_string(count) + " route(s)"},
                  {countKey, count}};
    return reply;
}

// Puts a node in the groups given (an empty list: none), as the next peer lists show.
Reply Coordinator::adminGroups(const json& request) {
    NodeRequest r;
    if (auto e = readNodeRequest(request, r)) return *e;
    auto groups = request.find("groups");
    if (groups == request.end() || !groups->is_array() ||
        !std::all_of(groups->begin(), groups->end(), [](const json& g) { return g.is_string(); }))
        return r.refuse(400, "field \"groups\" must be a list of texts");
    Network* network = findNetwork(r.networkId);
    if (!network) return r.refuse(404, "unknown network");
    // An empty list erases the entry, so peers() leaves out the "groups" field instead of showing
    // an empty one. The node need not be registered or joined; as with groups from the
    // configuration, the entry waits for it.
    if (groups->empty()) {
        network->config.groups.erase(r.nodeId);
    } else {
        network->config.groups[r.nodeId] = groups->get<std::vector<std::string>>();
    }
    Reply reply = r.logged({});
    reply.body = {{"success", true}, {"message", "groups set"}};
    return reply;
}

// Returns the reason a prefix may not be routed, or nothing when it may. It is asked when a route
// is added, by advertiseRoutes and adminApprove; routes already stored are not checked again.
std::optional<std::string> Coordinator::routeRefusal(const Cidr& prefix, const Network& network) const {
    // A prefix of length 0 overlaps every network and would be refused below anyway; testing it
    // first gives the clearer reason.
    if (prefix.prefix == 0) return "the default route";
    // The hub routes every network's addresses itself; a site claiming any of
    // them would take them from the overlay.
    for (const auto& other : networks_)
        if (overlaps(prefix, other.config.cidr)) return "overlaps network " + other.config.id + "'s addresses";
    for (const auto& refused : network.config.refuseRoutes)
        if (overlaps(prefix, refused)) return "refused by this network's policy (" + refused.str() + ")";
    return std::nullopt;
}

// Chooses one node for each advertised prefix, because WireGuard gives an allowed IP to a single
// peer. Of several nodes with the same prefix, in whichever networks, the lowest id wins, compared
// as text: "node-10" comes before "node-9". The choice does not depend on who joined first, so it
// stays put until the advertising nodes change.
std::map<std::string, std::string> Coordinator::hubCarriers() const {
    std::map<std::string, std::string> carriers;
    for (const auto& network : networks_)
        for (const auto& member : network.members)
            for (const auto& prefix : member.routes) {
                auto [it, fresh] = carriers.emplace(prefix.str(), member.nodeId);
                if (!fresh && member.nodeId < it->second) it->second = member.nodeId;
            }
    return carriers;
}

// Lists what the hub should accept from a node and send to it: its own addresses first, then the
// prefixes for which it is the chosen carrier. syncHubRoutes compares the result element by
// element, so the order has to stay stable from call to call.
std::vector<std::string> Coordinator::hubAllowedIps(const std::string& nodeId,
                                                    const std::map<std::string, std::string>& carriers) const {
    std::vector<std::string> allowed = addressesOf(nodeId);
    for (const auto& network : networks_)
        for (const auto& member : network.members) {
            if (member.nodeId != nodeId) continue;
            for (const auto& prefix : member.routes) {
                std::string text = prefix.str();
                // `carriers` has to come from hubCarriers() after the last change to any routes,
                // or at() throws for a prefix it lacks. The search drops a prefix the node
                // advertises in two networks.
                if (carriers.at(text) == nodeId && std::find(allowed.begin(), allowed.end(), text) == allowed.end())
                    allowed.push_back(text);
            }
        }
    return allowed;
}

// Brings the hub in line with the current memberships and routes, and returns the failures joined
// by "; ", or an empty text. It works by comparing with what was set before, so calling it with
// nothing changed sends nothing to the hub. It needs hub_ to be set and mutex_ to be held. Peers
// are updated first, then system routes are added, then those without a carrier are dropped.
std::string Coordinator::syncHubRoutes() {
    std::string problems;
    auto note = [&](const HubOutcome& outcome) {
        if (!outcome.ok) problems += (problems.empty() ? "" : "; ") + outcome.detail;
    };
    auto carriers = hubCarriers();
    // A prefix that moves goes to its new peer as that peer is set: WireGuard
    // takes an allowed IP away from whichever peer had it.
    for (auto& node : nodes_) {
        if (node.hubKey.empty()) continue;
        auto allowed = hubAllowedIps(node.id, carriers);
        // Skips peers whose list is unchanged. The empty list stored after a failure cannot match
        // here, because a node with a hub key is in some network and has at least its own /32.
        if (allowed == node.hubAllowed) continue;
        auto outcome = hub_->setPeer(node.hubKey, allowed);
        note(outcome);
        // A peer wg did not take is set again at the next change.
        node.hubAllowed = outcome.ok ? allowed : std::vector<std::string>{};
    }
    for (const auto& [prefix, carrier] : carriers)
        if (!hubRoutes_.count(prefix)) {
            auto outcome = hub_->routePrefix(prefix, true);
            note(outcome);
            // Remembered on success only, so a route the hub failed to add is tried again at the
            // next call.
            if (outcome.ok) hubRoutes_.insert(prefix);
        }
    for (auto it = hubRoutes_.begin(); it != hubRoutes_.end();) {
        if (carriers.count(*it)) {
            ++it;
            continue;
        }
        note(hub_->routePrefix(*it, false));
        // erase() returns the next element; advancing the old iterator after the erase would be
        // invalid.
        it = hubRoutes_.erase(it);
    }
    return problems;
}

}  // namespace vexo::coord

namespace vexo::coord {

// Adds routes to a member on an operator's word and keeps those it has, where advertiseRoutes
// replaces the list. The same policy applies: a route that routeRefusal turns down cannot be
// approved here either. Malformed entries give 400, policy refusals 422.
Reply Coordinator::adminApprove(const json& request) {
    NodeRequest r;
    if (auto e = readNodeRequest(request, r)) return *e;
    auto routes = request.find("routes");
    if (routes == request.end() || !routes->is_array() || routes->size() > kMaxRoutesPerNode)
        return r.refuse(400, "field \"routes\" must be a list of at most " + std::to_string(kMaxRoutesPerNode) +
                                 " IPv4 prefixes");
    Network* network = findNetwork(r.networkId);
    if (!network) return r.refuse(404, "unknown network");
    auto member = findMember(network->members, r.nodeId);
    if (member == network->members.end()) return r.refuse(404, "node is not a member of this network");
    // All or nothing: an operator's approval that is partly wrong changes nothing.
    std::vector<Cidr> adding;
    for (const auto& element : *routes) {
        std::string why;
        std::optional<Cidr> prefix;
        if (!element.is_string()) return r.refuse(400, "route " + element.dump() + " is not a text");
        if (!(prefix = parseCidr(element.get_ref<const std::string&>(), &why)))
            return r.refuse(400, "route " + element.dump() + " is not an IPv4 prefix: " + why);
        if (auto policy = routeRefusal(*prefix, *network)) return r.refuse(422, "route " + element.dump() + ": " + *policy);
        adding.push_back(*prefix);
    }
    int approved = 0;
    for (const Cidr& prefix : adding) {
        auto same = [&](const Cidr& c) { return c.base == prefix.base && c.prefix == prefix.prefix; };
        // Routes the member already has are passed over, as are repeats within the request, so
        // "approved" counts new routes and can be 0 on success.
        if (std::any_of(member->routes.begin(), member->routes.end(), same)) continue;
        if (member->routes.size() >= kMaxRoutesPerNode) return r.refuse(400, "too many routes for one node");
        member->routes.push_back(prefix);
        ++approved;
    }
    Reply reply = r.logged({});
    reply.log["routes"] = prefixTexts(member->routes);
    return routesChanged(std::move(reply), "approved", "approved", approved);
}

// Lets the watches share one reading of the hub for 500 ms, since a reading runs a program. The
// mutex stays held while reading, so watches arriving together wait for one result instead of
// starting a program each. Call it without mutex_ held, or the other requests wait as well, and
// only with hub_ set.
std::pair<HubEndpoints, std::uint64_t> Coordinator::recentHubEndpoints() {
    std::lock_guard<std::mutex> lock(hubReadMutex_);
    const auto now = std::chrono::steady_clock::now();
    if (now - hubReadAt_ >= std::chrono::milliseconds(500)) {
        HubEndpoints read = hub_->endpoints();
        // The version moves just when the content differs, so a fresh but equal reading does not
        // make watchPeers build its list again. The comparison has to come before hubRead_ is
        // overwritten.
        if (read.ok != hubRead_.ok || read.byKey != hubRead_.byKey) ++hubReadVersion_;
        hubRead_ = std::move(read);
        // The clock is read again so that the age counts from the end of the reading; a slow one
        // would otherwise be stale as soon as it arrives.
        hubReadAt_ = std::chrono::steady_clock::now();
    }
    return {hubRead_, hubReadVersion_};
}

// Answers at once when the caller's revision is empty or differs from the current one. Otherwise
// it holds the request until the list changes, the wait runs out or the watches are stopped, and
// then sends the list as it stands, possibly with the same revision. Each turn reads the hub,
// takes the lock, and then either answers or waits.
Reply Coordinator::watchPeers(std::string_view rawQuery) {
    std::string error;
    const std::optional<WatchQuery> query = parseWatchQuery(rawQuery, &error);
    if (!query) return failure(400, error);
    const std::string networkId = queryParam(rawQuery, "network_id").value_or("");
    // Measured on the steady clock, so setting the system time neither shortens nor stretches a
    // wait.
    const auto until = std::chrono::steady_clock::now() + query->wait;
    bool last = false;  // the wait ran out: the list as it stands now
    for (;;) {
        std::pair<HubEndpoints, std::uint64_t> seen;
        // Done before locking mutex_, because it may run a program. Without a hub, `seen` keeps
        // its defaults and its version stays 0.
        if (hub_) seen = recentHubEndpoints();
        std::unique_lock<std::mutex> lock(mutex_);
        const bool holding = !last && !query->revision.empty() && !changes_.stopping() &&
                             std::chrono::steady_clock::now() < until;
        // Nothing changed since this network's list last had the revision
        // asked with: held on, without building the list again.
        auto known = revisions_.find(networkId);
        // The remembered revision is good while both sources of the list stand still: the
        // generation for changes to the state here, hubVersion for endpoints seen by the hub. If
        // either has moved, the list is built again below.
        if (holding && known != revisions_.end() && known->second.generation == changes_.generation() &&
            known->second.hubVersion == seen.second && known->second.revision == query->revision) {
            // The generation is read under the lock that the wait is given, so a change cannot
            // slip in between the comparison and the wait. A false result means the time ran out,
            // and the next turn answers.
            last = !changes_.waitChange(lock, changes_.generation(), until);
            continue;
        }
        Reply reply = peers(rawQuery, seen.first);
        // A refusal, such as an unknown network, goes back right away and is not held.
        if (reply.status != 200) return reply;
        const std::string revision = reply.body.value("revision", "");
        // Shared by all watches on this network: the first one woken builds the list, and the
        // others can compare with its result. Refusals have returned above, so unknown network ids
        // do not add entries.
        revisions_[networkId] = {changes_.generation(), seen.second, revision};
        if (!holding || revision != query->revision) {
            reply.log["revision"] = revision;
            return reply;
        }
        // Held without the lock; woken by every change, it looks again
        // whether its own list changed.
        last = !changes_.waitChange(lock, changes_.generation(), until);
    }
}

// Held watches find stopping() true on their next turn and answer with the current list. Watches
// that arrive later are answered without being held.
void Coordinator::stopWatches() {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.stop();
}

// Takes mutex_ like the other users of changes_, so it must not be called from code that already
// holds the lock.
std::size_t Coordinator::heldWatches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_.held();
}

}  // namespace vexo::coord
