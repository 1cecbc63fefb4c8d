#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vexo_coordinator/config.h"

namespace vexo::coord {

struct HubOutcome {
    bool ok = true;
    std::string detail;  // what went wrong, for the log
};

// Where the hub last heard each of its peers from, by public key: the address
// and port a node's packets leave its site with, after any NAT on the way.
struct HubEndpoints {
    bool ok = true;
    std::string detail;                         // what went wrong, for the log
    std::map<std::string, std::string> byKey;   // "a.b.c.d:port" or "[v6]:port"
};

// The endpoints of `wg show IFACE endpoints` output; nullopt unless every line
// is a valid key and "(none)" or a numeric host:port.
std::optional<std::map<std::string, std::string>> parseWgEndpoints(std::string_view output);

// The hub's WireGuard interface, as far as the coordinator needs to drive it.
class Hub {
public:
    virtual ~Hub() = default;
    // Replaces the peer's allowed IPs with `allowedIps` (CIDR strings) and
    // sets the hub's keep-alive on it (none when it is configured 0).
    virtual HubOutcome setPeer(const std::string& publicKey, const std::vector<std::string>& allowedIps) = 0;
    virtual HubOutcome removePeer(const std::string& publicKey) = 0;
    // The peers' current endpoints, as far as the hub knows them.
    virtual HubEndpoints endpoints() = 0;
    // Sends `prefix` (a site's LAN that a node carries) into the hub's
    // interface, or stops doing so: the allowed IPs pick the peer, but only
    // once the hub's own routing hands the packet to the interface.
    virtual HubOutcome routePrefix(const std::string& prefix, bool present) = 0;
};

// Drives the interface with `wg set` and reads it with `wg show`, one
// short-lived process per change or read.
class WgHub : public Hub {
public:
    explicit WgHub(HubConfig config, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    HubOutcome setPeer(const std::string& publicKey, const std::vector<std::string>& allowedIps) override;
    HubOutcome removePeer(const std::string& publicKey) override;
    // `wg show IFACE endpoints`: it prints no key of the interface's own.
    HubEndpoints endpoints() override;
    // `ip route replace PREFIX dev IFACE` or `ip route del PREFIX dev IFACE`.
    HubOutcome routePrefix(const std::string& prefix, bool present) override;

private:
    HubOutcome run(const std::vector<std::string>& argv);

    HubConfig config_;
    std::chrono::milliseconds timeout_;
};

}  // namespace vexo::coord
