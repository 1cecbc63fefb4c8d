/*
 * Turns a JSON configuration file and command-line arguments into one checked Config.
 * effectiveConfig joins the two: it loads the file named on the command line, lets a listen
 * address given there win over the file's, and falls back to kDefaultListen when neither has one.
 * Under it, loadConfigFile reads and parses the text, parseConfig checks the top level and the
 * hub, and parseNetwork checks one network. Bad input throws ConfigError with the place in its
 * message, so a caller gets a complete Config or none.
 */
#include "vexo_coordinator/config.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace vexo::coord {

namespace {

using nlohmann::json;

// A misspelt optional key would otherwise leave its default in force unnoticed: "gatway" in a
// network stops the load here instead of giving a network without a gateway. A new setting has to
// be added to the set passed in as well as being read.
void rejectUnknownKeys(const json& object, const std::set<std::string>& known, const std::string& where) {
    for (const auto& item : object.items())
        if (!known.count(item.key())) throw ConfigError(where + ": unknown key \"" + item.key() + "\"");
}

// Also used for optional keys once they are known to be present, so an optional key written as
// null or "" is an error and does not count as absent.
std::string requireString(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) throw ConfigError(where + ": missing \"" + key + "\"");
    if (!it->is_string() || it->get_ref<const std::string&>().empty())
        throw ConfigError(where + ": \"" + key + "\" must be a non-empty string");
    return it->get<std::string>();
}

NetworkConfig parseNetwork(const json& item, std::size_t index) {
    // Until the id has been read, messages can name the entry by position alone, counted from
    // zero: the third one is networks[2]. After that `where` switches to the id.
    std::string where = "networks[" + std::to_string(index) + "]";
    if (!item.is_object()) throw ConfigError(where + ": must be an object");
    rejectUnknownKeys(item, {"id", "cidr", "gateway", "dns", "refuse_routes", "groups"}, where);
    NetworkConfig network;
    network.id = requireString(item, "id", where);
    // The same limit as kMaxIdLength in the coordinator, which refuses longer ids in requests; a
    // network with a longer id could be configured but not joined. size() counts bytes.
    if (network.id.size() > 128) throw ConfigError(where + ": \"id\" is longer than 128 characters");
    where = "network \"" + network.id + "\"";
    std::string cidrError;
    auto cidr = parseCidr(requireString(item, "cidr", where), &cidrError);
    if (!cidr) throw ConfigError(where + ": bad \"cidr\": " + cidrError);
    // A /30 spans four addresses, which leaves two for hosts without the first and the last. A /31
    // would leave allocate() no candidate, since it starts at base + 1 and stops before the
    // broadcast address.
    if (cidr->prefix > 30) throw ConfigError(where + ": \"cidr\" must be /30 or larger to hold hosts");
    network.cidr = *cidr;
    if (item.contains("gateway")) {
        auto gateway = parseIpv4(requireString(item, "gateway", where));
        if (!gateway) throw ConfigError(where + ": \"gateway\" must be an IPv4 address");
        network.gateway = *gateway;
    }
    if (item.contains("dns")) {
        const json& dns = item.at("dns");
        // all_of holds for an empty list, so that is accepted too. The value stays JSON so that a
        // join reply can return it in the form it was written, one string or a list.
        bool ok = dns.is_string() || (dns.is_array() && std::all_of(dns.begin(), dns.end(), [](const json& d) {
                                          return d.is_string();
                                      }));
        if (!ok) throw ConfigError(where + ": \"dns\" must be a string or a list of strings");
        network.dns = dns;
    }
    if (item.contains("refuse_routes")) {
        const json& refuse = item.at("refuse_routes");
        if (!refuse.is_array()) throw ConfigError(where + ": \"refuse_routes\" must be a list of IPv4 prefixes");
        for (const auto& entry : refuse) {
            // This text stands for an entry that is not a string, where parseCidr is not called
            // and so gives no reason of its own.
            std::string error = "not a string";
            auto prefix = entry.is_string() ? parseCidr(entry.get_ref<const std::string&>(), &error) : std::nullopt;
            if (!prefix) throw ConfigError(where + ": bad entry " + entry.dump() + " in \"refuse_routes\": " + error);
            network.refuseRoutes.push_back(*prefix);
        }
    }
    if (item.contains("groups")) {
        const json& groups = item.at("groups");
        if (!groups.is_object()) throw ConfigError(where + ": \"groups\" must be an object of node ids to lists of texts");
        // Node ids are not checked against known nodes, because nodes register at run time; an
        // entry takes effect once a node with that id joins the network.
        for (const auto& [node, list] : groups.items()) {
            bool ok = list.is_array() && std::all_of(list.begin(), list.end(), [](const json& g) { return g.is_string(); });
            if (!ok) throw ConfigError(where + ": \"groups\" of node \"" + node + "\" must be a list of texts");
            network.groups[node] = list.get<std::vector<std::string>>();
        }
    }
    return network;
}

}  // namespace

Config parseConfig(const json& document) {
    if (!document.is_object()) throw ConfigError("configuration must be a JSON object");
    rejectUnknownKeys(document, {"listen", "api_keys", "networks", "hub"}, "configuration");
    Config config;
    if (document.contains("listen")) {
        std::string error;
        auto listen = parseListenAddress(requireString(document, "listen", "configuration"), &error);
        if (!listen) throw ConfigError("configuration: bad \"listen\": " + error);
        config.listen = *listen;
    }
    if (document.contains("api_keys")) {
        const json& keys = document.at("api_keys");
        if (!keys.is_array()) throw ConfigError("configuration: \"api_keys\" must be a list of strings");
        for (const auto& key : keys) {
            // A registration may carry an empty "api_key", so an empty entry here would match it.
            if (!key.is_string() || key.get_ref<const std::string&>().empty())
                throw ConfigError("configuration: every entry of \"api_keys\" must be a non-empty string");
            config.apiKeys.push_back(key.get<std::string>());
        }
    }
    if (document.contains("networks")) {
        const json& networks = document.at("networks");
        if (!networks.is_array()) throw ConfigError("configuration: \"networks\" must be a list");
        std::set<std::string> ids;
        for (std::size_t i = 0; i < networks.size(); ++i) {
            auto network = parseNetwork(networks[i], i);
            // findNetwork returns the first match, so a second network with the same id could not
            // be reached by any request.
            if (!ids.insert(network.id).second)
                throw ConfigError("configuration: network id \"" + network.id + "\" appears twice");
            config.networks.push_back(std::move(network));
        }
    }
    if (document.contains("hub")) {
        const json& hub = document.at("hub");
        if (!hub.is_object()) throw ConfigError("configuration: \"hub\" must be an object");
        rejectUnknownKeys(hub, {"interface", "wg", "ip", "keepalive"}, "hub");
        HubConfig hubConfig;
        hubConfig.interface = requireString(hub, "interface", "hub");
        if (!isValidInterfaceName(hubConfig.interface))
            throw ConfigError("hub: \"interface\" must be 1-15 characters of letters, digits, '_', '-', '.'");
        if (hub.contains("wg")) hubConfig.wgProgram = requireString(hub, "wg", "hub");
        if (hubConfig.wgProgram.find('\0') != std::string::npos)
            throw ConfigError("hub: \"wg\" contains a NUL character");
        if (hub.contains("ip")) hubConfig.ipProgram = requireString(hub, "ip", "hub");
        if (hubConfig.ipProgram.find('\0') != std::string::npos)
            throw ConfigError("hub: \"ip\" contains a NUL character");
        if (hub.contains("keepalive")) {
            const json& k = hub.at("keepalive");
            // WireGuard takes 1 to 65535 seconds; 0 turns it off.
            if (!k.is_number_integer() || k.get<std::int64_t>() < 0 || k.get<std::int64_t>() > 65535)
                throw ConfigError("hub: \"keepalive\" must be a whole number of seconds from 0 to 65535");
            hubConfig.keepaliveSeconds = k.get<int>();
        }
        config.hub = hubConfig;
    }
    return config;
}

Config loadConfigFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    json document;
    try {
        // An empty file gives an empty text, which the parser rejects, so it is reported as
        // invalid JSON and not taken for an empty configuration.
        document = json::parse(text.str());
    } catch (const json::parse_error& e) {
        throw ConfigError(path + ": not valid JSON: " + e.what());
    }
    try {
        return parseConfig(document);
    } catch (const ConfigError& e) {
        throw ConfigError(path + ": " + e.what());
    }
}

CommandLine parseCommandLine(const std::vector<std::string>& args, const std::vector<std::string>& allowed) {
    CommandLine result;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            result.help = true;
            continue;
        }
        if (arg.rfind("--", 0) != 0) throw ConfigError("unexpected argument: " + arg);
        std::string name = arg.substr(2);
        std::optional<std::string> value;
        // Split at the first '=', so a value may hold more of them: --config=a=b.json gives the
        // name "config" and the value "a=b.json".
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            throw ConfigError("unknown option: --" + name);
        if (!value) {
            if (i + 1 >= args.size()) throw ConfigError("--" + name + " needs a value");
            // The next argument is taken whatever it looks like: in "--config --log", "--log" is
            // the file name.
            value = args[++i];
        }
        if (value->empty()) throw ConfigError("--" + name + " needs a non-empty value");
        // The last arm takes whatever name is left, so a new name in `allowed` needs an arm of its
        // own, or its value lands in `log`.
        std::optional<std::string>* slot = name == "listen"     ? &result.listen
                                           : name == "config"   ? &result.config
                                           : name == "replies"  ? &result.replies
                                           : name == "tls-cert" ? &result.tlsCert
                                           : name == "tls-key"  ? &result.tlsKey
                                                                : &result.log;
        if (*slot) throw ConfigError("--" + name + " given twice");
        *slot = *value;
    }
    if (result.tlsCert.has_value() != result.tlsKey.has_value())
        throw ConfigError("--tls-cert and --tls-key go together");
    return result;
}

Config effectiveConfig(const CommandLine& commandLine) {
    Config config = commandLine.config ? loadConfigFile(*commandLine.config) : Config{};
    if (commandLine.listen) {
        std::string error;
        auto listen = parseListenAddress(*commandLine.listen, &error);
        if (!listen) throw ConfigError("--listen: " + error);
        config.listen = *listen;
    }
    if (!config.listen) config.listen = parseListenAddress(kDefaultListen, nullptr);
    return config;
}

}  // namespace vexo::coord
