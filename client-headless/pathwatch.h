#pragma once
// Direct or relay. A coordinator peer with an endpoint owns its /32 and is
// reached straight over its endpoint; when that path does not work, its allowed
// IPs are cleared, so its traffic falls to the hub peer's 0.0.0.0/0 and the hub
// carries it. The endpoint and keep-alive stay, so WireGuard keeps trying
// handshakes on the direct path, and one that completes gives the /32 back.
//
// This unit only decides. It is fed the rows of `wg show IFACE dump` and the
// time, says which peers to switch, and is told how each switch went; running
// `wg` and printing is the caller's (peers.cpp). Not thread-safe by itself.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexo {

/// One peer line of `wg show IFACE dump`; the texts point into the dump.
struct DumpRow {
  std::string_view key, endpoint, allowedIPs;
  int64_t latestHandshake = 0;  ///< seconds since the epoch; 0: never
  uint64_t rx = 0, tx = 0;      ///< bytes received from / sent to the peer
};

/// The peer lines of a dump, in order, or nullopt when `text` is not a dump
/// (empty, a line with the wrong number of fields, a key or number that is not
/// one). The first line, the interface's, holds the private key: it is checked
/// for shape and dropped, never kept.
std::optional<std::vector<DumpRow>> parseDump(std::string_view text);

enum class PathMode { Direct, Relay };

/// "direct" or "relay".
const char* pathModeName(PathMode m);

/// A switch the watch wants made: `to` Relay clears the peer's allowed IPs,
/// `to` Direct gives it `ip`/32 again.
struct PathSwitch {
  std::string key, ip;
  PathMode to = PathMode::Relay;
  bool operator==(const PathSwitch&) const = default;
};

/// What is known of one coordinator peer, as the last dump showed it.
struct PeerPath {
  std::string ip, key, endpoint;  ///< endpoint "" when none was set
  PathMode mode = PathMode::Direct;
  int64_t latestHandshake = 0;  ///< seconds since the epoch; 0: never (or not read yet)
  uint64_t rxBytes = 0, txBytes = 0;
  /// Switches made between direct and relay, either way, while the key has
  /// been installed (a reinstall with a changed entry keeps the count).
  uint64_t switches = 0;
  bool operator==(const PeerPath&) const = default;
};

/// The rules' times. The defaults suit the 5-second keep-alive every peer has.
struct PathTiming {
  /// A direct peer from which nothing arrived for this long goes to relay; a
  /// new one counts from its installation, so no handshake soon after it also
  /// sends it there. Three keep-alive periods: one lost keep-alive is no cause.
  std::chrono::milliseconds silence{15000};
  /// Least time on relay before a handshake may bring a peer back. With the
  /// silence before it, a peer goes to relay and back at most once a minute.
  std::chrono::milliseconds relayHold{45000};
  /// A peer that fails again within `stable` of coming back is on a lossy
  /// path: its next hold is twice the last one, up to `maxRelayHold`.
  std::chrono::milliseconds stable{120000};
  std::chrono::milliseconds maxRelayHold{480000};
  /// Checks come on a fixed schedule, but each reads the clock a little late,
  /// by a different amount each time; a time due within this much of a check
  /// counts as due at it. Without it a limit that is a whole number of check
  /// periods would, about every other time, wait one period more.
  std::chrono::milliseconds lateness{1000};
};

class PathWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit PathWatch(PathTiming timing = {}) : t_(timing) {}

  /// A peer just installed or changed on the interface with its /32: a fresh
  /// direct try. Only a `watched` peer (one with an endpoint) is ever switched;
  /// the others are only shown. What was read of the key before is kept.
  void install(const std::string& key, const std::string& ip, const std::string& endpoint, bool watched,
               time_point now);
  /// The peer is gone from the interface.
  void remove(const std::string& key);
  /// True while no watched peer exists: then nothing needs reading.
  bool idle() const { return watched_ == 0; }

  /// Takes the rows of one dump read at `now` and returns the switches due, in
  /// key order. Rows of keys it does not know are passed over.
  std::vector<PathSwitch> check(const std::vector<DumpRow>& rows, time_point now);
  /// How a switch that check() returned went. A failed one changes nothing, so
  /// the next check asks for it again.
  void switched(const PathSwitch& s, bool ok, time_point now);

  /// Every known peer, in key order.
  std::vector<PeerPath> paths() const;

 private:
  struct Peer {
    PeerPath shown;
    bool watched = false;
    std::optional<uint64_t> lastRx;     // unknown until the first row after a fresh try
    time_point heardAt;                 // when rx last grew, or the fresh try began
    time_point switchedAt;              // the last switch, either way
    int64_t handshakeAtSwitch = 0;      // latest handshake when it went to relay
    std::chrono::milliseconds hold{0};  // least time on relay this time
    std::optional<time_point> returnedAt;
  };

  PathTiming t_;
  std::map<std::string, Peer, std::less<>> peers_;
  size_t watched_ = 0;

  bool past(time_point since, std::chrono::milliseconds limit, time_point now) const {
    return now - since + t_.lateness >= limit;
  }
};

}  // namespace vexo
