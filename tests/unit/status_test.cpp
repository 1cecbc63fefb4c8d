// What the running client tells the outside: readiness datagrams for a service
// manager, the status file, and `vexoctl`'s reading of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "config.h"
#include "coordinator.h"
#include "ctl.h"
#include "notify.h"
#include "peers.h"
#include "settings.h"
#include "status.h"
#include "unit_support.h"
#include "../support/test_env.h"

namespace vexo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;

const std::string kKey1 = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
const std::string kKey2 = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";

// A datagram socket bound to `name` ('@' for an abstract name), as a service
// manager would hold it.
class Listener {
 public:
  explicit Listener(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '@' ? 0 : 1));
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) throw std::runtime_error("bind failed");
  }
  ~Listener() { ::close(fd_); }
  /// The datagrams waiting now, in order.
  std::vector<std::string> received() {
    std::vector<std::string> out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
};

TEST(Notify, ReachesPathAndAbstractSockets) {
  TempDir dir;
  const std::string abstractName = "@vexo-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {dir / "notify", abstractName}) {
    Listener manager(name);
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_TRUE(notifyServiceManager("READY=1")) << name;
    EXPECT_TRUE(notifyServiceManager("STOPPING=1")) << name;
    EXPECT_EQ(manager.received(), (std::vector<std::string>{"READY=1", "STOPPING=1"})) << name;
  }
}

TEST(Notify, DoesNothingWithoutAUsableSocket) {
  TempDir dir;
  const std::vector<std::optional<std::string>> names{
      std::nullopt, "", "relative/notify", dir / "nobody-listens", "/" + std::string(200, 'x')};
  for (const auto& name : names) {
    ScopedEnv env("NOTIFY_SOCKET", name);
    EXPECT_FALSE(notifyServiceManager("READY=1")) << name.value_or("(unset)");
  }
}

Status sampleStatus() {
  Status s;
  s.pid = 4242;
  s.processStart = 987654;
  s.version = "7.55-headless";
  s.started = 1765800000;
  s.nodeId = "0123456789abcdef";
  s.networkId = "net \"1\" <&> \x01 网络";
  s.iface = "vexo-relay";
  s.address = "100.64.1.2";
  s.coordinatorURL = "http://[2001:db8::1]:10000/api/v1";
  s.heartbeat = LoopStatus{1765800030, false, "connect 127.0.0.1:10000: Connection refused"};
  RefreshStatus r;
  r.time = 1765800300;
  r.ok = true;
  r.peers = 2;
  r.added = 1;
  r.updated = 1;
  s.refresh = r;
  s.peers.push_back({"100.64.1.3", kKey1, "198.51.100.3:51820", {}});
  s.peers.push_back({"100.64.1.4", kKey2, "", {"relay", 1765800290, 1536, 0}});
  return s;
}

TEST(StatusFile, EncodesAndDecodesEveryField) {
  Status bare;
  bare.pid = 1;
  bare.version = "v";
  for (const Status& s : {sampleStatus(), bare}) {
    Status back;
    std::string error;
    ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error << "\n" << encodeStatus(s);
    EXPECT_EQ(back, s) << encodeStatus(s);
  }
  // Absent values are nulls, not missing keys, so readers see the whole shape.
  const std::string text = encodeStatus(bare);
  EXPECT_THAT(text, HasSubstr("\"heartbeat\": null"));
  EXPECT_THAT(text, HasSubstr("\"refresh\": null"));
  EXPECT_THAT(encodeStatus(sampleStatus()),
              HasSubstr("\"mode\": \"direct\", \"latest_handshake\": null, \"rx_bytes\": null, \"tx_bytes\": null}"));
}

TEST(StatusFile, RefusesDamagedFiles) {
  struct Case {
    std::string text, error;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"[1]", "not a JSON object"},
      {R"({"version":"v"})", "\"pid\" is not a number"},
      {R"({"pid":-3})", "\"pid\" is not a number in range"},
      {R"({"pid":1,"process_start_ticks":1,"version":"v","started":"yesterday"})", "\"started\" is not a UTC time"},
      {R"({"pid":1,"process_start_ticks":1,"version":"v","node_id":"","network_id":"","interface":"",)"
       R"("address":"","coordinator":"","peers":{}})",
       "\"peers\" is not a list"},
  };
  for (const Case& c : cases) {
    Status s;
    std::string error;
    EXPECT_FALSE(decodeStatus(c.text, s, error)) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// The client's own writer: the start-up values, the loops' outcomes, the path
// watch's findings, no secrets, and nothing after the shutdown removed it.
class StatusWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    savedConfig_ = config;
    savedNode_ = nodeID;
    settings().statusPath = dir_ / "vexo/status.json";  // the directory is made on demand
    config = Config{"SECRET-API-KEY", "u1", "edge", "net1", "SECRET-PRIVATE-KEY", "pub", "100.64.1.2"};
    nodeID = "node-1";
    // Two installed peers.
    // Through a `wg` that always succeeds and shows the dump file, if any.
    writeFile(dir_ / "wg", "#!/bin/sh\n[ \"$1\" = show ] && exec /bin/cat \"" + (dir_ / "dump") + "\"\nexit 0\n");
    ::chmod((dir_ / "wg").c_str(), 0755);
    path_.emplace("PATH", dir_.str());
    const Json peer1 = {{"node_id", "n1"}, {"public_key", kKey1}, {"ip", "100.64.1.3"}, {"endpoint", "198.51.100.3:51820"}};
    const Json peer2 = {{"node_id", "n2"}, {"public_key", kKey2}, {"ip", "100.64.1.4"}};
    list_ = {peer1, peer2};
    ASSERT_EQ(installPeers(list_), 2);
  }
  void TearDown() override {
    statusStopped();
    (void)refreshPeers({});  // takes the peers off the table again
    config = savedConfig_;
    nodeID = savedNode_;
  }
  Status onDisk() {
    Status s;
    std::string error;
    EXPECT_TRUE(decodeStatus(readFile(settings().statusPath), s, error)) << error;
    return s;
  }

  TempDir dir_;
  testing::ConsoleCapture console_;  // the refresh's summary lines
  testsupport::SettingsGuard settingsGuard_;
  std::optional<ScopedEnv> path_;
  Config savedConfig_;
  std::string savedNode_;
  std::vector<PeerEntry> list_;
};

TEST_F(StatusWriter, FollowsTheClientAndVanishesAtShutdown) {
  statusStarted();
  struct stat st;
  ASSERT_EQ(::stat(settings().statusPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);  // nothing secret in it: operators may read it
  const std::string text = readFile(settings().statusPath);
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));

  Status s = onDisk();
  EXPECT_EQ(s.pid, ::getpid());
  EXPECT_EQ(s.processStart, processStartTicks(::getpid()));
  EXPECT_NE(s.processStart, 0u);
  EXPECT_EQ(s.version, CLIENT_VERSION);
  EXPECT_EQ(s.nodeId, "node-1");
  EXPECT_EQ(s.networkId, "net1");
  EXPECT_EQ(s.address, "100.64.1.2");
  EXPECT_EQ(s.coordinatorURL, settings().coordinatorURL);
  EXPECT_FALSE(s.heartbeat);
  EXPECT_FALSE(s.refresh);
  ASSERT_EQ(s.peers.size(), 2u);
  EXPECT_EQ(s.peers[0].address, "100.64.1.4");  // by key
  EXPECT_EQ(s.peers[1].endpoint, "198.51.100.3:51820");
  EXPECT_EQ(s.peers[1].path, PathStatus{});

  statusHeartbeat(false, "connect: Connection refused");
  EXPECT_EQ(onDisk().heartbeat->error, "connect: Connection refused");
  statusHeartbeat(true, "ignored");
  EXPECT_TRUE(onDisk().heartbeat->ok);
  EXPECT_EQ(onDisk().heartbeat->error, "");

  // What the path watch read shows, for the peer it watches (the one with an
  // endpoint), and survives a refresh that keeps the peer.
  writeFile(dir_ / "dump",
            "cHJpdmF0ZQ==\tIO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=\t51820\toff\n" + kKey1 +
                "\t(none)\t198.51.100.3:51820\t100.64.1.3/32\t1765800000\t100\t200\t5\n");
  checkPeerPaths();
  statusHeartbeat(true, "");
  s = onDisk();
  ASSERT_EQ(s.peers.size(), 2u);
  const PathStatus seen{"direct", 1765800000, 100, 200};
  EXPECT_EQ(s.peers[1].path, seen);
  EXPECT_EQ(s.peers[0].path, PathStatus{});  // not watched: nothing read of it
  (void)refreshPeers({list_[0]});
  statusRefresh(true, "", RefreshCounts{0, 0, 1});
  s = onDisk();
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].path, seen);
  EXPECT_EQ(s.refresh->peers, 1);
  EXPECT_EQ(s.refresh->removed, 1);
  statusRefresh(false, "the reply holds no peer list", {});
  EXPECT_EQ(onDisk().refresh->error, "the reply holds no peer list");

  statusStopped();
  EXPECT_NE(::access(settings().statusPath.c_str(), F_OK), 0);
  statusHeartbeat(true, "");  // a loop still running must not bring it back
  statusRefresh(true, "", {});
  EXPECT_NE(::access(settings().statusPath.c_str(), F_OK), 0);
}

TEST_F(StatusWriter, PassesOverAPlaceItCannotWrite) {
  settings().statusPath = dir_ / "wg/status.json";  // a file where the directory should be
  (void)console_.text();
  statusStarted();
  statusHeartbeat(true, "");
  EXPECT_EQ(currentStatus().heartbeat->ok, true);
  EXPECT_EQ(console_.text(), "");  // the console transcript never changes for it
}

// vexoctl against status files in every state.
TEST(Vexoctl, AnswersForEveryStateOfTheFile) {
  TempDir dir;
  const std::string file = dir / "status.json";
  Status live = sampleStatus();
  live.pid = ::getpid();
  live.processStart = processStartTicks(live.pid);
  Status reused = live;
  reused.processStart += 1;  // same pid, another process
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  Status ended = live;
  ended.pid = child;
  ended.processStart = 12345;

  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    std::vector<std::string> args;
    int rc;
    std::string out, err;  // substrings; "" for empty
  };
  const std::vector<Case> cases{
      {"no file", std::nullopt, {"status"}, 1, "", "vexo-client is not running (no status file " + file + ")"},
      {"ended pid", encodeStatus(ended), {"status"}, 1, "", "left from process " + std::to_string(child) + ", which has ended"},
      {"reused pid", encodeStatus(reused), {"status", "--json"}, 1, "", "which has ended"},
      {"damaged", "{\"pid\":", {"status"}, 1, "", "is damaged"},
      {"running", encodeStatus(live), {"status"}, 0, "vexo-client 7.55-headless is running (pid " + std::to_string(live.pid), ""},
      {"running json", encodeStatus(live), {"status", "--json"}, 0, encodeStatus(live), ""},
      {"help", std::nullopt, {"--help"}, 0, "Usage: vexoctl status [--json]", ""},
      {"no command", std::nullopt, {}, 2, "", "vexoctl: no command given\nUsage:"},
      {"unknown command", std::nullopt, {"stop"}, 2, "", "unknown command or options: stop"},
      {"unknown option", encodeStatus(live), {"status", "--yaml"}, 2, "", "unknown command or options: status --yaml"},
      {"too many", encodeStatus(live), {"status", "--json", "x"}, 2, "", "Usage:"},
  };
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    if (c.content) writeFile(file, *c.content);
    std::string out, err;
    EXPECT_EQ(runVexoctl(c.args, file, out, err), c.rc) << c.name;
    EXPECT_THAT(out, c.out.empty() ? ::testing::Matcher<std::string>(::testing::IsEmpty()) : HasSubstr(c.out)) << c.name;
    EXPECT_THAT(err, c.err.empty() ? ::testing::Matcher<std::string>(::testing::IsEmpty()) : HasSubstr(c.err)) << c.name;
  }
}

TEST(Vexoctl, TableShowsEveryFieldReadably) {
  // A control byte from the configuration never reaches the terminal.
  EXPECT_EQ(renderStatusTable(sampleStatus(), 1765800300 + 65),
            "vexo-client 7.55-headless is running (pid 4242), up 6m 5s since 2025-12-15T12:00:00Z\n"
            "\n"
            "Node ID       0123456789abcdef\n"
            "Network       net \"1\" <&> ? 网络\n"
            "Interface     vexo-relay\n"
            "Address       100.64.1.2\n"
            "Coordinator   http://[2001:db8::1]:10000/api/v1\n"
            "Heartbeat     FAILED 5m 35s ago (2025-12-15T12:00:30Z): connect 127.0.0.1:10000: Connection refused\n"
            "Peer refresh  ok, 1m 5s ago (2025-12-15T12:05:00Z): 1 added, 1 updated, 0 removed\n"
            "\n"
            "Peers: 2\n"
            "ADDRESS     PUBLIC KEY                                    ENDPOINT            MODE    HANDSHAKE   RECEIVED  SENT\n"
            "100.64.1.3  GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=  198.51.100.3:51820  direct  -           -         -\n"
            "100.64.1.4  Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=  -                   relay   1m 15s ago  1.5 KiB   0 B\n");
}

}  // namespace
}  // namespace vexo
