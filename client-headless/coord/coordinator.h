#pragma once
// The coordinator's four operations.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "coord/peerentry.h"
#include "coord/replydigest.h"

namespace vexo {

/// A decoded reply: a JSON object; missing keys and null values are absent.
class CoordinatorReply {
 public:
  CoordinatorReply() : obj_(Json::object()) {}
  /// Anything but a JSON object (empty, cut off, malformed) is an empty reply.
  static CoordinatorReply decode(std::string_view body);
  /// nullptr when the key is missing or null.
  const Json* get(std::string_view key) const;
  /// True only for the boolean `value` (a text "false" is not false).
  bool isBool(std::string_view key, bool value) const;
  /// Moves the value of `key` out of the reply (null when missing); the reply
  /// keeps a null in its place.
  Json take(std::string_view key);

 private:
  Json obj_;
};


/// Process-wide values set during start-up.
extern std::string nodeID;
extern std::string wgIface;

/// POSTs `fields` as a compact JSON object to coordinatorURL + `path`.
/// nullopt on a transport failure, with `error` set.
std::optional<CoordinatorReply> postCoordinator(const std::string& path,
                                                std::vector<std::pair<std::string, std::string>> fields,
                                                std::string& error);
std::optional<CoordinatorReply> getCoordinator(const std::string& pathAndQuery, std::string& error);

/// `s` percent-encoded as a URL query value.
std::string queryEscape(std::string_view s);

void registerNode();
/// The registration alone, silent and with the `nodeID` already set: for a
/// node that joins again in the background. Returns whether a reply came.
bool sendRegistration();

/// How a join ended. Only a reply that is a JSON object with a `success` key
/// (or an address) is the coordinator's decision; a transport failure and any
/// other reply (a proxy's error page, an empty body) decide nothing.
enum class JoinOutcome {
  Joined,      // not refused, with a text ip_assigned
  Refused,     // success is the boolean false
  NoAddress,   // a decision that is no refusal, but without a usable address
  NoDecision,  // no reply, or no JSON object with a success key
};
/// The outcome of a join request; nullopt stands for a transport failure.
JoinOutcome classifyJoin(const std::optional<CoordinatorReply>& reply);

/// A join request and its outcome, printing nothing and changing nothing.
struct JoinResult {
  JoinOutcome outcome = JoinOutcome::NoDecision;
  std::optional<CoordinatorReply> reply;  // nullopt after a transport failure
  std::string error;                      // the transport failure
  std::string address;                    // when Joined
  std::string iface;                      // the interface name the reply picks, when Joined
};
JoinResult requestJoin();

/// The join stage of the start-up: prints its lines, and on Joined sets
/// config.AssignedIP and wgIface and saves the configuration. `result` gets
/// the request and its reply, whose further fields (the DNS) the start-up
/// hands on.
JoinOutcome joinNetwork(JoinResult& result);

/// The peer list; `ok` tells whether the coordinator gave one (success true and
/// a list), so that an empty list can be told from a failed fetch.
std::vector<PeerEntry> fetchPeers(bool& ok, std::string* error = nullptr);
/// The same, unless the reply is byte for byte the one `known` was taken from:
/// then `unchanged`, `ok` and nothing decoded. `digest` gets this reply's.
std::vector<PeerEntry> fetchPeers(bool& ok, std::string* error, const ReplyDigest* known, ReplyDigest& digest,
                                  bool& unchanged);
/// The `revision` of the last peer list decoded ("" while none carried one):
/// the list the start-up installed, for the watch to start from.
std::string lastListRevision();
/// How many joins the coordinator took since the start.
uint64_t joinsTaken();

/// The peer list, or the empty list on any failure. Silent.
std::vector<PeerEntry> getPeers();

/// One heartbeat. Prints nothing; returns whether the coordinator took it (a
/// reply that is not `success: false`), with `error` saying why not.
bool sendHeartbeat(std::string* error = nullptr);

}  // namespace vexo
