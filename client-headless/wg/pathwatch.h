#pragma once
// Direct or relay. A coordinator peer owns its /32 and is reached straight over
// its endpoint; when that path does not work, its traffic goes through the hub
// peer's 0.0.0.0/0 instead.
//
// The two ends of a pair must agree. WireGuard drops a decrypted packet whose
// inner source is not in the allowed IPs of the peer it came from, so if one
// end sends straight and the other through the hub, neither direction gets
// through. Every rule here is chosen for what the far end will do:
//
//   direct ──silent──▶ removed ──hold──▶ probing ──new handshake──▶ direct
//
// - Relay is the peer taken off the interface. This end then goes silent to the
//   far end, which hears nothing and follows within one silence limit.
// - After a hold the peer is added back with its endpoint and keep-alive but no
//   allowed IPs: a probe. WireGuard keeps offering a handshake on the direct
//   path, while the traffic still goes through the hub.
// - A handshake completes only when both ends have each other as peers, and
//   both see it. A probe goes back to direct on a handshake completed since it
//   was added, so both ends of a pair return within one check of each other.
// - "Heard" means something came in that handshake initiations alone cannot
//   explain: with a path that works in one direction only, one end still gets
//   the other's initiations (148 bytes each) but no session ever forms.
// - A probe whose handshakes collide is added anew. Once an exchange lost one
//   way (after a cut one way) has put both ends' WireGuard timers in step,
//   both start a handshake at the same moment at every keep-alive, each
//   answers the other's (which replaces its own), and neither completes, for
//   as long as nothing puts them out of step: minutes, on a path that works
//   again. (Each end drops the answer to its own initiation uncounted, so
//   all it sees is the far end's initiations coming in and its own answers
//   going out.) A probe that answered initiations since the last check and
//   has completed no handshake since it was added is taken off and added back
//   in one command, which starts a handshake at once, at a moment of this
//   end's own. A path cut the other way looks the same from this end, and
//   there the new probe changes nothing: each time it is added anew, the next
//   time waits twice as long, from two checks up to twelve (a minute).
// - Handshake times are wall-clock seconds; they are only compared for change,
//   never with the clock, so a clock stepped either way decides nothing.
// - When the hub falls silent as well, the trouble is this host's own uplink:
//   relay would not help, so nothing is switched until the hub is heard again.
//   Only a hub that keeps its peers alive can tell: one is taken to, once it
//   was heard in three windows of a keep-alive period and a check in a row in
//   which this end sent it nothing but keep-alives; a hub that then stays quiet
//   for such a window while peers are heard is taken not to, until it shows
//   otherwise again. Where a pair in use needs to know at once, a proof of the
//   uplink's own tells (below).
// - A pair in use cannot wait for a silence limit: a path that dies under a
//   live session is seen within a second or two. While some peer carries data
//   (more than keep-alives, either way, within the last two checks) the peers
//   are read every second. A peer in use from which nothing was heard for a
//   whole reading is in doubt, and is sent echoes
//   in-band (its /32 takes them over the direct path). An answer clears the
//   doubt; none within the wait means the path has failed, and the peer goes
//   to relay at once, once anything was heard since the peer fell silent (else
//   the silence may be this host's own uplink), or once this host's uplink is
//   proven to work (below). Counters alone cannot clear it:
//   over a path cut one way, the far end's packets still arrive. Both ends of a
//   pair in use stop hearing each other at the same time, so both decide so
//   within a second or two of each other; an idle far end follows by its
//   silence limit as before. A pair whose traffic flows both ways hears
//   something in every reading, and is never sent an echo while it does.
// - Over a path cut one way, one end still hears the other's data (its own
//   replies are lost), and could not tell by itself. The other end's echoes
//   reach it, though: each says which of its run it is, and one that is not
//   the first (the first went unanswered) puts this end in doubt at once
//   (told()). Its own echoes are lost in turn, and both ends decide within a
//   fraction of a second of each other. On a path that works, the first
//   echo of a run is answered and no second is sent, so a one-way stream
//   costs no more echoes than without.
// - A hub need not send anything unasked, and over a path cut both ways
//   nothing else comes in either: this end then proves its own uplink by a
//   way that needs no help from the hub (the caller's: a connection to the
//   hub's host, see wg/uplinkproof.h). An answer, begun after the peer fell
//   silent, sends the peer to relay as something heard would; none within a
//   second means the uplink is down: nothing switches, not even by the
//   silence rule, for as long as the peer stays in use, nothing comes in and
//   each proof (one a second) goes unanswered, two minutes at most. A proof that has never been
//   answered on this host says nothing by its silence (the hub's host may
//   refuse it, or be reached through a proxy only), so one is also made when
//   a pair first comes into use, and again every five minutes of use until
//   one is. No proof is made otherwise: not while traffic flows both ways, not
//   for idle pairs, not while a hub that keeps alive is heard.
//
// This unit only decides. It is fed the rows of `wg show IFACE dump` and the
// time, says what to change, and is told how each change went; running `wg` and
// printing is the caller's (peers.cpp). Not thread-safe by itself.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "conf/pathtiming.h"

namespace vexo {

/// One peer line of `wg show IFACE dump`; the texts point into the dump.
struct DumpRow {
  std::string_view key, endpoint, allowedIPs;
  int64_t latestHandshake = 0;  ///< seconds since the epoch; 0: never
  uint64_t rx = 0, tx = 0;      ///< bytes received from / sent to the peer
  uint16_t keepalive = 0;       ///< persistent keep-alive in seconds; 0: off
};

/// The interface line of a dump: its public key (pointing into the dump) and
/// listen port.
struct DumpInterface {
  std::string_view publicKey;
  int listenPort = 0;
};

/// The peer lines of a dump, in order, or nullopt when `text` is not a dump
/// (empty, a line with the wrong number of fields, a key or number that is not
/// one). The first line, the interface's, is checked for shape and dropped;
/// its first field (the private key) may be empty, as readDump leaves it.
/// `iface`, when given, gets what the interface line says.
std::optional<std::vector<DumpRow>> parseDump(std::string_view text, DumpInterface* iface = nullptr);

enum class PathMode { Direct, Relay };

/// "direct" or "relay".
const char* pathModeName(PathMode m);

/// A change the watch wants made to one peer on the interface.
struct PathSwitch {
  enum Kind {
    ToRelay,   ///< take the peer off the interface
    Probe,     ///< add it back with endpoint and keep-alive, no allowed IPs
    ToDirect,  ///< give it its /32 again
    Reprobe,   ///< a probe whose handshakes collide: take it off and add it back at once
  };
  Kind kind = ToRelay;
  std::string key, ip, endpoint;  ///< endpoint "" when it has none
  /// ToDirect: the prefixes the peer carries beside its /32 (the caller's).
  std::vector<std::string> routes = {};
  bool operator==(const PathSwitch&) const = default;
};

/// The words of `wg set IFACE` that make one switch, from "peer" on; several
/// switches go into one command one after the other.
std::vector<std::string> pathSwitchArgs(const PathSwitch& s);

/// What is known of one coordinator peer, as the last dump showed it.
struct PeerPath {
  std::string ip, key, endpoint;  ///< endpoint "" when none was set
  PathMode mode = PathMode::Direct;
  int64_t latestHandshake = 0;  ///< seconds since the epoch; 0: never (or not read yet)
  uint64_t rxBytes = 0, txBytes = 0;
  uint64_t switches = 0;  ///< switches made to relay or back to direct
  /// With local endpoints: the candidate it is tried over or reached at ("":
  /// none, it uses `endpoint`).
  std::string via = {};
  bool operator==(const PeerPath&) const = default;
};

/// Each echo of a probe, as WireGuard carries it (an IP packet of 1136 bytes,
/// padded to 16, plus 32): a size little else has, 16 times a prime, so that
/// no steady stream of one smaller size adds up to it within a reading.
constexpr uint64_t kEchoWireBytes = 1168;

/// A peer whose path is in doubt: send it echoes (see PathTiming) and report
/// how that went with PathWatch::probed().
struct PathProbe {
  std::string key, ip;
  bool operator==(const PathProbe&) const = default;
};

class PathWatch {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  explicit PathWatch(PathTiming timing = {}) : t_(timing) {}

  /// The hub peer's key: its traffic tells this host's own uplink failing from
  /// a peer's path failing.
  void setHub(const std::string& key) { hubKey_ = key; }

  /// A peer just installed or changed on the interface with its /32. A peer
  /// that was not on the interface (new, or off it for relay) starts a fresh
  /// direct try; one that was there keeps its session and what was read of it.
  /// Only a `watched` peer is ever switched; the others are only shown.
  void install(const std::string& key, const std::string& ip, const std::string& endpoint, bool watched,
               time_point now);
  /// The peer is gone from the interface.
  void remove(const std::string& key);

  /// Local endpoints: a peer new on the interface that lists candidates (the
  /// order of wg/endpoints, the listed endpoint last if it has one), just
  /// added as a probe (no allowed IPs: the hub carries its traffic) over the
  /// first. Only a handshake completed since proves a candidate: the peer
  /// then goes direct as any probe does, and the far end, which sees the same
  /// handshake, follows. A candidate with none by the next check after its
  /// probe is left for the next (Reprobe over it, which starts a handshake at
  /// once); after the last the peer probes on as any other. A probe after a
  /// hold starts over at the first. At most kCandidateTriesPerHour
  /// candidates but the listed endpoint are tried per peer an hour; past
  /// that, the listed endpoint alone. `listed` is what paths() shows.
  void installCandidates(const std::string& key, const std::string& ip, const std::string& listed,
                         std::vector<std::string> candidates, time_point now);
  static constexpr size_t kCandidateTriesPerHour = 20;
  /// The endpoint a peer with candidates is tried over or reached at now;
  /// "" for a peer without (it uses its listed one).
  std::string candidateEndpoint(const std::string& key) const;
  /// True while no watched peer exists: then nothing needs reading.
  bool idle() const { return watched_ == 0; }

  /// The caller can send echoes: peers in use whose path falls in doubt are
  /// then handed out by takeProbes(), and the peers are read more often while
  /// one is in use (nextLook). Without, the watch decides by silence alone.
  void enableProbes() { probes_ = true; }
  /// When the peers should be read next between the checks: one look period
  /// after the last reading while a peer is in use or the echoes' verdict on
  /// one is pending (only with enableProbes()), and while a probe waits for its
  /// handshake with relayed traffic flowing, within `returnWatch` of its first
  /// addition; nullopt otherwise (nothing to read before the next check).
  std::optional<time_point> nextLook() const;
  /// The peers that fell in doubt at the checks since the last call: echo each.
  std::vector<PathProbe> takeProbes() { return std::exchange(dueProbes_, {}); }
  /// The far end doubts the direct path of the peer whose address is `ip`: an
  /// echo of its own came in over that path, and not the first of its run, so
  /// the first went unanswered. A direct peer in use then falls in doubt at
  /// once (takeProbes()), with no reading to wait for: over a path cut the
  /// other way this end still hears the far end, and could not tell by
  /// itself. WireGuard's allowed IPs vouch for the source while the peer is
  /// direct; a peer in any other state, idle or already in doubt, is left as
  /// it is.
  void told(std::string_view ip, time_point now);
  /// The caller can prove this host's own uplink without the hub's help: a
  /// peer in use whose echoes went unanswered while nothing came in then gets
  /// a verdict from the proof (see the rules above) instead of waiting for
  /// something to be heard. Only with enableProbes().
  void enableUplinkProof() { uplinkProofs_ = true; }
  /// When a proof is wanted, the hub's endpoint as the last reading showed it
  /// (the proof goes to its host), and the proof counts as begun at `now`;
  /// nullopt when none is due (one at a time, one per `proofEvery` at most).
  std::optional<std::string> takeUplinkProof(time_point now);
  /// When takeUplinkProof() gives one next, at the earliest; nullopt while
  /// none is wanted.
  std::optional<time_point> nextUplinkProof() const;
  enum class Uplink : uint8_t {
    Up,        ///< the hub's host answered within `proofWait`
    Down,      ///< nothing answered within `proofWait`
    Unproven,  ///< the proof could not be made: no evidence either way
  };
  /// How the proof begun at `began` went. Up: a peer whose echoes went
  /// unanswered goes to relay at the next check(), which the caller should
  /// make at once.
  void uplinkProved(Uplink verdict, time_point began, time_point now);
  /// How the echoes to a peer went: `answered` clears its doubt; unanswered
  /// (none within the wait), it goes to relay at the next check(), which the
  /// caller should make at once. A probe that could not be sent at all is
  /// reported as answered: no evidence, so nothing is switched.
  void probed(const std::string& key, bool answered, time_point now);

  /// Takes the rows of one dump read at `now` and returns the switches due, in
  /// key order. Rows of keys it does not know are passed over.
  std::vector<PathSwitch> check(const std::vector<DumpRow>& rows, time_point now);
  /// How a switch that check() returned went. A failed one changes nothing, so
  /// the next check asks for it again.
  void switched(const PathSwitch& s, bool ok, time_point now);

  /// Every known peer, in key order.
  std::vector<PeerPath> paths() const;

  /// How a peer should be on the interface now, as the switches made it.
  struct OnInterface {
    enum As { WithAddress, Probe, Off } as = WithAddress;
    std::string key, ip, endpoint;
  };
  /// Every known peer, in key order.
  std::vector<OnInterface> onInterface() const;
  /// The peer was put on the interface anew (after it was lost, or with the
  /// whole interface) as onInterface() says: WireGuard counts from nothing,
  /// and a direct peer gets a fresh chance to be heard.
  void readded(const std::string& key, time_point now);
  /// Changes whenever paths() would give something else: readers that keep a
  /// copy take a new one only then.
  uint64_t version() const { return version_; }

 private:
  enum class State : uint8_t {
    Trying,   // on the interface with its /32, nothing heard yet
    Direct,   // on the interface with its /32, heard
    Removed,  // off the interface, for a hold
    Probing,  // on the interface without allowed IPs, waiting for a handshake
  };

  // A text of up to N bytes kept in place, longer ones on the heap. A peer's
  // key (44 characters), address and IPv4 endpoint always fit: at thousands of
  // peers the watch's state is most of what the client keeps, and a string
  // per text would put each of them in a heap block of its own.
  template <size_t N>
  class Text {
   public:
    Text() = default;
    explicit Text(std::string_view s) { assign(s); }
    Text(const Text& o) { assign(o.view()); }
    Text& operator=(const Text& o) {
      if (this != &o) assign(o.view());
      return *this;
    }
    ~Text() { release(); }
    void assign(std::string_view s) {
      release();
      size_ = static_cast<uint32_t>(s.size());
      char* to = bytes_;
      if (s.size() > N) {
        to = new char[s.size()];
        std::memcpy(bytes_, &to, sizeof to);
      }
      if (!s.empty()) std::memcpy(to, s.data(), s.size());
    }
    std::string_view view() const { return {data(), size_}; }
    std::string str() const { return std::string(view()); }

   private:
    static_assert(N >= sizeof(char*));
    const char* data() const {
      if (size_ <= N) return bytes_;
      char* p;
      std::memcpy(&p, bytes_, sizeof p);
      return p;
    }
    void release() {
      if (size_ > N) delete[] data();
      size_ = 0;
    }
    char bytes_[N];  // the text, or (when longer) where it lies
    uint32_t size_ = 0;
  };
  using Key = Text<44>;
  struct KeyOrder {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const { return a.view() < b.view(); }
    bool operator()(const Key& a, std::string_view b) const { return a.view() < b; }
    bool operator()(std::string_view a, const Key& b) const { return a < b.view(); }
  };

  // A time that may be unset, in the space of one: the steady clock never
  // reads its least value.
  class MaybeTime {
   public:
    MaybeTime() = default;
    MaybeTime& operator=(time_point t) {
      t_ = t;
      return *this;
    }
    explicit operator bool() const { return t_ != time_point::min(); }
    time_point operator*() const { return t_; }
    void reset() { t_ = time_point::min(); }
    time_point value_or(time_point other) const { return *this ? t_ : other; }

   private:
    time_point t_ = time_point::min();
  };

  // Whether a peer (or the hub) carries data: the counters at the start of
  // the current usage window, and the last reading that saw data either way.
  struct Use {
    MaybeTime from, at;
    uint64_t rx = 0, tx = 0;
  };

  // What paths() shows of a peer, but its key (the table's).
  struct Shown {
    Text<15> ip;
    Text<23> endpoint;  // "" when none was set
    PathMode mode = PathMode::Direct;
    int64_t latestHandshake = 0;
    uint64_t rxBytes = 0, txBytes = 0;
    uint64_t switches = 0;
  };
  struct Peer {
    Shown shown;
    bool watched = false;
    State state = State::Trying;
    enum class Doubt : uint8_t { None, Probing, Failed } doubt = Doubt::None;
    // During a check: what its row of the dump showed.
    bool heard = false, handshake = false, talked = false, answered = false;
    // Counters as the last dump showed them; nullopt when not known (a peer
    // changed on the interface before anything was read of it).
    std::optional<uint64_t> lastRx;
    std::optional<int64_t> lastHandshake;
    // In use: the counters at the start of the current usage window, and the
    // last reading that saw data either way.
    Use use;
    MaybeTime talkedAt;  // Direct: the last reading that heard more than echoes
    MaybeTime silentAt;  // the first reading after it that did not
    time_point failedAt, quietFrom;  // when the echoes went unanswered; silentAt then
    MaybeTime heardAt;  // Trying: when the try began; Direct: last heard
    time_point switchedAt;
    MaybeTime handshakeAt;              // Probing: the reading that saw a new handshake
    time_point probeAt;                 // Probing: when it was (re)added ...
    uint64_t reprobeAfter = 2;          // ... and how many check periods later it may be added anew
    MaybeTime probeFrom;                // Probing: when it was first added after its hold
    std::optional<uint64_t> lastTx;     // tx as the last dump showed it, like lastRx
    std::chrono::milliseconds hold{0};  // least time off the interface this time
    MaybeTime returnedAt;
    // During a check: its row of the dump, if any.
    const DumpRow* row = nullptr;
  };

  void readHub(const DumpRow& row, bool peersHeard, time_point now);
  void readUse(Use& u, const DumpRow& row, time_point now);
  // A probe to read every `look`: see PathTiming::returnWatch.
  bool watchesReturn(const Peer& p, time_point now) const;
  // Back from a probe so lately that the far end may not have followed yet.
  bool justBack(const Peer& p, time_point now) const;
  // A direct peer's doubt at a reading; true when it must go to relay now.
  bool doubted(const Key& key, Peer& p, bool heard, bool uplinkDown, time_point now);
  bool inUse(const Use& u, time_point now) const { return u.at && now - *u.at < 2 * t_.check; }
  bool inUse(const Peer& p, time_point now) const { return inUse(p.use, now); }

  // Local endpoints (installCandidates): only the peers that have them.
  struct Trial {
    std::vector<std::string> candidates;
    size_t at = 0;                      // the one probed now
    std::vector<time_point> tries;      // candidates tried within the last hour, the listed one not counted
    std::string listed;
  };
  // The candidate a probe of `key` is to go over next, nullopt to stay; from
  // the first when `fresh` (a probe after a hold). Counts the try.
  std::optional<std::string> nextCandidate(const Key& key, bool fresh, time_point now);

  PathTiming t_;
  std::map<Key, Peer, KeyOrder> peers_;
  std::map<Key, Trial, KeyOrder> trials_;
  size_t watched_ = 0;
  uint64_t version_ = 0;
  bool probes_ = false;
  std::optional<time_point> lastRead_;
  bool anyInUse_ = false;  // at the last reading: a peer in use, or a probe's verdict pending
  bool returning_ = false;  // at the last reading: a probe waits for a handshake, the hub in use
  std::vector<PathProbe> dueProbes_;

  std::string hubKey_;
  std::optional<uint64_t> hubRx_;
  Use hubUse_;  // relayed traffic: data through the hub
  std::optional<time_point> hubHeardAt_;
  std::optional<time_point> heardAnyAt_;  // the last reading that heard the hub or any peer
  // The window being watched: since when, this end's tx to the hub then, and
  // whether the hub and any peer were heard in it.
  std::optional<time_point> windowStart_;
  uint64_t windowTx_ = 0;
  bool windowHub_ = false, windowPeers_ = false;
  int hubIdleHeard_ = 0;  // windows in a row in which it was heard unprompted
  bool hubKeepsAlive_ = false;
  bool hubSilent_ = false;  // at the last reading: a hub that keeps alive was not heard

  // Proofs of this host's own uplink.
  bool uplinkProofs_ = false;
  std::string hubEndpoint_;   // where the last reading had the hub; "" for none
  bool proofWanted_ = false;  // at the last reading
  bool proofPending_ = false;
  bool proofAnswered_ = false;  // one was ever answered: only then does silence say anything
  MaybeTime proofAt_;           // when the last one began
  MaybeTime provedUpAt_;        // when the last answered one began
  MaybeTime provedDownAt_;      // when the last unanswered one was given up, while that holds
  MaybeTime downSince_;         // the first of those unanswered in a row
  bool proofDown_ = false;      // at the last reading: they hold the switches

  bool past(time_point since, std::chrono::milliseconds limit, time_point now) const {
    return now - since + t_.lateness >= limit;
  }
};

}  // namespace vexo
