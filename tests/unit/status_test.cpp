// What the running client tells the outside: readiness datagrams for a service
// manager, the status file, and `vexoctl`'s reading of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/test_env.h"
#include "base/notify.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "status/ctl.h"
#include "status/metrics.h"
#include "status/status.h"
#include "status/statusfile.h"
#include "unit_support.h"
#include "wg/peers.h"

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
  s.heartbeat = LoopStatus{1765800030, false, "connect 127.0.0.1:10000: Connection refused", 4, 1};
  RefreshStatus r;
  r.time = 1765800300;
  r.ok = true;
  r.peers = 2;
  r.added = 1;
  r.updated = 1;
  r.okTotal = 1;
  s.refresh = r;
  s.coordinatorUp = false;
  s.peers.push_back({"100.64.1.3", kKey1, "198.51.100.3:51820", {}});
  s.peers.push_back({"100.64.1.4", kKey2, "", {"relay", 1765800290, 1536, 0, 3}});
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
              HasSubstr("\"mode\": \"direct\", \"latest_handshake\": null, \"rx_bytes\": null, \"tx_bytes\": null, "
                        "\"switches\": 0}"));
}

// A file written before the loops' totals, the coordinator's state and the
// peers' switch counts were kept reads with those at zero, and the coordinator
// counted up when the later of the two loops' last outcomes was a success.
TEST(StatusFile, ReadsFilesFromBeforeTheCounters) {
  auto loop = [](int64_t t, bool ok) {
    return "{\"time\": \"" + formatUtc(t) + "\", \"ok\": " + (ok ? "true" : "false") + ", \"error\": " +
           (ok ? "null" : "\"down\"");
  };
  struct Case {
    std::string heartbeat, refresh;
    bool up;
  };
  const std::vector<Case> cases{
      {"null", "null", true},
      {loop(100, true) + "}", "null", true},
      {loop(100, false) + "}", "null", false},
      {loop(100, true) + "}", loop(200, false) + ", \"peers\": 0, \"added\": 0, \"updated\": 0, \"removed\": 0}", false},
      {loop(300, true) + "}", loop(200, false) + ", \"peers\": 0, \"added\": 0, \"updated\": 0, \"removed\": 0}", true},
      {loop(100, false) + "}", loop(200, true) + ", \"peers\": 0, \"added\": 0, \"updated\": 0, \"removed\": 0}", true},
  };
  for (const Case& c : cases) {
    const std::string text = "{\"pid\": 1, \"process_start_ticks\": 2, \"version\": \"v\", \"started\": null, "
                             "\"node_id\": \"n\", \"network_id\": \"x\", \"interface\": \"wg0\", \"address\": \"a\", "
                             "\"coordinator\": \"c\", \"heartbeat\": " + c.heartbeat + ", \"refresh\": " + c.refresh +
                             ", \"peers\": [{\"address\": \"100.64.1.3\", \"public_key\": \"" + kKey1 +
                             "\", \"endpoint\": null, \"mode\": \"relay\", \"latest_handshake\": null, "
                             "\"rx_bytes\": 5, \"tx_bytes\": 6}]}";
    Status st;
    std::string error;
    ASSERT_TRUE(decodeStatus(text, st, error)) << error << "\n" << text;
    EXPECT_EQ(st.coordinatorUp, c.up) << text;
    if (st.heartbeat) {
      EXPECT_EQ(st.heartbeat->okTotal + st.heartbeat->errorTotal, 0u);
    }
    ASSERT_EQ(st.peers.size(), 1u);
    EXPECT_EQ(st.peers[0].path, (PathStatus{"relay", std::nullopt, 5, 6, 0}));
  }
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
      {R"({"pid":1,"process_start_ticks":1,"version":"v","node_id":"","network_id":"","interface":"",)"
       R"("address":"","coordinator":"","refresh":{"time":null,"ok":true,"peers":1e18,"added":0,"updated":0,)"
       R"("removed":0}})",
       "\"peers\" is not a number in range"},
      {R"({"pid":1,"process_start_ticks":1,"version":"v","node_id":"","network_id":"","interface":"",)"
       R"("address":"","coordinator":"","coordinator_up":1})",
       "\"coordinator_up\" is not true or false"},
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
  // The status file with the peers of its peers file.
  Status onDisk() {
    Status s;
    std::string error;
    EXPECT_TRUE(decodeStatus(readFile(settings().statusPath), s, error)) << error;
    EXPECT_TRUE(s.peersFile);
    EXPECT_TRUE(loadStatusPeers(settings().statusPath, s, error)) << error;
    return s;
  }
  // What the model encodes to, as one document: what vexoctl shows.
  std::string onDiskText() { return encodeStatus(onDisk()); }
  static std::string modelText() {
    Status s = currentStatus();
    s.peersFile.reset();
    return encodeStatus(s);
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
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // no secret, but every peer's endpoint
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

  EXPECT_TRUE(s.coordinatorUp);  // it has just joined

  statusHeartbeat(false, "connect: Connection refused");
  EXPECT_EQ(onDisk().heartbeat->error, "connect: Connection refused");
  EXPECT_FALSE(onDisk().coordinatorUp);
  statusHeartbeat(true, "ignored");
  EXPECT_TRUE(onDisk().heartbeat->ok);
  EXPECT_EQ(onDisk().heartbeat->error, "");
  EXPECT_TRUE(onDisk().coordinatorUp);
  EXPECT_EQ(onDisk().heartbeat->okTotal, 1u);
  EXPECT_EQ(onDisk().heartbeat->errorTotal, 1u);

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
  // The writer keeps the lines of unchanged peers: the file is still exactly
  // what the whole model encodes to, whichever peer changed.
  EXPECT_EQ(onDiskText(), modelText());
  writeFile(dir_ / "dump",
            "cHJpdmF0ZQ==\tIO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=\t51820\toff\n" + kKey1 +
                "\t(none)\t198.51.100.3:51820\t100.64.1.3/32\t1765800005\t160\t260\t5\n");
  checkPeerPaths();
  statusHeartbeat(true, "");
  EXPECT_EQ(onDisk().peers[1].path, (PathStatus{"direct", 1765800005, 160, 260}));
  EXPECT_EQ(onDiskText(), modelText());
  (void)refreshPeers({list_[0]});
  statusRefresh(true, "", RefreshCounts{0, 0, 1});
  s = onDisk();
  ASSERT_EQ(s.peers.size(), 1u);
  EXPECT_EQ(s.peers[0].path, (PathStatus{"direct", 1765800005, 160, 260}));
  EXPECT_EQ(s.refresh->peers, 1);
  EXPECT_EQ(s.refresh->removed, 1);
  EXPECT_EQ(onDiskText(), modelText());
  statusRefresh(false, "the reply holds no peer list", {});
  EXPECT_EQ(onDisk().refresh->error, "the reply holds no peer list");
  EXPECT_FALSE(onDisk().coordinatorUp);
  EXPECT_EQ(onDisk().refresh->okTotal, 1u);
  EXPECT_EQ(onDisk().refresh->errorTotal, 1u);
  EXPECT_EQ(onDisk().heartbeat->okTotal, 3u);

  statusStopped();
  EXPECT_NE(::access(settings().statusPath.c_str(), F_OK), 0);
  statusHeartbeat(true, "");  // a loop still running must not bring it back
  statusRefresh(true, "", {});
  EXPECT_NE(::access(settings().statusPath.c_str(), F_OK), 0);
}

// At thousands of peers the peers are most of the status: a heartbeat, or a
// refresh, that changed none of them leaves their file alone; the status file
// is rewritten and names the same peers file.
TEST_F(StatusWriter, RewritesThePeersFileOnlyWhenAPeerChanged) {
  const std::string peersPath = statusPeersPath(settings().statusPath);
  EXPECT_EQ(peersPath, dir_ / "vexo/status-peers.json");
  // Whether a path still names the file it named when this was made. The file
  // is held open meanwhile: a freed inode number is soon given to the next
  // new file, and a replaced file could then look like the same one.
  struct Held {
    explicit Held(const std::string& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
      EXPECT_GE(fd_, 0) << path;
    }
    ~Held() { ::close(fd_); }
    bool same() const {
      struct stat now {}, then {};
      EXPECT_EQ(::stat(path_.c_str(), &now), 0) << path_;
      EXPECT_EQ(::fstat(fd_, &then), 0);
      return now.st_ino == then.st_ino && now.st_dev == then.st_dev;
    }
    std::string path_;
    int fd_;
  };
  statusStarted();
  EXPECT_EQ(statusPeersWrites(), 1u);
  const Held peersAtStart(peersPath);
  const Held statusBefore(settings().statusPath);
  struct stat st {};
  ASSERT_EQ(::stat(peersPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(readFile(settings().statusPath), Not(HasSubstr(kKey1)));  // the peers are not in it

  statusHeartbeat(true, "");
  statusHeartbeat(false, "timeout");
  (void)refreshPeers(list_);  // the same list: nothing changes on the interface
  statusRefresh(true, "", {});
  EXPECT_EQ(statusPeersWrites(), 1u);
  EXPECT_TRUE(peersAtStart.same());
  EXPECT_FALSE(statusBefore.same());
  EXPECT_EQ(onDisk().heartbeat->errorTotal, 1u);
  EXPECT_EQ(onDiskText(), modelText());

  // A handshake read by the path watch is a change; the next write has it.
  writeFile(dir_ / "dump",
            "cHJpdmF0ZQ==\tIO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=\t51820\toff\n" + kKey1 +
                "\t(none)\t198.51.100.3:51820\t100.64.1.3/32\t1765800000\t100\t200\t5\n");
  checkPeerPaths();
  statusHeartbeat(true, "");
  EXPECT_EQ(statusPeersWrites(), 2u);
  EXPECT_FALSE(peersAtStart.same());
  EXPECT_EQ(onDisk().peers[1].path, (PathStatus{"direct", 1765800000, 100, 200}));
  EXPECT_EQ(onDiskText(), modelText());
  // The same dump again: the watch read nothing new.
  checkPeerPaths();
  statusHeartbeat(true, "");
  EXPECT_EQ(statusPeersWrites(), 2u);

  // A removed peer too, and both files go at the shutdown.
  (void)refreshPeers({list_[0]});
  statusRefresh(true, "", RefreshCounts{0, 0, 1});
  EXPECT_EQ(statusPeersWrites(), 3u);
  EXPECT_EQ(onDisk().peers.size(), 1u);
  statusStopped();
  EXPECT_NE(::access(peersPath.c_str(), F_OK), 0);
}

// A list longer than the pieces the writer encodes it in (64 KiB) reads back
// whole, with its separators where they belong, and unchanged stays unwritten.
TEST_F(StatusWriter, WritesALongListPieceByPiece) {
  std::vector<PeerEntry> many;
  for (int i = 0; i < 300; ++i) {
    char key[45];
    std::snprintf(key, sizeof key, "%042dA=", i);
    many.push_back(Json{{"node_id", "m" + std::to_string(i)}, {"public_key", std::string(key, 44)},
                        {"ip", "100.65." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1)},
                        {"endpoint", "198.51.100." + std::to_string(i % 200 + 1) + ":51820"}});
  }
  ASSERT_EQ(installPeers(many), 300);
  statusStarted();
  EXPECT_GT(readFile(statusPeersPath(settings().statusPath)).size(), size_t{64} << 10);
  const Status s = onDisk();
  EXPECT_EQ(s.peers.size(), 302u);
  EXPECT_EQ(onDiskText(), modelText());
  statusHeartbeat(true, "");
  EXPECT_EQ(statusPeersWrites(), 1u);
}

// The file is for root and one group: the group named in the settings when
// it exists; without it, root alone.
TEST_F(StatusWriter, GivesTheFileToItsGroup) {
  // A group other than the process's own, that the process may give a file.
  std::optional<gid_t> other;
  std::string otherName;
  if (::geteuid() == 0) {
    if (const group* g = ::getgrnam("nogroup"); g != nullptr && g->gr_gid != ::getegid()) other = g->gr_gid;
  } else {
    std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
    groups.resize(static_cast<size_t>(std::max(::getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    for (gid_t g : groups) {
      if (g != ::getegid() && ::getgrgid(g) != nullptr) other = g;
    }
  }
  if (other) otherName = ::getgrgid(*other)->gr_name;

  struct Case {
    std::string group;
    gid_t want;
  };
  std::vector<Case> cases{{"vexo-no-such-group-here", ::getegid()}, {"", ::getegid()}};
  if (other) cases.push_back({otherName, *other});
  for (const Case& c : cases) {
    settings().statusGroup = c.group;
    statusStarted();
    struct stat st;
    ASSERT_EQ(::stat(settings().statusPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u) << c.group;
    EXPECT_EQ(st.st_gid, c.want) << c.group;
    statusHeartbeat(true, "");  // and at every write after
    ASSERT_EQ(::stat(settings().statusPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_gid, c.want) << c.group;
    statusStopped();
  }
  if (!other) GTEST_SKIP() << "no second group to give the file (only the group of its own was checked)";
}

// VEXO_METRICS_TEXTFILE: the same state in the Prometheus text format, written
// with every status write, readable by an exporter, removed at shutdown.
TEST_F(StatusWriter, WritesMetricsBesideTheStatus) {
  ::mkdir((dir_ / "textfile").c_str(), 0755);
  const std::string metrics = dir_ / "textfile/vexo.prom";
  ScopedEnv env("VEXO_METRICS_TEXTFILE", metrics);
  statusStarted();
  EXPECT_EQ(readFile(metrics), encodeMetrics(currentStatus()));
  struct stat st;
  ASSERT_EQ(::stat(metrics.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_THAT(readFile(metrics), HasSubstr("vexo_heartbeats_total{network=\"\",result=\"ok\"} 0\n"));
  statusHeartbeat(true, "");
  EXPECT_THAT(readFile(metrics), HasSubstr("vexo_heartbeats_total{network=\"\",result=\"ok\"} 1\n"));
  EXPECT_EQ(readFile(metrics), encodeMetrics(currentStatus()));
  EXPECT_EQ(console_.text(), "");
  statusStopped();
  EXPECT_NE(::access(metrics.c_str(), F_OK), 0);
}

// A metrics file that cannot be written is said once, and again only after a
// write that worked; the status goes on either way.
TEST_F(StatusWriter, SaysOnceWhenMetricsCannotBeWritten) {
  (void)console_.text();
  const std::string metrics = dir_ / "textfile/vexo.prom";  // no such directory yet
  std::optional<ScopedEnv> env;
  env.emplace("VEXO_METRICS_TEXTFILE", metrics);
  statusStarted();
  statusHeartbeat(true, "");
  const std::string failed = "⚠️  写入指标文件失败: create " + (dir_ / "textfile/.vexo.prom.tmp-XXXXXX") +
                             ": No such file or directory\n";
  EXPECT_EQ(console_.text(), failed);
  EXPECT_TRUE(onDisk().heartbeat->ok);
  ::mkdir((dir_ / "textfile").c_str(), 0755);
  statusHeartbeat(true, "");
  EXPECT_EQ(console_.text(), "");
  EXPECT_EQ(readFile(metrics), encodeMetrics(currentStatus()));
  ::unlink(metrics.c_str());
  ::rmdir((dir_ / "textfile").c_str());
  statusHeartbeat(true, "");
  statusHeartbeat(true, "");
  EXPECT_EQ(console_.text(), failed);
  statusStopped();

  env.emplace("VEXO_METRICS_TEXTFILE", "textfile/vexo.prom");
  statusStarted();
  statusHeartbeat(true, "");
  EXPECT_EQ(console_.text(), "⚠️  写入指标文件失败: VEXO_METRICS_TEXTFILE is not an absolute path: textfile/vexo.prom\n");
}

TEST_F(StatusWriter, PassesOverAPlaceItCannotWrite) {
  settings().statusPath = dir_ / "wg/status.json";  // a file where the directory should be
  (void)console_.text();
  statusStarted();
  statusHeartbeat(true, "");
  EXPECT_EQ(currentStatus().heartbeat->ok, true);
  EXPECT_EQ(console_.text(), "");  // the console transcript never changes for it
}

// The sample as written by this (running) process.
Status liveStatus() {
  Status s = sampleStatus();
  s.pid = ::getpid();
  s.processStart = processStartTicks(s.pid);
  return s;
}

// vexoctl against status files in every state.
TEST(Vexoctl, AnswersForEveryStateOfTheFile) {
  TempDir dir;
  const std::string file = dir / "status.json";
  Status live = liveStatus();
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
      {"metrics", encodeStatus(live), {"metrics"}, 0, encodeMetrics(live), ""},
      {"metrics of an ended client", encodeStatus(ended), {"metrics"}, 1, "", "which has ended"},
      {"metrics with an option", encodeStatus(live), {"metrics", "--json"}, 2, "", "unknown command or options: metrics --json"},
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

// The client's own pair of files: the status file names the generation of
// its peers file. vexoctl shows the two as one document, and never a pair
// that does not belong together (another generation or process, a list cut
// short, no peers file).
TEST(Vexoctl, ShowsTheStatusFileWithItsPeersFile) {
  TempDir dir;
  const std::string file = dir / "status.json", peersFile = dir / "status-peers.json";
  const Status live = liveStatus();
  ASSERT_FALSE(live.peers.empty());
  Status head = live;
  head.peers.clear();
  auto statusText = [&](uint64_t generation, size_t count) {
    std::string t = encodeStatus(head);
    const std::string end = "  \"peers\": []\n}\n";
    EXPECT_TRUE(t.ends_with(end));
    return t.substr(0, t.size() - end.size()) + statusPeersRef(generation, count);
  };
  auto peersText = [&](long pid, uint64_t generation, size_t count) {
    std::string t = statusPeersHead(pid, live.processStart, generation);
    for (size_t i = 0; i < count; ++i) t += (i == 0 ? "\n    " : ",\n    ") + encodeStatusPeer(live.peers[i]);
    return t + (count == 0 ? "]\n}\n" : "\n  ]\n}\n");
  };
  const size_t n = live.peers.size();
  struct Case {
    const char* name;
    std::optional<std::string> peers;  // nullopt: no peers file
    int rc;
    std::string err;
  };
  const std::vector<Case> cases{
      {"matching", peersText(live.pid, 7, n), 0, ""},
      {"older generation", peersText(live.pid, 6, n), 1, "is not the one the status file names"},
      {"another process", peersText(live.pid + 1, 7, n), 1, "is not the one the status file names"},
      {"fewer peers", peersText(live.pid, 7, n - 1), 1, "lists " + std::to_string(n - 1) + " peers"},
      {"damaged", std::string("{\"pid\": "), 1, "is damaged"},
      {"missing", std::nullopt, 1, "lacks its peers"},
  };
  for (const Case& c : cases) {
    writeFile(file, statusText(7, n));
    ::unlink(peersFile.c_str());
    if (c.peers) writeFile(peersFile, *c.peers);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status", "--json"}, {"metrics"}}) {
      std::string out, err;
      EXPECT_EQ(runVexoctl(args, file, out, err), c.rc) << c.name << "\n" << err;
      if (c.rc == 0) {
        EXPECT_EQ(out, args[0] == "metrics" ? encodeMetrics(live) : encodeStatus(live)) << c.name;
      } else {
        EXPECT_THAT(err, HasSubstr(c.err)) << c.name;
        EXPECT_EQ(out, "") << c.name;
      }
    }
  }
}

// Texts from the coordinator or the configuration may hold control
// characters: none reaches the terminal, C1 (U+0080 to U+009F; U+009B starts
// an escape sequence on some terminals) included, in the table or in JSON.
TEST(Vexoctl, NeverPassesControlCharactersToTheTerminal) {
  Status s = liveStatus();
  s.networkId = "a\x1b[2J\xC2\x9B" "31mb\xC2\x85" "c\x7f" "d\xFF" "e\xC2\xA0" "f网";
  s.heartbeat->error = "\xC2\x9B" "0m";
  EXPECT_THAT(renderStatusTable(s, s.started), HasSubstr("Network       a?[2J?31mb?c?d?e\xC2\xA0" "f网\n"));
  EXPECT_THAT(renderStatusTable(s, s.started), HasSubstr(": ?0m\n"));

  TempDir dir;
  const std::string file = dir / "status.json";
  writeFile(file, encodeStatus(s));
  ASSERT_THAT(readFile(file), HasSubstr("\xC2\x9B"));  // the file holds them as they are
  std::string out, err;
  ASSERT_EQ(runVexoctl({"status", "--json"}, file, out, err), 0) << err;
  for (const char* raw : {"\x1b", "\xC2\x9B", "\xC2\x85", "\x7f", "\xFF"}) {
    EXPECT_THAT(out, Not(HasSubstr(raw))) << out;
  }
  EXPECT_THAT(out, HasSubstr(R"("network_id": "a\u001b[2J\u009b31mb\u0085c\u007fd\ufffde)" "\xC2\xA0" "f网\""));
  // The same values: only their spelling changed.
  Status fromFile, fromOutput;
  std::string error;
  ASSERT_TRUE(decodeStatus(readFile(file), fromFile, error)) << error;
  ASSERT_TRUE(decodeStatus(out, fromOutput, error)) << error;
  EXPECT_EQ(fromOutput, fromFile);
}

// The text exposition format: HELP and TYPE for every family, each family's
// samples together, per-peer samples labelled with address and key.
TEST(Metrics, EncodeEveryFamily) {
  EXPECT_EQ(encodeMetrics(sampleStatus()),
            "# HELP vexo_build_info The client's version, in the label version; always 1.\n"
            "# TYPE vexo_build_info gauge\n"
            "vexo_build_info{network=\"\",version=\"7.55-headless\"} 1\n"
            "# HELP vexo_start_time_seconds When the client started, in seconds since the Unix epoch.\n"
            "# TYPE vexo_start_time_seconds gauge\n"
            "vexo_start_time_seconds{network=\"\"} 1765800000\n"
            "# HELP vexo_coordinator_up 1 when the last request to the coordinator (the join, a heartbeat or a "
            "peer refresh) succeeded, else 0.\n"
            "# TYPE vexo_coordinator_up gauge\n"
            "vexo_coordinator_up{network=\"\"} 0\n"
            "# HELP vexo_heartbeats_total Heartbeats sent since the client started, by result.\n"
            "# TYPE vexo_heartbeats_total counter\n"
            "vexo_heartbeats_total{network=\"\",result=\"ok\"} 4\n"
            "vexo_heartbeats_total{network=\"\",result=\"error\"} 1\n"
            "# HELP vexo_refreshes_total Peer list refreshes since the client started, by result.\n"
            "# TYPE vexo_refreshes_total counter\n"
            "vexo_refreshes_total{network=\"\",result=\"ok\"} 1\n"
            "vexo_refreshes_total{network=\"\",result=\"error\"} 0\n"
            "# HELP vexo_peer_relayed 1 while the peer's traffic goes through the hub because its direct path "
            "failed, 0 while it is direct.\n"
            "# TYPE vexo_peer_relayed gauge\n"
            "vexo_peer_relayed{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey1 + "\"} 0\n"
            "vexo_peer_relayed{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey2 + "\"} 1\n"
            "# HELP vexo_peer_last_handshake_seconds Time of the latest WireGuard handshake with the peer, in "
            "seconds since the Unix epoch; 0 for none yet.\n"
            "# TYPE vexo_peer_last_handshake_seconds gauge\n"
            "vexo_peer_last_handshake_seconds{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey1 + "\"} 0\n"
            "vexo_peer_last_handshake_seconds{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey2 + "\"} 1765800290\n"
            "# HELP vexo_peer_receive_bytes_total Bytes received from the peer over WireGuard.\n"
            "# TYPE vexo_peer_receive_bytes_total counter\n"
            "vexo_peer_receive_bytes_total{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey1 + "\"} 0\n"
            "vexo_peer_receive_bytes_total{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey2 + "\"} 1536\n"
            "# HELP vexo_peer_transmit_bytes_total Bytes sent to the peer over WireGuard.\n"
            "# TYPE vexo_peer_transmit_bytes_total counter\n"
            "vexo_peer_transmit_bytes_total{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey1 + "\"} 0\n"
            "vexo_peer_transmit_bytes_total{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey2 + "\"} 0\n"
            "# HELP vexo_peer_path_switches_total Switches of the peer between the direct path and the hub, "
            "either way, since it was installed.\n"
            "# TYPE vexo_peer_path_switches_total counter\n"
            "vexo_peer_path_switches_total{network=\"\",peer=\"100.64.1.3\",public_key=\"" + kKey1 + "\"} 0\n"
            "vexo_peer_path_switches_total{network=\"\",peer=\"100.64.1.4\",public_key=\"" + kKey2 + "\"} 3\n");
}

TEST(Metrics, EscapeLabelValues) {
  struct Case {
    std::string version, label;
  };
  const std::vector<Case> cases{
      {"7.55", R"("7.55")"},
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {"x\x1b[0m\xC2\x9By\xFFz", "\"x\xEF\xBF\xBD[0m\xEF\xBF\xBDy\xEF\xBF\xBDz\""},
      {"网络", "\"网络\""},
  };
  for (const Case& c : cases) {
    Status s;
    s.version = c.version;
    EXPECT_THAT(encodeMetrics(s), HasSubstr("\nvexo_build_info{network=\"\",version=" + c.label + "} 1\n")) << c.version;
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

// The repairs appear only once one was made: in the file, the metrics and the
// table, by kind.
TEST(StatusFile, RepairsAreKeptByKind) {
  Status s = sampleStatus();
  EXPECT_THAT(encodeStatus(s), Not(HasSubstr("repairs")));
  EXPECT_THAT(encodeMetrics(s), Not(HasSubstr("vexo_repairs_total")));
  s.repairs = {{"interface", 1, 1765800200}, {"peer", 3, 1765800290}};
  Status back;
  std::string error;
  ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error;
  EXPECT_EQ(back, s);
  EXPECT_THAT(encodeStatus(s), HasSubstr("\"repairs\": [{\"kind\": \"interface\", \"count\": 1, \"last\": "
                                         "\"2025-12-15T12:03:20Z\"}, {\"kind\": \"peer\", \"count\": 3, "));
  EXPECT_THAT(encodeMetrics(s), HasSubstr("# TYPE vexo_repairs_total counter\n"
                                          "vexo_repairs_total{network=\"\",kind=\"interface\"} 1\n"
                                          "vexo_repairs_total{network=\"\",kind=\"peer\"} 3\n"));
  EXPECT_THAT(renderStatusTable(s, 1765800300),
              HasSubstr("\nRepairs       interface 1x, last 1m 40s ago (2025-12-15T12:03:20Z); peer 3x, last 10s ago "
                        "(2025-12-15T12:04:50Z)\n"));
  ASSERT_FALSE(decodeStatus(R"({"pid":1,"process_start_ticks":1,"version":"v","node_id":"","network_id":"",)"
                            R"("interface":"","address":"","coordinator":"","repairs":[{"kind":"peer"}]})",
                            back, error));
  EXPECT_EQ(error, "\"count\" is not a number");
}

// Only with the watch on: the file's key, the table's row and two families.
TEST(StatusWatch, InTheFileTheTableAndTheMetrics) {
  struct Case {
    WatchStatus w;
    const char* row;
  };
  const Case cases[] = {
      {{"watching", "5f0c", 1765800300, 3, ""}, "on, watching, revision 5f0c came 1m 5s ago (2025-12-15T12:05:00Z), 3 updates"},
      {{"watching", "", 0, 0, ""}, "on, watching, no revision yet, 0 updates"},
      {{"retrying", "5f0c", 1765800300, 1, "connect: refused \x1b"},
       "on, retrying (connect: refused ?), revision 5f0c came 1m 5s ago (2025-12-15T12:05:00Z), 1 update"},
      {{"unsupported", "a\x1b", 0, 0, "the coordinator has no watch (status 404)"},
       "on, unsupported (the coordinator has no watch (status 404)), revision a?, 0 updates"},
  };
  for (const Case& c : cases) {
    Status s = sampleStatus();
    s.watch = c.w;
    Status back;
    std::string error;
    ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error;
    EXPECT_EQ(back, s) << encodeStatus(s);
    const std::string table = renderStatusTable(s, 1765800300 + 65);
    EXPECT_THAT(table, HasSubstr(std::string("\nWatch         ") + c.row + "\n")) << table;
  }
  Status s = sampleStatus();
  EXPECT_THAT(renderStatusTable(s, 1765800300), ::testing::Not(HasSubstr("Watch")));
  EXPECT_THAT(encodeMetrics(s), ::testing::Not(HasSubstr("vexo_watch")));
  s.watch = WatchStatus{"not holding", "r", 1765800300, 7, ""};
  EXPECT_THAT(encodeMetrics(s),
              HasSubstr("# TYPE vexo_watch_updates_total counter\n"
                        "vexo_watch_updates_total{network=\"\"} 7\n"
                        "# HELP vexo_watch_state The peer-list watch's state: 1 for the current one, else 0.\n"
                        "# TYPE vexo_watch_state gauge\n"
                        "vexo_watch_state{network=\"\",state=\"watching\"} 0\n"
                        "vexo_watch_state{network=\"\",state=\"retrying\"} 0\n"
                        "vexo_watch_state{network=\"\",state=\"not holding\"} 1\n"
                        "vexo_watch_state{network=\"\",state=\"unsupported\"} 0\n"));
  for (const char* bad : {R"("watch": 3)", R"("watch": {"state": "watching"})",
                          R"("watch": {"state": "w", "revision": "r", "since": "soon", "updates": 1, "error": ""})"}) {
    std::string text = encodeStatus(sampleStatus());
    text.replace(text.find("\"coordinator_up\""), 0, std::string(bad) + ", ");
    Status back;
    std::string error;
    EXPECT_FALSE(decodeStatus(text, back, error)) << bad;
  }
}

}  // namespace
}  // namespace vexo
