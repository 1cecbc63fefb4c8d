#pragma once
// Which of a peer's endpoints to try first. A peer may list, beside the one
// endpoint the coordinator saw, the addresses of its own host: behind one NAT
// (which seldom hairpins) only those reach it. The nearest comes first, so
// that two machines on one LAN talk over it and not through their NAT or the
// hub. No I/O: the caller gives the networks this host sits on.
//
// Trying an endpoint only offers a handshake there; nothing about an address
// that answers is trusted. WireGuard completes a handshake only with the key
// the peer holds, so a completed one is the proof that it is the peer.
#include <cstdint>
#include <string>
#include <vector>

#include "net/routes.h"

namespace vexo {

/// How near a candidate is, nearest first.
enum class CandidateKind : uint8_t {
  Lan,      ///< inside a network directly connected to this host
  Private,  ///< another private address (10/8, 172.16/12, 192.168/16)
  Other,    ///< another address of the peer's own host
  Listed,   ///< the endpoint the coordinator lists
};

/// "lan", "private", "local" or "listed": the status's and the metrics' word.
const char* candidateKindName(CandidateKind k);

struct Candidate {
  std::string endpoint;
  CandidateKind kind = CandidateKind::Listed;
  bool operator==(const Candidate&) const = default;
};

/// Which kind of path a peer's traffic takes, for the status and the metrics:
/// "hub" while relayed, "lan" while direct over one of its own reported
/// addresses (`via`, not its listed `endpoint`), "listed" otherwise.
const char* pathKindOf(bool relayed, const std::string& via, const std::string& listed);

/// The peer's checked `endpoints` (coord/peerentry: checkEndpoints) and its
/// listed `endpoint` ("" when none), in the order to try them: by kind, and
/// within a kind in the peer's own order. The listed endpoint comes last and
/// once, also when the peer lists it among its own.
std::vector<Candidate> orderCandidates(const std::vector<std::string>& endpoints, const std::string& listed,
                                       const std::vector<Prefix>& connected);

}  // namespace vexo
