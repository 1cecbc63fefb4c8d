#pragma once
// Reading what a WireGuard interface says of its peers, for the path watch,
// without a process per look where that can be helped.
//
// A userspace interface (wireguard-go) answers on its control socket,
// /var/run/wireguard/IFACE.sock, in the text protocol that `wg` itself speaks:
// "get=1\n\n" asks, and the reply is "key=value" lines (keys in hex), the
// interface's first, then one group per peer opened by "public_key=", ended by
// "errno=0" and a blank line. Reading it here spares the `wg` process that
// would only print the same in another form. A kernel interface has no such
// socket and is read with `wg show IFACE dump` as before.
//
// The reply's first line carries the interface's private key: it is checked
// for shape and dropped where it lies, never copied, and every buffer the
// reply passed through is wiped before it is freed.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wg/pathwatch.h"

namespace vexo {

/// The peers of one reading, as the rows of `wg show IFACE dump` give them:
/// key in base64, endpoint "(none)" when unset, allowed IPs joined by commas
/// or "(none)". The rows' texts point into `text`.
struct WgState {
  std::string text;
  std::vector<DumpRow> rows;
  /// The interface's own: its listen port (-1 when not given), from a dump its
  /// public key (pointing into `text`), and from the socket whether its
  /// private key is the one the reader was told to expect (nullopt: not told).
  int listenPort = -1;
  std::string_view publicKey;
  std::optional<bool> privateKeyIsExpected;
};

/// Parses one control-socket reply, fed in pieces of any size as they come.
/// Strict: a line that is not key=value, a key or number out of shape or
/// range, a known key twice for one peer, a reply past `maxBytes`, a non-zero
/// errno or none at all is a failure that says what was wrong. Keys it does
/// not know are passed over, as the protocol may grow.
class WgReplyParser {
 public:
  enum class Result { More, Done, Failed };

  /// `expectRows`: how many peers the reply is likely to hold (the last
  /// reading's), so that the rows are laid out once.
  explicit WgReplyParser(size_t maxBytes, size_t expectRows = 0);
  ~WgReplyParser();
  WgReplyParser(const WgReplyParser&) = delete;
  WgReplyParser& operator=(const WgReplyParser&) = delete;

  /// The private key the reply should carry (32 bytes, kept by the caller
  /// until the parser is done): the reading then says whether it does.
  void expectPrivateKey(const unsigned char* key) { expectKey_ = key; }
  /// Takes the next bytes of the reply. After Done or Failed, takes nothing more.
  Result feed(std::string_view bytes);
  /// What was wrong, after Failed.
  const std::string& error() const { return error_; }
  /// The rows, after Done (moved out).
  WgState take();

 private:
  Result line(std::string_view l);
  Result fail(std::string why);
  void finishPeer();
  void appendRowText(std::string_view t);

  size_t maxBytes_, seen_ = 0;
  const unsigned char* expectKey_ = nullptr;
  std::string partial_;  // an unfinished line; wiped before it is freed
  Result state_ = Result::More;
  bool errnoSeen_ = false, inPeer_ = false;
  unsigned ifaceSeen_ = 0, peerSeen_ = 0;  // known keys met so far, one bit each
  std::string error_;
  // The peer being read. Its endpoint and allowed IPs are kept apart until it
  // ends, since its lines may come in any order.
  char key_[44] = {};  // in base64
  DumpRow cur_;
  std::string endpoint_, ips_;
  WgState out_;
};

/// The whole of one reply at once, for tests and the fuzzer.
bool parseWgReply(std::string_view reply, WgState& out, std::string& error, size_t maxBytes);

/// Asks the control socket at `path` for the interface's state, within
/// `timeout` in all. `absent` is set when no program listens there (no such
/// socket, or one left behind by a program that has ended); `error` says why
/// whenever it returns false. `expectKey`: see expectPrivateKey.
bool readWgSocket(const std::string& path, std::chrono::milliseconds timeout, size_t maxBytes, WgState& out,
                  std::string& error, bool& absent, const unsigned char* expectKey = nullptr);

/// The peers of interface `iface`, from its control socket when a program
/// answers there (settings().wgSocketDir), else from `wg show IFACE dump`
/// (unless `socketOnly`: then `absent` says when there was no socket).
/// False, with `error` set, when neither gives a reading.
bool readInterfacePeers(const std::string& iface, WgState& out, std::string& error,
                        const unsigned char* expectKey = nullptr, bool socketOnly = false, bool* absent = nullptr);

}  // namespace vexo
