#pragma once
// The configuration file: the node's credentials, network, key pair and last
// overlay address, as one small JSON object.
#include <string>
#include <string_view>

namespace vexo {

struct Config {
  std::string APIKey;      // api_key
  std::string UserID;      // user_id
  std::string NodeName;    // node_name
  std::string NetworkID;   // network_id
  std::string WGPrivate;   // wg_private_key
  std::string WGPublic;    // wg_public_key
  std::string AssignedIP;  // assigned_ip
  bool operator==(const Config&) const = default;
};

/// The process-wide configuration, filled by loadConfig.
extern Config config;

/// VEXO_CONFIG when set and not empty, else the default path; resolved afresh
/// on every call.
std::string configPath();

/// Decodes a configuration file's bytes into `into` (fields it does not give
/// keep their value). On failure `error` describes why, without quoting the file.
bool decodeConfig(std::string_view bytes, Config& into, std::string& error);

/// The seven-key indented layout, no trailing newline.
std::string encodeConfig(const Config& c);

/// The sample printed when the file cannot be read.
std::string configSample(const std::string& hostname);

enum class ConfigProblem { None, Unreadable, Malformed, NoNetwork };
/// Reads and checks the file at `path` into `into`, printing nothing; `error`
/// says why it could not be read or decoded.
ConfigProblem readConfig(const std::string& path, Config& into, std::string& error);

/// Reads and checks the file into `config`; prints the reason on failure.
bool loadConfig();

/// Writes `config` back atomically; prints a warning when that fails.
void saveConfig();

}  // namespace vexo
