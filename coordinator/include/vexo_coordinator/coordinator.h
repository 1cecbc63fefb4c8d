#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_coordinator/config.h"
#include "vexo_coordinator/hub.h"
#include "vexo_coordinator/watch.h"

namespace vexo::coord {

struct Reply {
    int status = 200;
    nlohmann::json body = nlohmann::json::object();
    std::vector<std::pair<std::string, std::string>> headers;
    // Extra fields for the request's log line; never holds secrets.
    nlohmann::json log = nlohmann::json::object();
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::size_t kMaxBodyBytes = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxJsonDepth = 64;
inline constexpr int kPeerListenPort = 51820;
// As many as a client installs for one peer.
inline constexpr std::size_t kMaxRoutesPerNode = 256;

// The coordinator's whole state and API, independent of any socket. Safe to
// call from many threads; one mutex guards everything.
class Coordinator {
public:
    explicit Coordinator(Config config, std::shared_ptr<Hub> hub = nullptr, Clock clock = {});

    // `path` is already percent-decoded; `rawQuery` is the text after '?', still encoded.
    Reply handle(std::string_view method, std::string_view path, std::string_view rawQuery,
                 std::string_view body, std::string_view remoteAddress);

    nlohmann::json snapshot() const;

    // Ends every held watch at once, and holds none from now on.
    void stopWatches();
    // How many watch requests are held now.
    std::size_t heldWatches() const;

private:
    struct Node {
        std::string id;
        std::string name;
        std::string os;
        std::string version;
        std::string publicKey;
        std::string status;
        std::string lastAddress;  // source of the latest join or heartbeat
        std::chrono::system_clock::time_point registeredAt{};
        std::chrono::system_clock::time_point lastSeen{};
        std::string hubKey;  // the key currently installed as a hub peer, if any
        std::vector<std::string> hubAllowed;  // that peer's allowed IPs as last set
    };
    struct Member {
        std::string nodeId;
        std::uint32_t address = 0;
        std::vector<Cidr> routes;  // approved prefixes of the site behind the node, as advertised
        std::vector<std::string> endpoints;  // the node's own addresses (ADDRESS:PORT), as it reported them
    };
    struct Network {
        NetworkConfig config;
        std::vector<Member> members;  // in join order
    };

    Reply registerNode(const nlohmann::json& request);
    Reply joinNetwork(const nlohmann::json& request, std::string_view remoteAddress);
    Reply heartbeat(const nlohmann::json& request, std::string_view remoteAddress);
    Reply peers(std::string_view rawQuery, const HubEndpoints& seen);
    // Holds the request (without the lock) until the list differs from the
    // revision it names or its wait runs out.
    Reply watchPeers(std::string_view rawQuery);
    // The hub's endpoints, read at most twice a second however many watches
    // wake, and a number that changes when what they say does.
    std::pair<HubEndpoints, std::uint64_t> recentHubEndpoints();
    Reply adminApprove(const nlohmann::json& request);
    // An operator's change of a node's routes, once the hub has followed it:
    // "VERB N route(s)", with N under `countKey`.
    Reply routesChanged(Reply reply, const std::string& verb, const char* countKey, int count);
    Reply adminRemove(const nlohmann::json& request);
    Reply advertiseRoutes(const nlohmann::json& request);
    Reply adminWithdraw(const nlohmann::json& request);
    Reply reportEndpoints(const nlohmann::json& request);
    Reply adminGroups(const nlohmann::json& request);
    // Why `prefix` may not be carried in `network`; nullopt when it may.
    std::optional<std::string> routeRefusal(const Cidr& prefix, const Network& network) const;
    // Each carried prefix and the one node the hub sends it to (the lowest
    // node id of those that carry it: the hub can give a prefix to one peer).
    std::map<std::string, std::string> hubCarriers() const;
    std::vector<std::string> hubAllowedIps(const std::string& nodeId,
                                           const std::map<std::string, std::string>& carriers) const;
    // Brings every hub peer's allowed IPs and the hub's routes in step with
    // the carried prefixes; returns what failed, for the log.
    std::string syncHubRoutes();

    Node* findNode(const std::string& id);
    Network* findNetwork(const std::string& id);
    const Node* nodeWithKey(const std::string& publicKey) const;
    std::optional<std::uint32_t> allocate(const Network& network) const;
    std::vector<std::string> addressesOf(const std::string& nodeId) const;
    nlohmann::json snapshotLocked() const;

    const Config config_;
    const std::shared_ptr<Hub> hub_;
    const Clock clock_;

    mutable std::mutex mutex_;
    std::vector<Node> nodes_;  // registration order; nodes are never erased
    std::unordered_map<std::string, std::size_t> nodeIndex_;
    std::vector<Network> networks_;
    std::set<std::string> hubRoutes_;  // prefixes routed into the hub's interface
    ChangeSignal changes_;  // under mutex_
    // Each network's revision as last computed for a watch, and the state it
    // was computed from: a thousand watches woken by a change elsewhere build
    // their list once between them, not once each.
    struct KnownRevision {
        std::uint64_t generation = 0, hubVersion = 0;
        std::string revision;
    };
    std::map<std::string, KnownRevision> revisions_;  // under mutex_

    std::mutex hubReadMutex_;
    std::chrono::steady_clock::time_point hubReadAt_{};
    HubEndpoints hubRead_;
    std::uint64_t hubReadVersion_ = 0;
};

}  // namespace vexo::coord
