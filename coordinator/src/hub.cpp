/*
 * Drives the wg and ip programs for one configured interface and turns their results into
 * outcomes. Keys and prefixes are validated before they enter an argument list, and a value that
 * fails is reported without starting a command. Peer changes share one runner, while listing
 * endpoints and changing routes call runCommand themselves with the same timeout. The endpoint
 * listing is then parsed strictly, so output of an unexpected shape becomes an error and not a
 * partial map.
 */
#include "vexo_coordinator/hub.h"

#include "vexo_coordinator/ipv4.h"
#include "vexo_coordinator/process.h"
#include "vexo_coordinator/util.h"

namespace vexo::coord {

namespace {

// Only "a.b.c.d/n" may reach the command line as an allowed IP.
bool isPlainIpv4Cidr(const std::string& text) { return parseCidr(text, nullptr).has_value(); }

// Accepts 1 to 65535 in plain decimal; a leading zero is refused, which also rules out "0". The
// five-character limit keeps the sum at 99999 or less, so it cannot overflow before the range
// check.
bool isPort(std::string_view text) {
    if (text.empty() || text.size() > 5 || text.front() == '0') return false;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        port = port * 10 + (c - '0');
    }
    return port <= 65535;
}

// What wg prints for an endpoint: "a.b.c.d:port" or "[v6]:port". It goes into
// peer lists that clients hand to their own wg, so nothing else passes.
bool isNumericEndpoint(std::string_view text) {
    // Splits at the last colon because a bracketed host has colons of its own: "[fd00::1]:51820"
    // gives "[fd00::1]" and "51820".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || !isPort(text.substr(colon + 1))) return false;
    std::string_view host = text.substr(0, colon);
    if (parseIpv4(host)) return true;
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    return host.find(':') != std::string_view::npos &&
           host.find_first_not_of("0123456789abcdefABCDEF:.") == std::string_view::npos;
}

}  // namespace

// All or nothing: one malformed line discards the whole result. Empty output is valid and yields
// an empty map.
std::optional<std::map<std::string, std::string>> parseWgEndpoints(std::string_view output) {
    std::map<std::string, std::string> byKey;
    // A line cut short (say, by an output limit) must not pass as a shorter
    // port, so every line has to end in a newline.
    while (!output.empty()) {
        auto newline = output.find('\n');
        if (newline == std::string_view::npos) return std::nullopt;
        std::string_view line = output.substr(0, newline);
        output.remove_prefix(newline + 1);
        auto tab = line.find('\t');
        if (tab == std::string_view::npos) return std::nullopt;
        std::string_view key = line.substr(0, tab), endpoint = line.substr(tab + 1);
        if (!isValidWgKey(key)) return std::nullopt;
        // The key has already been checked here, so a peer without an endpoint is left out of the
        // map but its line must still be well formed.
        if (endpoint == "(none)") continue;
        if (!isNumericEndpoint(endpoint)) return std::nullopt;
        // emplace keeps the first endpoint if a key appears twice.
        byKey.emplace(std::string(key), std::string(endpoint));
    }
    return byKey;
}

WgHub::WgHub(HubConfig config, std::chrono::milliseconds timeout)
    : config_(std::move(config)), timeout_(timeout) {}

HubOutcome WgHub::setPeer(const std::string& publicKey, const std::vector<std::string>& allowedIps) {
    if (!isValidWgKey(publicKey)) return {false, "refused to pass an invalid public key to wg"};
    std::string joined;
    for (const auto& ip : allowedIps) {
        if (!isPlainIpv4Cidr(ip)) return {false, "refused to pass an invalid allowed IP to wg"};
        if (!joined.empty()) joined += ',';
        joined += ip;
    }
    // An empty list leaves joined empty, which wg takes as removing every allowed IP from the
    // peer. A keepalive of 25 is passed as "25"; zero or less becomes "off".
    return run({config_.wgProgram, "set", config_.interface, "peer", publicKey, "allowed-ips", joined,
                "persistent-keepalive",
                config_.keepaliveSeconds > 0 ? std::to_string(config_.keepaliveSeconds) : "off"});
}

HubOutcome WgHub::removePeer(const std::string& publicKey) {
    if (!isValidWgKey(publicKey)) return {false, "refused to pass an invalid public key to wg"};
    return run({config_.wgProgram, "set", config_.interface, "peer", publicKey, "remove"});
}

HubEndpoints WgHub::endpoints() {
    CommandResult result = runCommand({config_.wgProgram, "show", config_.interface, "endpoints"}, timeout_);
    std::string command = config_.wgProgram + " show " + config_.interface + " endpoints";
    if (!result.ok()) return {false, command + ": " + result.describe(), {}};
    auto parsed = parseWgEndpoints(result.output);
    if (!parsed) return {false, command + ": output is not a list of keys and endpoints", {}};
    return {true, "", std::move(*parsed)};
}

// "replace" also succeeds when the route already exists, so adding can be repeated; "del" fails if
// the route is absent.
HubOutcome WgHub::routePrefix(const std::string& prefix, bool present) {
    if (!isPlainIpv4Cidr(prefix)) return {false, "refused to pass an invalid prefix to ip"};
    std::vector<std::string> argv = {config_.ipProgram, "route", present ? "replace" : "del", prefix,
                                     "dev", config_.interface};
    CommandResult result = runCommand(argv, timeout_);
    if (result.ok()) return {};
    return {false, argv[0] + " route " + argv[2] + ' ' + prefix + " dev " + config_.interface + ": " +
                       result.describe()};
}

// Needs at least six arguments with the key at index 4 and the action at index 5, as both callers
// build them. The error text stops there, leaving out the allowed IPs.
HubOutcome WgHub::run(const std::vector<std::string>& argv) {
    CommandResult result = runCommand(argv, timeout_);
    if (result.ok()) return {};
    std::string command = argv[0] + ' ' + argv[1] + ' ' + argv[2] + " peer " + argv[4] + ' ' + argv[5];
    return {false, command + ": " + result.describe()};
}

}  // namespace vexo::coord
