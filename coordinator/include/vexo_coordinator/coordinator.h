#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_coordinator/config.h"
#include "vexo_coordinator/hub.h"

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

// The coordinator's whole state and API, independent of any socket. Safe to
// call from many threads; one mutex guards everything.
class Coordinator {
public:
    explicit Coordinator(Config config, std::shared_ptr<Hub> hub = nullptr, Clock clock = {});

    // `path` is already percent-decoded; `rawQuery` is the text after '?', still encoded.
    Reply handle(std::string_view method, std::string_view path, std::string_view rawQuery,
                 std::string_view body, std::string_view remoteAddress);

    nlohmann::json snapshot() const;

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
    };
    struct Member {
        std::string nodeId;
        std::uint32_t address = 0;
    };
    struct Network {
        NetworkConfig config;
        std::vector<Member> members;  // in join order
    };

    Reply registerNode(const nlohmann::json& request);
    Reply joinNetwork(const nlohmann::json& request, std::string_view remoteAddress);
    Reply heartbeat(const nlohmann::json& request, std::string_view remoteAddress);
    Reply peers(std::string_view rawQuery, const HubEndpoints& seen);
    Reply adminRemove(const nlohmann::json& request);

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
};

}  // namespace vexo::coord
