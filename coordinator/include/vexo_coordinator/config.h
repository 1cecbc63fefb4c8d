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

struct HubConfig {
    std::string interface;
    std::string wgProgram = "wg";
    std::string ipProgram = "ip";  // routes the carried prefixes into the interface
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
