#pragma once
// Echoes to the peers the path watch doubts (pathwatch.h: PathProbe), and
// their answers. An echo to a peer's overlay address takes the peer's /32, so
// it goes over the direct path that is in doubt, and only there.
//
// Each echo carries a mark of ours in its payload and which echo of its run
// it is. The far end sees them come in: one that is not the first of its run
// says that the far end doubts the path (its first went unanswered), and the
// caller tells the path watch (PathWatch::told). Over a path cut one way that
// is how the end that still hears the other learns of the cut.
//
// The socket is a raw ICMP socket where it opens (CAP_NET_RAW, which the unit
// grants), bound to the overlay interface: only it also gets the far ends'
// echoes, and being bound, only those that came in over the interface, where
// WireGuard's allowed IPs vouch for their source. A filter in the kernel
// passes it only echoes and replies that carry the mark, so other traffic
// never wakes it. Where no raw socket opens, it is a ping socket (AF_INET,
// SOCK_DGRAM, IPPROTO_ICMP) if net.ipv4.ping_group_range admits the process's
// group: its echoes still tell the far end, but it gets only the replies to
// its own, so this end is never told. Where neither opens, nothing is probed
// and the watch decides by silence alone.
//
// Used by one thread only (the path watch's). Prints nothing.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/echomark.h"
#include "wg/pathwatch.h"

namespace vexo {

class EchoProber {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit EchoProber(PathTiming timing) : t_(timing) {}
  ~EchoProber();
  EchoProber(const EchoProber&) = delete;
  EchoProber& operator=(const EchoProber&) = delete;

  /// Opens the socket (once), a raw one bound to the interface `iface` if it
  /// can; false when no socket can be had.
  bool open(const std::string& iface);
  /// True when the far ends' echoes are seen to come in (service().told).
  bool hears() const { return hears_; }
  /// True when the socket is a raw one.
  bool raw() const { return raw_; }
  /// Starts echoing `p` (the first echo goes out at the next service()). A peer
  /// already being echoed keeps its run.
  void start(const PathProbe& p, time_point now);
  struct Serviced {
    /// Each peer whose run ended: answered (true), or not within the wait
    /// (false). An echo that cannot be sent counts as answered: no evidence
    /// either way.
    std::vector<std::pair<std::string, bool>> done;
    /// The source address of each far end's echo that came in, not the first
    /// of its run, in the order they came.
    std::vector<std::string> told;
  };
  /// Sends the echoes due and reads what came in.
  Serviced service(time_point now);
  /// When service() is due next; nullopt while no run is under way.
  std::optional<time_point> nextDue() const;
  /// Sleeps until `until` or until something may be read, whichever is first;
  /// or, when `alsoWritable` is a socket, until it is writable.
  void waitUntil(time_point until, int alsoWritable = -1) const;

  /// The first bytes of each echo's payload: the mark, then which echo of its
  /// run it is (1 for the first).
  static constexpr const auto& kMark = kEchoMark;

 private:
  struct Run {
    std::string key, ip;
    uint32_t addr = 0;  // network order
    time_point start, next;
    std::vector<uint16_t> seqs;  // echoes sent
    bool answered = false, unsendable = false;
  };
  void send(Run& r);
  void read(std::vector<std::string>& told);

  PathTiming t_;
  int fd_ = -1;
  bool tried_ = false, raw_ = false, hears_ = false;
  uint16_t id_ = 0;
  uint16_t seq_ = 0;
  std::vector<Run> runs_;
};

}  // namespace vexo
