#pragma once
// The path watch's times. They are settings (tests and the testing build
// shorten them) as much as rules of the path watch, so they sit below both:
// the settings carry them, the path watch and its echoes follow them.
#include <chrono>
#include <cstddef>

namespace vexo {

/// The rules' times. The defaults suit the 5-second keep-alive every peer has.
struct PathTiming {
  /// How often check() is called.
  std::chrono::milliseconds check{5000};
  /// The persistent keep-alive of every peer, the hub's included.
  std::chrono::milliseconds keepalive{5000};
  /// A direct peer from which nothing was heard for this long goes to relay.
  /// Three keep-alive periods: one lost keep-alive is no cause.
  std::chrono::milliseconds silence{15000};
  /// A fresh direct try (a peer new on the interface) that has heard nothing
  /// this long after the first check that saw it goes to relay: a handshake
  /// with a peer that has us takes a round trip, and the far end of a path
  /// that never worked must not wait longer than its own silence limit.
  std::chrono::milliseconds firstContact{5000};
  /// Least time off the interface before the probe. Longer than a silence
  /// limit plus a check, so the far end has followed before the probe starts.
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
  /// While a peer is in use, the peers are read this often between checks ...
  std::chrono::milliseconds look{1000};
  /// ... with this many peers at most: with more, proportionally less often,
  /// so the readings between checks never cost more than reading this many
  /// every `look` (at 1000 peers, every 3.9 s; never less often than checks).
  size_t lookPeers = 256;
  /// A peer in use from which nothing was heard this long is in doubt: a
  /// whole reading, at least as long as the gaps of traffic once a second.
  std::chrono::milliseconds quiet{1000};
  /// A peer in doubt is sent an echo this often, ...
  std::chrono::milliseconds echoEvery{300};
  /// ... and its path has failed when none is answered this long after the
  /// first. Many round trips even on a long path, and short enough that a pair
  /// in use is carried through the hub within a few seconds of a cut.
  std::chrono::milliseconds echoWait{1500};
  /// While relayed traffic flows (data through the hub), a probe is read every
  /// `look` (with `lookPeers` as above) for this long after it was first
  /// added, whether or not echoes can be sent. Both ends see the same
  /// handshake, so both ends of a pair in use return within a reading of each
  /// other instead of up to a check apart, while neither could reach the
  /// other. Bounded, so that a pair whose direct path never works (behind a
  /// NAT) is not read every second for hours.
  std::chrono::milliseconds returnWatch{300000};
  /// A proof of this host's own uplink (wg/pathwatch.h: takeUplinkProof) is
  /// begun at most this often, ...
  std::chrono::milliseconds proofEvery{1000};
  /// ... and it is down when nothing answered this long after it began.
  std::chrono::milliseconds proofWait{1000};
  /// Until one proof has been answered, one is made this often while a pair
  /// is in use: without, an unanswered one proves nothing.
  std::chrono::milliseconds proofLearn{300000};
  /// Unanswered proofs hold every switch for this long at most: a host that
  /// stops answering them while this one's uplink works (a firewall put up)
  /// must not keep a pair on a dead path for good. The silence rules then
  /// decide, and proofs are made only for a peer whose echoes went unanswered.
  std::chrono::milliseconds proofHold{120000};
};

}  // namespace vexo
