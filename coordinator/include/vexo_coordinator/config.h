#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "vexo_coordinator/ipv4.h"
#include "vexo_coordinator/util.h"

namespace vexo::coord {

class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct NetworkConfig {
    std::string id;
    Cidr cidr;
    std::optional<std::uint32_t> gateway;
    // Handed to clients exactly as configured: a string or a list of strings.
    nlohmann::json dns;  // null when not configured
    // Routes a node may not carry in this network: an advertised prefix that
    // overlaps any of them is refused (0.0.0.0/0 here refuses every route).
    std::vector<Cidr> refuseRoutes;
    // The groups the peer list puts each node in, by node id (access policies
    // name them); a list of texts each, handed out as configured.
    std::map<std::string, std::vector<std::string>> groups;
};

// By default every hub peer gets this keep-alive, so that a node always hears the hub
// while its uplink works, however quiet its own traffic is: a node tells its
// own uplink failing from one peer's path failing by the hub's silence.
// Shorter than the nodes' 5 s on purpose: WireGuard restarts a keep-alive's
// timer on every packet either way, so of two ends with the same period only
// one ends up sending, and which one is a race. A node that won it would hear
// nothing from an idle hub, as if its uplink had failed.
inline constexpr int kHubKeepaliveSeconds = 4;

struct HubConfig {
    std::string interface;
    std::string wgProgram = "wg";
    std::string ipProgram = "ip";  // routes the carried prefixes into the interface
    // The keep-alive, in seconds, the hub sets on every node's peer; 0: none,
    // a hub that sends nothing unasked (as a hub serving many nodes may be).
    int keepaliveSeconds = kHubKeepaliveSeconds;
};

struct Config {
    std::optional<ListenAddress> listen;
    std::vector<std::string> apiKeys;  // empty: any key is accepted
    std::vector<NetworkConfig> networks;
    std::optional<HubConfig> hub;
};

inline constexpr const char* kDefaultListen = "0.0.0.0:10000";

// Unknown keys are errors: a misspelt "api_keys" must not open the door to any key.
Config parseConfig(const nlohmann::json& document);
Config loadConfigFile(const std::string& path);

// Command-line handling shared by both executables; throws ConfigError on misuse.
struct CommandLine {
    bool help = false;
    std::optional<std::string> listen;
    std::optional<std::string> config;
    std::optional<std::string> replies;
    std::optional<std::string> log;
    std::optional<std::string> tlsCert;  // --tls-cert and --tls-key: serve HTTPS
    std::optional<std::string> tlsKey;
};

// `allowed` names the value options the program accepts, e.g. {"listen", "config"}.
CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& allowed);

// The configuration the coordinator runs with: the file (if any) with --listen on top.
Config effectiveConfig(const CommandLine& commandLine);

}  // namespace vexo::coord
