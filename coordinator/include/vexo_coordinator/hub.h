#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "vexo_coordinator/config.h"

namespace vexo::coord {

struct HubOutcome {
    bool ok = true;
    std::string detail;  // what went wrong, for the log
};

// The hub's WireGuard interface, as far as the coordinator needs to drive it.
class Hub {
public:
    virtual ~Hub() = default;
    // Replaces the peer's allowed IPs with `allowedIps` (CIDR strings).
    virtual HubOutcome setPeer(const std::string& publicKey, const std::vector<std::string>& allowedIps) = 0;
    virtual HubOutcome removePeer(const std::string& publicKey) = 0;
};

// Drives the interface with `wg set`, one short-lived process per change.
class WgHub : public Hub {
public:
    explicit WgHub(HubConfig config, std::chrono::milliseconds timeout = std::chrono::seconds(10));

    HubOutcome setPeer(const std::string& publicKey, const std::vector<std::string>& allowedIps) override;
    HubOutcome removePeer(const std::string& publicKey) override;

private:
    HubOutcome run(const std::vector<std::string>& argv);

    HubConfig config_;
    std::chrono::milliseconds timeout_;
};

}  // namespace vexo::coord
