#pragma once
// Echoes to the peers the path watch doubts (pathwatch.h: PathProbe), and
// their answers. An echo to a peer's overlay address takes the peer's /32, so
// it goes over the direct path that is in doubt, and only there.
//
// The socket is a ping socket (AF_INET, SOCK_DGRAM, IPPROTO_ICMP) where
// net.ipv4.ping_group_range admits the process's group: no privilege, and the
// kernel sets the echo's id and hands this socket only the replies to its own.
// Debian's default range admits no group, not even root's; there it is a raw
// ICMP socket, which needs CAP_NET_RAW, with an id of its own. Where neither
// opens, nothing is probed and the watch decides by silence alone.
//
// Used by one thread only (the path watch's). Prints nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pathwatch.h"

namespace vexo {

class EchoProber {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit EchoProber(PathTiming timing) : t_(timing) {}
  ~EchoProber();
  EchoProber(const EchoProber&) = delete;
  EchoProber& operator=(const EchoProber&) = delete;

  /// Opens the socket (once); false when it cannot be had.
  bool open();
  /// Starts echoing `p` (the first echo goes out at the next service()). A peer
  /// already being echoed keeps its run.
  void start(const PathProbe& p, time_point now);
  /// Sends the echoes due, reads the replies that came, and returns each peer
  /// whose run ended: answered (true), or not within the wait (false). An echo
  /// that cannot be sent counts as answered: no evidence either way.
  std::vector<std::pair<std::string, bool>> service(time_point now);
  /// When service() is due next; nullopt while no run is under way.
  std::optional<time_point> nextDue() const;
  /// Sleeps until `until` or until a reply may be read, whichever is first.
  void waitUntil(time_point until) const;

 private:
  struct Run {
    std::string key, ip;
    uint32_t addr = 0;  // network order
    time_point start, next;
    std::vector<uint16_t> seqs;  // echoes sent
    bool answered = false, unsendable = false;
  };
  void send(Run& r);
  void readReplies();

  PathTiming t_;
  int fd_ = -1;
  bool tried_ = false, raw_ = false;
  uint16_t id_ = 0;
  uint16_t seq_ = 0;
  std::vector<Run> runs_;
};

}  // namespace vexo
