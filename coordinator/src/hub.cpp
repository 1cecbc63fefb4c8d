#include "vexo_coordinator/hub.h"

#include "vexo_coordinator/ipv4.h"
#include "vexo_coordinator/process.h"
#include "vexo_coordinator/util.h"

namespace vexo::coord {

namespace {

// Only "a.b.c.d/n" may reach the command line as an allowed IP.
bool isPlainIpv4Cidr(const std::string& text) { return parseCidr(text, nullptr).has_value(); }

}  // namespace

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
    return run({config_.wgProgram, "set", config_.interface, "peer", publicKey, "allowed-ips", joined});
}

HubOutcome WgHub::removePeer(const std::string& publicKey) {
    if (!isValidWgKey(publicKey)) return {false, "refused to pass an invalid public key to wg"};
    return run({config_.wgProgram, "set", config_.interface, "peer", publicKey, "remove"});
}

HubOutcome WgHub::run(const std::vector<std::string>& argv) {
    CommandResult result = runCommand(argv, timeout_);
    if (result.ok()) return {};
    std::string command = argv[0] + ' ' + argv[1] + ' ' + argv[2] + " peer " + argv[4] + ' ' + argv[5];
    return {false, command + ": " + result.describe()};
}

}  // namespace vexo::coord
