#pragma once
// Proofs that this host's own uplink works, for the path watch
// (PathWatch::takeUplinkProof), without the hub's help: a hub need not send
// anything unasked. The proof is a TCP connection begun to the hub's host at
// the coordinator's port: the hub's endpoint is the coordinator's host by
// construction, and the coordinator is what a client must reach anyway. Any
// answer counts, the connection made (closed at once, nothing sent) or
// refused outright: either comes back only over a working uplink. Nothing
// within the wait, or an error of the host's own (no route): down.
//
// Non-blocking throughout; used by the path watch's thread alone. Prints
// nothing.
#include <chrono>
#include <optional>
#include <string>

#include "wg/pathwatch.h"

namespace vexo {

class UplinkProver {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit UplinkProver(std::chrono::milliseconds wait) : wait_(wait) {}
  ~UplinkProver();
  UplinkProver(const UplinkProver&) = delete;
  UplinkProver& operator=(const UplinkProver&) = delete;

  /// Begins a proof to the host of `endpoint` ("a.b.c.d:port" or "[v6]:port",
  /// as `wg` shows one) at `port`, abandoning one under way. False when none
  /// can be begun (not such an endpoint, no socket): no evidence either way.
  bool start(const std::string& endpoint, int port, time_point now);
  /// A proof is under way: until when it waits at most (now, when its verdict
  /// is known already), and its socket (writable once it has an answer);
  /// nullopt and -1 otherwise.
  std::optional<time_point> deadline() const;
  int fd() const { return fd_; }
  /// When the proof under way began.
  time_point began() const { return began_; }
  /// The verdict, once there is one (Up or Down); nullopt while it waits or
  /// when none is under way.
  std::optional<PathWatch::Uplink> service(time_point now);

 private:
  void close();

  std::chrono::milliseconds wait_;
  int fd_ = -1;
  time_point began_{};
  std::optional<PathWatch::Uplink> ready_;  // known when the connect returned
};

}  // namespace vexo
