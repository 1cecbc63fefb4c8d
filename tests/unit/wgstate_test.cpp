// Reading an interface's peers from its control socket: the reply parser on
// good and hostile replies, the socket reader against a small fake server that
// misbehaves on purpose, the choice between socket and `wg`, and the path
// watch, which switches nothing on a reading it could not take.
#include "wg/wgstate.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "conf/settings.h"
#include "coord/coordinator.h"
#include "unit_support.h"
#include "wg/peers.h"

namespace vexo {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleCapture;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kPrivHex = "6832d8d366eb586cdb6b2070ea6c68a6db3897f56b1b54c3e28d24244ce6f179";
constexpr const char* kHexA = "87677b772cc52abc59670c2ae2121beaca4c204c67763fe45f5889fb70b9035c";
constexpr const char* kKeyA = "h2d7dyzFKrxZZwwq4hIb6spMIExndj/kX1iJ+3C5A1w=";
constexpr const char* kHexB = "0ebcd2282d941c51ee1fb91b1cada37c8cbbe7e4467db7da7bb1084100c37a73";
constexpr const char* kKeyB = "DrzSKC2UHFHuH7kbHK2jfIy75+RGfbfae7EIQQDDenM=";
constexpr const char* kZeroHex = "0000000000000000000000000000000000000000000000000000000000000000";

// What wireguard-go answers for an interface with two peers: A with an IPv4
// endpoint and no allowed IPs, B with an IPv6 endpoint, a handshake, counters
// and two allowed IPs.
std::string goodReply(const std::string& bRx = "92", const std::string& bHandshake = "1760000000") {
  return std::string("private_key=") + kPrivHex + "\nlisten_port=51820\n" +
         "public_key=" + kHexA + "\npreshared_key=" + kZeroHex +
         "\nprotocol_version=1\nendpoint=198.51.100.3:51820\nlast_handshake_time_sec=0\n"
         "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n" +
         "public_key=" + kHexB + "\npreshared_key=" + kZeroHex +
         "\nprotocol_version=1\nendpoint=[2001:db8:0:0::7]:40002\nlast_handshake_time_sec=" + bHandshake +
         "\nlast_handshake_time_nsec=5\ntx_bytes=148\nrx_bytes=" + bRx +
         "\npersistent_keepalive_interval=5\nallowed_ip=100.64.1.4/32\nallowed_ip=fd00:0::2/128\nerrno=0\n\n";
}

// The rows as `wg show IFACE dump` gives them: key, endpoint, allowed IPs,
// handshake, rx, tx.
std::vector<std::string> shown(const WgState& s) {
  std::vector<std::string> out;
  for (const DumpRow& r : s.rows) {
    out.push_back(std::string(r.key) + " " + std::string(r.endpoint) + " " + std::string(r.allowedIPs) + " " +
                  std::to_string(r.latestHandshake) + " " + std::to_string(r.rx) + " " + std::to_string(r.tx));
  }
  return out;
}

const std::vector<std::string> kGoodRows = {
    std::string(kKeyA) + " 198.51.100.3:51820 (none) 0 0 0",
    std::string(kKeyB) + " [2001:db8::7]:40002 100.64.1.4/32,fd00::2/128 1760000000 92 148",
};

TEST(WgReply, GivesTheRowsOfTheDumpInWhateverPiecesItComes) {
  const std::string reply = goodReply();
  for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, reply.size()}) {
    WgReplyParser p(1 << 20);
    WgReplyParser::Result r = WgReplyParser::Result::More;
    for (size_t at = 0; at < reply.size() && r == WgReplyParser::Result::More; at += piece) {
      r = p.feed(std::string_view(reply).substr(at, piece));
    }
    ASSERT_EQ(r, WgReplyParser::Result::Done) << "pieces of " << piece << ": " << p.error();
    WgState s = p.take();
    EXPECT_EQ(shown(s), kGoodRows) << "pieces of " << piece;
    // The private key is nowhere in what is kept.
    EXPECT_EQ(s.text.find("6832d8d3"), std::string::npos);
  }
}

TEST(WgReply, NoPeersUnknownKeysAndBytesAfterTheEnd) {
  WgState s;
  std::string error;
  ASSERT_TRUE(parseWgReply("listen_port=0\nerrno=0\n\n", s, error, 1024)) << error;
  EXPECT_TRUE(s.rows.empty());
  // A key the protocol may add later is passed over, in either section.
  const std::string grown = std::string("private_key=") + kPrivHex + "\nfuture_thing=x y\npublic_key=" + kHexA +
                            "\nnew_counter=7\nrx_bytes=32\nerrno=0\n\nget=1\n";
  ASSERT_TRUE(parseWgReply(grown, s, error, 1024)) << error;
  EXPECT_EQ(shown(s), std::vector<std::string>{std::string(kKeyA) + " (none) (none) 0 32 0"});
}

struct Hostile {
  const char* name;
  std::string reply;
  std::string error;  // a part of the failure's text
  size_t limit = 1 << 20;
};

std::string withPeer(const std::string& lines) {
  return std::string("private_key=") + kPrivHex + "\nlisten_port=51820\npublic_key=" + kHexA + "\n" + lines;
}

class WgReplyRejects : public ::testing::TestWithParam<Hostile> {};
TEST_P(WgReplyRejects, Table) {
  WgState s;
  std::string error;
  EXPECT_FALSE(parseWgReply(GetParam().reply, s, error, GetParam().limit));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
  EXPECT_TRUE(s.rows.empty());
  // Whatever went wrong, the private key is not in the message.
  EXPECT_EQ(error.find(kPrivHex), std::string::npos) << error;
}
INSTANTIATE_TEST_SUITE_P(
    WgState, WgReplyRejects,
    ::testing::Values(
        Hostile{"empty", "", "ends before errno"},
        Hostile{"truncated", goodReply().substr(0, 400), "ends before errno"},
        Hostile{"no_blank_after_errno", withPeer("errno=0\n"), "ends before errno"},
        Hostile{"blank_before_errno", withPeer("rx_bytes=1\n\n"), "ended without errno"},
        Hostile{"errno_nonzero", withPeer("errno=19\n\n"), "errno 19"},
        Hostile{"errno_negative", withPeer("errno=-1\n\n"), "errno is not"},
        Hostile{"line_after_errno", withPeer("errno=0\nrx_bytes=1\n\n"), "after errno"},
        Hostile{"no_equals", withPeer("rx_bytes 1\nerrno=0\n\n"), "not key=value"},
        Hostile{"upper_case_key", withPeer("RX_BYTES=1\nerrno=0\n\n"), "not key=value"},
        Hostile{"control_character", withPeer("later_key=a\x01b\nerrno=0\n\n"), "control character"},
        Hostile{"endpoint_carriage_return", withPeer("endpoint=192.0.2.4:5\r\nerrno=0\n\n"), "endpoint is not"},
        Hostile{"key_short", "public_key=" + std::string(kHexA).substr(2) + "\nerrno=0\n\n", "public_key is not"},
        Hostile{"key_not_hex", "public_key=" + std::string(kHexA).substr(1) + "g\nerrno=0\n\n", "public_key is not"},
        Hostile{"key_base64", "public_key=" + std::string(kKeyA) + "\nerrno=0\n\n", "public_key is not"},
        Hostile{"private_key_bad", "private_key=secret\nerrno=0\n\n", "private_key is not"},
        Hostile{"preshared_bad", withPeer("preshared_key=zz\nerrno=0\n\n"), "preshared_key is not"},
        Hostile{"rx_past_64_bits", withPeer("rx_bytes=18446744073709551616\nerrno=0\n\n"), "rx_bytes is not"},
        Hostile{"tx_signed", withPeer("tx_bytes=+5\nerrno=0\n\n"), "tx_bytes is not"},
        Hostile{"handshake_negative", withPeer("last_handshake_time_sec=-1\nerrno=0\n\n"), "last_handshake_time_sec"},
        Hostile{"nsec_a_second", withPeer("last_handshake_time_nsec=1000000000\nerrno=0\n\n"), "nanoseconds"},
        Hostile{"keepalive_past_16_bits", withPeer("persistent_keepalive_interval=65536\nerrno=0\n\n"), "65535"},
        Hostile{"port_past_16_bits", "listen_port=65536\nerrno=0\n\n", "listen_port is not"},
        Hostile{"endpoint_no_port", withPeer("endpoint=198.51.100.3\nerrno=0\n\n"), "endpoint is not"},
        Hostile{"endpoint_port_big", withPeer("endpoint=198.51.100.3:70000\nerrno=0\n\n"), "endpoint is not"},
        Hostile{"endpoint_name", withPeer("endpoint=hub.example:51820\nerrno=0\n\n"), "endpoint is not"},
        Hostile{"endpoint_v6_bare", withPeer("endpoint=2001:db8::1:51820\nerrno=0\n\n"), "endpoint is not"},
        Hostile{"allowed_ip_no_bits", withPeer("allowed_ip=100.64.1.4\nerrno=0\n\n"), "allowed_ip is not"},
        Hostile{"allowed_ip_33", withPeer("allowed_ip=100.64.1.4/33\nerrno=0\n\n"), "allowed_ip is not"},
        Hostile{"allowed_ip_v6_129", withPeer("allowed_ip=fd00::1/129\nerrno=0\n\n"), "allowed_ip is not"},
        Hostile{"rx_twice", withPeer("rx_bytes=1\nrx_bytes=2\nerrno=0\n\n"), "rx_bytes given twice"},
        Hostile{"listen_port_in_peer", withPeer("listen_port=1\nerrno=0\n\n"), "inside a peer"},
        Hostile{"oversized", goodReply(), "longer than 300 bytes", 300},
        Hostile{"line_too_long", withPeer("x=" + std::string(5000, 'a') + "\nerrno=0\n\n"), "line is longer"}),
    [](const auto& p) { return std::string(p.param.name); });

// A control socket that answers its k-th connection with the k-th reply (the
// last one again after that), after reading the question; "@stall" holds the
// connection open without a word.
class FakeControlSocket {
 public:
  FakeControlSocket(std::string path, std::vector<std::string> replies)
      : path_(std::move(path)), replies_(std::move(replies)) {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    path_.copy(a.sun_path, sizeof a.sun_path - 1);
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 8) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    if (::pipe2(stop_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeControlSocket() {
    (void)::write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {listen_, stop_[0], stop_[1]}) ::close(fd);
    ::unlink(path_.c_str());
  }
  void setReplies(std::vector<std::string> r) {
    std::lock_guard<std::mutex> lock(mu_);
    replies_ = std::move(r);
    next_ = 0;
  }
  std::vector<std::string> questions() {
    std::lock_guard<std::mutex> lock(mu_);
    return questions_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd p[2] = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 || (p[0].revents & POLLIN)) return;
      int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string q;
      char b[256];
      while (q.find("\n\n") == std::string::npos) {
        pollfd cp{c, POLLIN, 0};
        if (::poll(&cp, 1, 2000) <= 0) break;
        const ssize_t n = ::recv(c, b, sizeof b, 0);
        if (n <= 0) break;
        q.append(b, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        questions_.push_back(q);
        reply = replies_[std::min(next_++, replies_.size() - 1)];
      }
      if (reply == "@stall") {
        // Silent until the reader gives up and hangs up (or the test ends).
        pollfd w[2] = {{stop_[0], POLLIN, 0}, {c, POLLIN, 0}};
        (void)::poll(w, 2, 10000);
        ::close(c);
        if (w[0].revents & POLLIN) return;
        continue;
      }
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t n = ::send(c, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string path_;
  std::mutex mu_;
  std::vector<std::string> replies_, questions_;
  size_t next_ = 0;
  int listen_ = -1, stop_[2] = {-1, -1};
  std::thread thread_;
};

TEST(WgSocket, AsksOnceAndReadsAReplyOfManyPeers) {
  TempDir dir;
  // 2,000 peers: a reply of several reads, streamed through the parser.
  std::string reply = std::string("private_key=") + kPrivHex + "\nlisten_port=51820\n";
  for (int i = 0; i < 2000; ++i) {
    char hex[65];
    std::snprintf(hex, sizeof hex, "%064x", i + 1);
    reply += std::string("public_key=") + hex + "\nendpoint=192.0.2." + std::to_string(i % 250 + 1) +
             ":51820\nrx_bytes=" + std::to_string(i) + "\nallowed_ip=100.64." + std::to_string(i / 250) + "." +
             std::to_string(i % 250 + 1) + "/32\n";
  }
  reply += "errno=0\n\n";
  FakeControlSocket server(dir / "wg0.sock", {reply});
  WgState s;
  std::string error;
  bool absent = true;
  ASSERT_TRUE(readWgSocket(dir / "wg0.sock", 2000ms, 64 << 20, s, error, absent)) << error;
  EXPECT_FALSE(absent);
  ASSERT_EQ(s.rows.size(), 2000u);
  EXPECT_EQ(s.rows[1999].rx, 1999u);
  EXPECT_EQ(s.rows[1999].endpoint, "192.0.2.250:51820");
  EXPECT_EQ(s.rows[1999].allowedIPs, "100.64.7.250/32");
  EXPECT_EQ(server.questions(), std::vector<std::string>{"get=1\n\n"});
}

TEST(WgSocket, FailuresSayWhyAndEndWithinTheDeadline) {
  TempDir dir;
  const std::string path = dir / "wg0.sock";
  struct Case {
    const char* name;
    std::string reply;
    const char* error;
  };
  const Case cases[] = {
      {"stalled", "@stall", "no whole reply within 300 ms"},
      {"closed_mid_reply", goodReply().substr(0, 200), "ends before errno"},
      {"errno", "errno=1\n\n", "errno 1"},
      {"hostile", withPeer("rx_bytes=99999999999999999999\nerrno=0\n\n"), "rx_bytes is not"},
  };
  for (const Case& c : cases) {
    FakeControlSocket server(path, {c.reply});
    WgState s;
    std::string error;
    bool absent = true;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(readWgSocket(path, 300ms, 1 << 20, s, error, absent)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;  // not a timing check: no hang
    EXPECT_FALSE(absent) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

TEST(WgSocket, NoProgramListeningIsAbsentNotAFailure) {
  TempDir dir;
  WgState s;
  std::string error;
  bool absent = false;
  EXPECT_FALSE(readWgSocket(dir / "none.sock", 300ms, 1024, s, error, absent));
  EXPECT_TRUE(absent) << error;
  // A socket left behind by a program that has ended.
  const std::string stale = dir / "stale.sock";
  { FakeControlSocket gone(stale, {"errno=0\n\n"}); }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  stale.copy(a.sun_path, sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);  // bound, never listened on: connect is refused
  absent = false;
  EXPECT_FALSE(readWgSocket(stale, 300ms, 1024, s, error, absent));
  EXPECT_TRUE(absent) << error;
}

// Points the reader at a socket directory and a fake `wg` of the test's own.
struct FakeHost {
  TempDir dir;
  std::string savedSockets = settings().wgSocketDir;
  ScopedEnv path{"PATH", dir.str()};
  FakeHost() {
    settings().wgSocketDir = dir.str();
    // Notes every call; `show` prints the dump file when there is one.
    dir.write("wg", "#!/bin/sh\necho \"$*\" >>" + (dir / "calls") + "\n[ \"$1\" = show ] && exec /bin/cat " +
                        (dir / "dump") + "\nexit 0\n");
    ::chmod((dir / "wg").c_str(), 0755);
  }
  ~FakeHost() { settings().wgSocketDir = savedSockets; }
  std::string calls() { return testing::readFile(dir / "calls"); }
};

TEST(ReadInterfacePeers, TheSocketWhenAProgramAnswersElseWg) {
  FakeHost host;
  const std::string dump = std::string("(none)\tPUB\t51820\toff\n") + kKeyA + "\t(none)\t(none)\t(none)\t0\t7\t9\toff\n";
  host.dir.write("dump", dump);
  WgState s;
  std::string error;
  ASSERT_TRUE(readInterfacePeers("wg0", s, error)) << error;
  EXPECT_EQ(shown(s), std::vector<std::string>{std::string(kKeyA) + " (none) (none) 0 7 9"});
  EXPECT_EQ(host.calls(), "show wg0 dump\n");
  {
    FakeControlSocket server(host.dir / "wg0.sock", {goodReply()});
    ASSERT_TRUE(readInterfacePeers("wg0", s, error)) << error;
    EXPECT_EQ(shown(s), kGoodRows);
    EXPECT_EQ(host.calls(), "show wg0 dump\n");  // no process this time
    // A socket that answers badly is no reason to ask `wg`: the look fails.
    server.setReplies({"errno=22\n\n"});
    EXPECT_FALSE(readInterfacePeers("wg0", s, error));
    EXPECT_NE(error.find("errno 22"), std::string::npos) << error;
    EXPECT_EQ(host.calls(), "show wg0 dump\n");
  }
  host.dir.write("dump", "not a dump\n");
  EXPECT_FALSE(readInterfacePeers("wg0", s, error));
  EXPECT_NE(error.find("not a dump"), std::string::npos) << error;
}

// Runs in a process of its own (the watch takes its timing once per process):
// returns what went wrong, "" for nothing.
std::string watchScenario() {
  FakeHost host;
  PathTiming t;
  t.check = 50ms;
  t.firstContact = 100ms;
  t.lateness = 0ms;
  settings().pathTiming = t;
  settings().wgStateTimeout = 200ms;
  nodeID = "self";
  wgIface = "wg0";
  ConsoleCapture console;
  std::string wrong;
  // Peer B is installed with its /32; its rx never moves, so once its first
  // contact time has passed, a good reading takes it to relay.
  const PeerEntry entry = Json::parse(std::string(R"({"node_id":"n2","public_key":")") + kKeyB +
                                      R"(","ip":"100.64.1.4","endpoint":"198.51.100.4:51820"})");
  if (installPeers({entry}) != 1) return "the peer was not installed";
  FakeControlSocket server(host.dir / "wg0.sock", {goodReply("0", "0")});
  checkPeerPaths();  // the try begins
  std::this_thread::sleep_for(150ms);
  const std::vector<std::string> hostile = {
      "@stall", goodReply("0", "0").substr(0, 300), "errno=5\n\n",
      withPeer("rx_bytes=1\nrx_bytes=2\nerrno=0\n\n"), std::string(70000, 'x')};
  for (const std::string& reply : hostile) {
    server.setReplies({reply});
    checkPeerPaths();
  }
  if (host.calls().find("remove") != std::string::npos) wrong += "switched on a bad reading: " + host.calls();
  if (std::string out = console.text(); !out.empty()) wrong += "printed on a bad reading: " + out;
  // The same state read well: now it switches.
  server.setReplies({goodReply("0", "0")});
  checkPeerPaths();
  if (host.calls().find("set wg0 peer " + std::string(kKeyB) + " remove") == std::string::npos)
    wrong += "no switch on a good reading: " + host.calls();
  if (std::string out = console.text(); out != "🔀 对等节点 100.64.1.4 无法直连，改经服务器中转\n")
    wrong += "printed '" + out + "'";
  // No stopPeerUpdates(): this process ends right after, and its timed wait
  // for the lock is one ThreadSanitizer (of g++ 12) cannot follow.
  return wrong;
}

TEST(ReadInterfacePeers, PathWatchSwitchesNothingOnAReadingItCouldNotTake) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, whatever ran before
  EXPECT_EXIT(
      {
        const std::string wrong = watchScenario();
        std::fputs(wrong.c_str(), stderr);
        std::exit(wrong.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vexo
