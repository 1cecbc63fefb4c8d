// The start-up cache and the start from it: the file's format, what makes a
// cache unusable, the process's copy kept in step with the interface, how a
// join's outcome is told, the background join's schedule, and what the status
// and vexoctl say about a node that runs from its cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "../support/test_env.h"
#include "cache.h"
#include "cachedstart.h"
#include "conf/config.h"
#include "conf/settings.h"
#include "coord/coordinator.h"
#include "status/ctl.h"
#include "status/status.h"
#include "unit_support.h"

namespace vexo {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testing::ScopedEnv;
using testing::TempDir;
using testing::readFile;
using testing::writeFile;
using std::chrono::milliseconds;

// Both peer keys recur in the samples and lists below. kOwnKey is this node's key in the fixture
// and the samples, but two list tests give it to an ordinary peer: usablePeers is handed a node id
// and no key of its own, so it can tell this node only by node_id.
const std::string kKey1 = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=";
const std::string kKey2 = "Bm0cXUWHfO+BcAt/8CCa15Hjwpzg54LSS0hbW6NIais=";
const std::string kOwnKey = "3unbQAye1D35fYeMjxn9MByL3yUtl1NE7BJSGEgdXBM=";

// The network id carries quotes, angle brackets, an ampersand and non-ASCII text so that a round
// trip also exercises escaping. The second peer has an empty endpoint, and the routes map is
// empty. The damage cases below search the encoded text for these literal values, so a change here
// must be carried over there.
StartCache sampleCache() {
  return StartCache{1765800000, "net \"1\" <&> 网络", kOwnKey, "100.64.1.2", "vexo-relay",
                    {{kKey1, "100.64.1.3", "198.51.100.3:51820"}, {kKey2, "100.64.1.4", ""}}, {}};
}

// One key with two prefixes and one with an empty list. A key that is in the map with no prefixes
// must stay distinct from a key that is missing from it.
StartCache cacheWithRoutes() {
  StartCache c = sampleCache();
  c.routes[kKey1] = {"node-a", {"198.51.100.0/25", "203.0.113.0/24"}};
  c.routes[kKey2] = {"", {}};  // an empty list: a withdrawal stays one
  return c;
}

TEST(CacheFile, RoundTripsEveryField) {
  // The smallest cache worth storing, with no peers, and on the other of the two interface names
  // that the plain client accepts.
  StartCache empty = sampleCache();
  empty.peers.clear();
  empty.iface = "wg0";
  for (const StartCache& c : {sampleCache(), empty, cacheWithRoutes()}) {
    StartCache back;
    std::string error;
    ASSERT_TRUE(decodeCache(encodeCache(c), back, error)) << error << "\n" << encodeCache(c);
    EXPECT_EQ(back, c) << encodeCache(c);
  }
  // A round trip cannot notice an encoder and a decoder that agree on a wrong form, so the written
  // form of the time is pinned too: 1765800000 is 2025-12-15T12:00:00Z.
  EXPECT_THAT(encodeCache(sampleCache()), HasSubstr("\"saved\": \"2025-12-15T12:00:00Z\""));
}

TEST(CacheFile, RefusesDamagedFilesAndValuesTheClientWouldNotUse) {
  // Each case spoils one part of a good file.
  auto within = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    // An ASSERT cannot be used in a lambda that returns a value. If the text is missing, this
    // names it, and the replace below then throws out_of_range, so a case that no longer matches
    // the encoder's output cannot pass unnoticed.
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string good = encodeCache(sampleCache());
  auto with = [&](const std::string& from, const std::string& to) { return within(good, from, to); };
  struct Case {
    // An empty error means that the refusal is checked but not its wording.
    std::string text, error;  // error: a substring
  };
  // A replacement touches the first match only, so the rest of the file stays good and the refusal
  // comes from the one spoilt part. The case that opens an object before the "peers" list leaves
  // one brace unclosed, which makes the whole text invalid JSON rather than a field of the wrong
  // type.
  std::vector<Case> cases{
      {"", ""},
      {good.substr(0, good.size() / 2), ""},  // cut off
      {"[1]", "not a JSON object"},
      {with("\"format\": 1", "\"format\": 2"), "\"format\" is not 1"},
      {with("\"saved\": \"2025-12-15T12:00:00Z\"", "\"saved\": \"yesterday\""), "\"saved\" is not a UTC time"},
      {with("\"network_id\": \"net", "\"network\": \"net"), "\"network_id\" is not a text"},
      {with("\"address\": \"100.64.1.2\"", "\"address\": \"100.64.1.2/24\""), "\"address\" is not an IPv4 address"},
      {with("\"interface\": \"vexo-relay\"", "\"interface\": \"eth0\""), "neither wg0 nor vexo-relay"},
      {with("\"interface\": \"vexo-relay\"", "\"interface\": 7"), "\"interface\" is not a text"},
      {with("\"peers\": [", "\"peers\": {\"x\": ["), ""},
      {with("\"ip\": \"100.64.1.3\"", "\"ip\": \"100.64.1.3; reboot\""), "a peer's \"ip\" is not an IPv4 address"},
      {with(kKey1, "not-a-key"), "a peer's \"public_key\" is not a WireGuard key"},
      {with("198.51.100.3:51820", "198.51.100.3"), "a peer's \"endpoint\" is not host:port"},
      {with("\"peers\": [", "\"peers\": [7, "), "\"peers\" holds something other than an object"},
  };
  // A cache from before routes has none for any peer (sampleCache's file);
  // one with them must hold them whole.
  const std::string routed = encodeCache(cacheWithRoutes());
  auto withRouted = [&](const std::string& from, const std::string& to) { return within(routed, from, to); };
  cases.push_back({withRouted("\"routes\": [\"198.51.100.0/25\", ", "\"routes\": [7, "),
                   "a peer's \"routes\" holds something other than a text"});
  cases.push_back({withRouted("\"routes\": []", "\"routes\": \"198.51.100.0/25\""), "a peer's \"routes\" is not a list"});
  cases.push_back({withRouted("\"node_id\": \"node-a\"", "\"node_id\": 7"), "\"node_id\" is not a text"});
  for (const Case& c : cases) {
    StartCache out = sampleCache();
    // A marker no case contains: it shows that a failed decode leaves the caller's cache as it
    // was, even when the bad value comes after fields that were good.
    out.address = "untouched";
    std::string error;
    EXPECT_FALSE(decodeCache(c.text, out, error)) << c.text;
    EXPECT_EQ(out.address, "untouched") << c.text;
    if (!c.error.empty()) {
      EXPECT_THAT(error, HasSubstr(c.error)) << c.text;
    }
  }
}

// cacheMismatch returns the reason as text, and an empty text means that the cache may be used.
// The reason is shown to the user, so the wording is compared whole where it is short.
TEST(CacheFile, ServesOnlyItsOwnNetworkAndKey) {
  const StartCache c = sampleCache();
  Config cfg;
  cfg.NetworkID = c.networkId;
  cfg.WGPublic = kOwnKey;
  EXPECT_EQ(cacheMismatch(c, cfg), "");
  Config otherNet = cfg;
  otherNet.NetworkID = "net2";
  EXPECT_EQ(cacheMismatch(c, otherNet), "it is for network " + c.networkId + ", not net2");
  Config otherKey = cfg;
  otherKey.WGPublic = kKey1;
  EXPECT_EQ(cacheMismatch(c, otherKey), "it is for another node key");
  // With no key of its own the node cannot tell whose cache it is, so this is refused with a
  // reason of its own instead of being reported as another node's key.
  Config noKey = cfg;
  noKey.WGPublic = "";
  EXPECT_THAT(cacheMismatch(c, noKey), HasSubstr("no public key"));
}

TEST(CacheFile, KeepsTheEntriesTheInterfaceWouldGet) {
  const std::vector<PeerEntry> list{
      {{"node_id", "me"}, {"public_key", kKey2}, {"ip", "100.64.1.9"}},                        // this node
      {{"node_id", "a"}, {"public_key", kKey1}, {"ip", "100.64.1.3"}, {"endpoint", "hub:10005"}},  // hub's endpoint
      {{"node_id", "b"}, {"ip", "100.64.1.5"}},                                                 // no key
      {{"node_id", "c"}, {"public_key", "bad"}, {"ip", "100.64.1.6"}},                          // unusable
      {{"node_id", "d"}, {"public_key", kOwnKey}, {"ip", "100.64.1.7"}},
      {{"node_id", "a"}, {"public_key", kKey1}, {"ip", "100.64.1.8"}, {"endpoint", "198.51.100.8:51820"}},
  };
  // kKey1 comes twice in the list: its last entry supplies the address and endpoint, while its
  // place in the result stays ahead of kOwnKey, where its first entry stood. The entry without a
  // key and the one with a bad key are left out without spoiling the others.
  const std::vector<WantedPeer> want{{kKey1, "100.64.1.8", "198.51.100.8:51820"}, {kOwnKey, "100.64.1.7", ""}};
  const std::vector<WantedPeer> got = usablePeers(list, "me", "hub:10005");
  EXPECT_EQ(got, want);
  // Back to entries that install the same peers.
  EXPECT_EQ(usablePeers(peerEntries(got), "me", "hub:10005"), want);
}

// With VEXO_ACCEPT_ROUTES=1 the routes of the entry that wins for a key are
// kept (its texts only: anything else is refused at every install), and
// given back to the entries of a start from the cache.
TEST(CacheFile, KeepsTheRoutesOfTheWinningEntry) {
  // Routes are replaced, not merged: for kKey1 the second entry's list wins whole, so the /26 of
  // the first is gone. Of the winning list the number 7 is dropped, while "x" stays because it is
  // a text, although it is no prefix. A last entry without routes clears what an earlier one had
  // for that key, and a "routes" that is a bare text counts as none.
  const std::vector<PeerEntry> list{
      {{"node_id", "a"}, {"public_key", kKey1}, {"ip", "100.64.1.3"}, {"routes", {"198.51.100.0/26"}}},
      {{"node_id", "a2"}, {"public_key", kKey1}, {"ip", "100.64.1.3"}, {"routes", {"198.51.100.0/25", 7, "x"}}},
      {{"node_id", "b"}, {"public_key", kKey2}, {"ip", "100.64.1.4"}, {"routes", {"203.0.113.0/24"}}},
      {{"node_id", "b"}, {"public_key", kKey2}, {"ip", "100.64.1.4"}},  // the last says none
      {{"node_id", "c"}, {"public_key", kOwnKey}, {"ip", "100.64.1.5"}, {"routes", "203.0.113.0/24"}},  // no list
      {{"node_id", "d"}, {"public_key", "bad"}, {"ip", "100.64.1.6"}, {"routes", {"192.0.2.0/24"}}},
  };
  std::map<std::string, CachedRoutes> routes;
  const std::vector<WantedPeer> peers = usablePeers(list, "me", "hub:10005", &routes);
  const std::map<std::string, CachedRoutes> want{{kKey1, {"a2", {"198.51.100.0/25", "x"}}}};
  EXPECT_EQ(routes, want);
  const std::vector<PeerEntry> back = peerEntries(peers, routes);
  // Checked with ASSERT because the lines below index into the list. The three are kKey1, kKey2
  // and kOwnKey; the entry with the bad key has gone.
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].at("routes"), Json::array({"198.51.100.0/25", "x"}));
  // The node id travels with the routes, so it is the winning entry's "a2" and not the "a" of the
  // entry that lost.
  EXPECT_EQ(back[0].at("node_id"), "a2");
  // A peer without cached routes gets no "routes" field at all, since an empty list would read as
  // a withdrawal.
  EXPECT_FALSE(back[1].contains("routes"));
  // Filtering the rebuilt entries again must give the same peers and the same routes, otherwise a
  // node that starts from its cache over and over would drift from what it had stored.
  std::map<std::string, CachedRoutes> again;
  EXPECT_EQ(usablePeers(back, "me", "hub:10005", &again), peers);
  EXPECT_EQ(again, routes);
}

// The process's own cache, in a directory of its own.
class CacheKeeper : public ::testing::Test {
 protected:
  // The state directory has to be moved into the test's own directory before cacheForget(), which
  // removes the file at cachePath(); in the other order it could act on a cache outside the test.
  // config, nodeID and wgIface are globals that the settings guard does not cover, so they are
  // saved by hand.
  void SetUp() override {
    savedConfig_ = config;
    savedNode_ = nodeID;
    savedIface_ = wgIface;
    settings().stateDir = dir_ / "state";  // made on demand
    // The two SECRET values are there to be searched for in the written file.
    config = Config{"SECRET-API-KEY", "u1", "edge", "net1", "SECRET-PRIVATE-KEY", kOwnKey, "100.64.1.2"};
    nodeID = "me";
    wgIface = "wg0";
    setCachedStartEnabled(true);
    cacheForget();  // no copy left from another test
  }
  // Runs before the fixture's members are destroyed, so the settings still point into the test
  // directory here. The settings guard puts them back afterwards.
  void TearDown() override {
    setCachedStartEnabled(false);
    config = savedConfig_;
    nodeID = savedNode_;
    wgIface = savedIface_;
  }
  // Decodes the file directly instead of going through loadCache, so a test sees what was written
  // without the check against the current network and key. If the file is missing or damaged, the
  // failure is recorded and an incomplete cache comes back, so later expectations may fail as
  // well.
  StartCache onDisk() {
    StartCache c;
    std::string error;
    EXPECT_TRUE(decodeCache(readFile(cachePath()), c, error)) << error;
    return c;
  }
  bool exists() { return ::access(cachePath().c_str(), F_OK) == 0; }

  TempDir dir_;
  testing::ConsoleCapture console_;
  // Built with the fixture, before SetUp changes the state directory, so it holds the settings
  // from before the test. It is declared after dir_ and therefore destroyed first: the settings
  // point elsewhere again by the time the directory object goes.
  testsupport::SettingsGuard settingsGuard_;
  Config savedConfig_;
  std::string savedNode_, savedIface_;
  // The second entry is this node itself, which is filtered out. A cache made from this list
  // therefore holds one peer.
  const std::vector<PeerEntry> list_{{{"node_id", "a"}, {"public_key", kKey1}, {"ip", "100.64.1.3"}},
                                     {{"node_id", "me"}, {"public_key", kOwnKey}, {"ip", "100.64.1.2"}}};
};

TEST_F(CacheKeeper, WritesAJoinedStartWithoutSecrets) {
  // The list comes first and the join's success second; the two together leave the file. The
  // network, key and address come from config and the interface name from wgIface.
  cacheStartList(list_, true);
  cacheJoined();
  const StartCache c = onDisk();
  EXPECT_EQ(c.networkId, "net1");
  EXPECT_EQ(c.publicKey, kOwnKey);
  EXPECT_EQ(c.address, "100.64.1.2");
  EXPECT_EQ(c.iface, "wg0");
  EXPECT_EQ(c.peers, (std::vector<WantedPeer>{{kKey1, "100.64.1.3", ""}}));
  const std::string text = readFile(cachePath());
  EXPECT_THAT(text, Not(HasSubstr("SECRET")));
  struct stat st;
  ASSERT_EQ(::stat(cachePath().c_str(), &st), 0);
  // The mask keeps the special bits too, so the file's mode must be exactly 0600. For the
  // directory below it is enough that group and others have no access.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(settings().stateDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(console_.text(), "");

  StartCache loaded;
  std::string why;
  ASSERT_TRUE(loadCache(loaded, why)) << why;
  EXPECT_EQ(loaded, c);
}

TEST_F(CacheKeeper, KeepsTheLastListWhenTheStartFetchedNone) {
  cacheStartList(list_, true);
  cacheJoined();
  config.AssignedIP = "100.64.1.9";
  // The false flag tells "no list was fetched" apart from "the network has no peers". Without that
  // difference the empty list would wipe the stored peer, while the new address must still be
  // written.
  cacheStartList({}, false);  // the coordinator gave no list this time
  cacheJoined();
  EXPECT_EQ(onDisk().address, "100.64.1.9");
  EXPECT_EQ(onDisk().peers.size(), 1u);
}

TEST_F(CacheKeeper, FollowsRefreshesThatChangeSomethingAndJoinsAgain) {
  cacheStartList(list_, true);
  cacheJoined();
  // Removing the file makes writes visible: it comes back only if something writes it again.
  ASSERT_EQ(::unlink(cachePath().c_str()), 0);
  cachePeers(list_, false);  // nothing changed
  cachePeers(list_, true);   // something changed, but not the usable peers
  EXPECT_FALSE(exists());
  std::vector<PeerEntry> changed = list_;
  changed.push_back({{"node_id", "b"}, {"public_key", kKey2}, {"ip", "100.64.1.4"}, {"endpoint", "203.0.113.4:51820"}});
  cachePeers(changed, true);
  EXPECT_EQ(onDisk().peers.size(), 2u);

  // A rejoin brings just an address; the two peers stay as the last refresh left them.
  cacheRejoined("100.64.1.7");
  EXPECT_EQ(onDisk().address, "100.64.1.7");
  EXPECT_EQ(onDisk().peers.size(), 2u);

  // A refusal drops the cache; nothing comes back until a join succeeds.
  cacheForget();
  EXPECT_FALSE(exists());
  // The changed flag is set, yet a refresh must not revive a cache that a refusal has dropped.
  cachePeers(list_, true);
  EXPECT_FALSE(exists());
  // A successful rejoin lifts that block, and refreshes write the file again from here on.
  cacheRejoined("100.64.1.8");
  EXPECT_EQ(onDisk().address, "100.64.1.8");
  cachePeers(list_, true);
  EXPECT_EQ(onDisk().peers.size(), 1u);
}

TEST_F(CacheKeeper, KeepsRoutesOnlyWhenAcceptingAndFollowsTheirChanges) {
  std::vector<PeerEntry> list = list_;
  list[0]["routes"] = {"198.51.100.0/25"};
  cacheStartList(list, true);
  cacheJoined();
  // While routes are not accepted, the list's routes are left out altogether; the next line checks
  // that not even the field name is written.
  EXPECT_THAT(onDisk().routes, IsEmpty());
  EXPECT_THAT(readFile(cachePath()), Not(HasSubstr("routes")));

  settings().acceptRoutes = true;
  cacheStartList(list, true);
  cacheJoined();
  EXPECT_EQ(onDisk().routes.at(kKey1), (CachedRoutes{"a", {"198.51.100.0/25"}}));
  // A prefix withdrawn changes no peer of the interface's, but the cache.
  list[0]["routes"] = Json::array();
  // Unlike a refresh with the same usable peers, which writes nothing, this one has to write: the
  // peers are equal but the routes differ. The withdrawn prefix leaves an empty list under the
  // key, not a missing one.
  cachePeers(list, true);
  EXPECT_EQ(onDisk().routes.at(kKey1), (CachedRoutes{"a", {}}));
  // A start from it hands them to the install as a list would.
  std::vector<PeerEntry> peers;
  int64_t saved = 0;
  list[0]["routes"] = {"203.0.113.0/24"};
  cachePeers(list, true);
  ASSERT_TRUE(startFromCache(peers, saved));
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].at("routes"), Json::array({"203.0.113.0/24"}));
  EXPECT_EQ(peers[0].at("node_id"), "a");
  // A rejoin takes them back from the file with the peers.
  cacheRejoined("100.64.1.9");
  EXPECT_EQ(onDisk().address, "100.64.1.9");
  EXPECT_EQ(onDisk().routes.at(kKey1), (CachedRoutes{"a", {"203.0.113.0/24"}}));
}

// Once written, the peers are the file's alone: a rejoin takes them back from
// it, and a rejoin that cannot never writes a cache without them; the next
// list writes it whole.
TEST_F(CacheKeeper, ARejoinTakesThePeersFromTheFile) {
  cacheStartList(list_, true);
  cacheJoined();
  EXPECT_FALSE(cacheWriteOwed());
  cacheRejoined("100.64.1.7");
  EXPECT_EQ(onDisk().address, "100.64.1.7");
  EXPECT_EQ(onDisk().peers, (std::vector<WantedPeer>{{kKey1, "100.64.1.3", ""}}));

  ASSERT_EQ(::unlink(cachePath().c_str()), 0);
  // The file is gone, so there are no peers to take back. The rejoin keeps the new address in
  // memory and notes that a write is owed.
  cacheRejoined("100.64.1.8");
  EXPECT_FALSE(exists());
  EXPECT_TRUE(cacheWriteOwed());  // the refresh decodes its next list for it
  // The flag says that nothing changed, but the owed write goes ahead, and it carries the address
  // of the rejoin that could not be written.
  cachePeers(list_, false);
  EXPECT_FALSE(cacheWriteOwed());
  EXPECT_EQ(onDisk().address, "100.64.1.8");
  EXPECT_EQ(onDisk().peers.size(), 1u);

  // Up from the cache: the same peers again are not written again.
  StartCache c = onDisk();
  // After cacheUse the peers in the file count as already stored. The refresh below is flagged as
  // changed but brings the same peer, so the removed file does not come back.
  cacheUse(c);
  ASSERT_EQ(::unlink(cachePath().c_str()), 0);
  cachePeers(list_, true);
  EXPECT_FALSE(exists());
}

TEST_F(CacheKeeper, WritesNothingWhenOff) {
  setCachedStartEnabled(false);
  cacheStartList(list_, true);
  cacheJoined();
  cacheRejoined("100.64.1.7");
  EXPECT_FALSE(exists());
  // The directory is normally made on demand, so its absence shows that no write was even begun.
  EXPECT_EQ(::access(settings().stateDir.c_str(), F_OK), -1);
}

TEST_F(CacheKeeper, SaysOnceWhyItCannotWriteAndTriesAgain) {
  // A plain file in place of the directory makes the write fail whatever rights the test runs
  // with; permission bits would not stop root.
  writeFile(settings().stateDir, "a file where the directory should be");
  cacheStartList(list_, true);
  cacheJoined();
  std::vector<PeerEntry> changed = list_;
  changed.push_back({{"node_id", "b"}, {"public_key", kKey2}, {"ip", "100.64.1.4"}});
  cachePeers(changed, true);
  const std::string out = console_.text();
  // Only the start of the message is compared, because the temporary file's name ends in a part
  // that varies.
  EXPECT_THAT(out, StartsWith("⚠️  保存启动缓存失败: create " + settings().stateDir + "/.cache.json.tmp-"));
  // The first line break is also the last character, so the second failed write printed nothing.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line for both failures
  // Clears the obstacle so that the directory can be made by the next write.
  ASSERT_EQ(::unlink(settings().stateDir.c_str()), 0);
  cachePeers(changed, false);  // nothing changed, but the last write failed
  EXPECT_EQ(onDisk().peers.size(), 2u);
}

TEST_F(CacheKeeper, ToldWhyACacheCannotServe) {
  StartCache c;
  std::string why;
  // The three reasons follow in the order in which they can arise: no file, a file that cannot be
  // parsed, and a good file for another network.
  EXPECT_FALSE(loadCache(c, why));
  EXPECT_EQ(why, "there is no cache at " + cachePath());

  // The cache code makes this directory only when it writes, and here the test writes the file
  // itself.
  ASSERT_EQ(::mkdir(settings().stateDir.c_str(), 0700), 0);
  writeFile(cachePath(), "{\"format\": 1, \"saved\": ");
  EXPECT_FALSE(loadCache(c, why));
  EXPECT_THAT(why, StartsWith(cachePath() + " is damaged: "));

  StartCache other = sampleCache();
  writeFile(cachePath(), encodeCache(other));
  EXPECT_FALSE(loadCache(c, why));
  EXPECT_EQ(why, "it is for network " + other.networkId + ", not net1");
}

TEST_F(CacheKeeper, AStartFromTheCacheTakesItsNetworkAndPeers) {
  StartCache c = sampleCache();
  // The sample must match the fixture's network to be accepted; its key already equals the
  // fixture's.
  c.networkId = "net1";
  ASSERT_EQ(::mkdir(settings().stateDir.c_str(), 0700), 0);
  writeFile(cachePath(), encodeCache(c));
  // What a write that a crash cut short leaves beside it is cleared away.
  const std::string leftover = settings().stateDir + "/.cache.json.tmp-Ab12Cd";
  writeFile(leftover, encodeCache(c).substr(0, 40));
  std::vector<PeerEntry> peers;
  int64_t saved = 0;
  ASSERT_TRUE(startFromCache(peers, saved));
  EXPECT_EQ(console_.text(), "⚠️  协调服务器未作出答复，从缓存启动: 2025-12-15T12:00:00Z\n");
  EXPECT_EQ(config.AssignedIP, "100.64.1.2");
  // The fixture set wg0, so this name can only have come from the cache.
  EXPECT_EQ(wgIface, "vexo-relay");
  EXPECT_EQ(saved, c.saved);
  EXPECT_EQ(usablePeers(peers, nodeID, settings().serverEndpoint), c.peers);
  EXPECT_EQ(::access(leftover.c_str(), F_OK), -1);

  writeFile(cachePath(), "not json");
  // Emptied first, so that an address taken from the refused file would show up below.
  config.AssignedIP = "";
  EXPECT_FALSE(startFromCache(peers, saved));
  EXPECT_THAT(console_.text(), StartsWith("⚠️  启动缓存不可用: " + cachePath() + " is damaged: parse error"));
  EXPECT_EQ(config.AssignedIP, "");
}

// STATE_DIRECTORY may hold several paths separated by colons, as systemd passes them: the first is
// taken, and a relative one is ignored. With the flag off the variable has no effect, and "yes"
// does not count as on.
TEST(CachedStart, OnlyVexoCachedStartOneTurnsItOnAndStateDirectoryMovesIt) {
  testsupport::SettingsGuard guard;
  struct Case {
    std::optional<std::string> flag, stateDirectory;
    bool on;
    std::string dir;
  };
  const std::vector<Case> cases{
      {std::nullopt, "/var/lib/elsewhere", false, "/var/lib/vexo"},
      {"0", std::nullopt, false, "/var/lib/vexo"},
      {"yes", std::nullopt, false, "/var/lib/vexo"},
      {"1", std::nullopt, true, "/var/lib/vexo"},
      {"1", "/var/lib/vexo-a:/var/lib/vexo-b", true, "/var/lib/vexo-a"},
      {"1", "relative/dir", true, "/var/lib/vexo"},
  };
  for (const Case& c : cases) {
    // Put back for each case, because the one before may have moved it.
    settings().stateDir = "/var/lib/vexo";
    ScopedEnv flag("VEXO_CACHED_START", c.flag);
    ScopedEnv dir("STATE_DIRECTORY", c.stateDirectory);
    configureCachedStart();
    EXPECT_EQ(cachedStartEnabled(), c.on) << c.flag.value_or("(unset)");
    EXPECT_EQ(settings().stateDir, c.dir) << c.stateDirectory.value_or("(unset)");
  }
  // The last case leaves cached start on, so it is switched off for the tests that follow.
  setCachedStartEnabled(false);
}

TEST(JoinOutcome, OnlyAnObjectWithSuccessOrAnAddressIsADecision) {
  struct Case {
    std::optional<std::string> body;  // nullopt: no reply at all
    JoinOutcome outcome;
  };
  // The types matter as much as the values. A boolean false refuses even when an address comes
  // with it, but the text "false" does not refuse. An address counts if it is a text, even an
  // empty one; the number 5 does not. A null success without an address decides nothing, just like
  // a body that is no JSON object.
  const std::vector<Case> cases{
      {std::nullopt, JoinOutcome::NoDecision},
      {"", JoinOutcome::NoDecision},
      {"<html><body><h1>502 Bad Gateway</h1></body></html>", JoinOutcome::NoDecision},
      {"{}", JoinOutcome::NoDecision},
      {R"({"success":null,"message":"x"})", JoinOutcome::NoDecision},
      {R"([{"success":false}])", JoinOutcome::NoDecision},
      {R"({"success":false,"message":"unknown network"})", JoinOutcome::Refused},
      {R"({"success":false,"ip_assigned":"100.64.1.2"})", JoinOutcome::Refused},
      {R"({"success":true,"ip_assigned":"100.64.1.2"})", JoinOutcome::Joined},
      {R"({"ip_assigned":"100.64.1.2"})", JoinOutcome::Joined},
      {R"({"success":"false","ip_assigned":""})", JoinOutcome::Joined},
      {R"({"success":true})", JoinOutcome::NoAddress},
      {R"({"success":"false"})", JoinOutcome::NoAddress},
      {R"({"success":true,"ip_assigned":5})", JoinOutcome::NoAddress},
  };
  for (const Case& c : cases) {
    // Left empty for a case without a body, which is how a failed transfer reaches classifyJoin.
    std::optional<CoordinatorReply> reply;
    if (c.body) reply = CoordinatorReply::decode(*c.body);
    EXPECT_EQ(classifyJoin(reply), c.outcome) << c.body.value_or("(transport failure)");
  }
}

TEST(RejoinSchedule, StartsNearTheFirstDelayAndDoublesUpToTheLast) {
  const milliseconds first{10000}, max{300000};
  // The last argument, from 0 to 1, spreads the delay from 80% to 120% of its base: 10000 ms gives
  // 8000, 10000 and 12000.
  EXPECT_EQ(rejoinDelay(0, first, max, 0.0), milliseconds(8000));
  EXPECT_EQ(rejoinDelay(0, first, max, 0.5), milliseconds(10000));
  EXPECT_EQ(rejoinDelay(0, first, max, 1.0), milliseconds(12000));
  EXPECT_EQ(rejoinDelay(1, first, max, 0.5), milliseconds(20000));
  EXPECT_EQ(rejoinDelay(4, first, max, 0.5), milliseconds(160000));
  // Five doublings make 320000 ms, which is cut to 300000. The next line shows that the cut comes
  // before the spread: 80% of 300000 is 240000, where 80% of 320000 would be 256000.
  EXPECT_EQ(rejoinDelay(5, first, max, 0.5), milliseconds(300000));
  EXPECT_EQ(rejoinDelay(5, first, max, 0.0), milliseconds(240000));  // jitter also below the cap
  // The largest attempt number would overflow a delay that is simply doubled that many times. At
  // 1.0 the spread would exceed the cap, so the result must be limited once more afterwards.
  for (int attempt : {5, 6, 40, 100000}) {
    for (double unit : {0.0, 0.3, 1.0}) {
      const milliseconds d = rejoinDelay(attempt, first, max, unit);
      EXPECT_LE(d, max) << attempt << " " << unit;
      EXPECT_GE(d, milliseconds(240000)) << attempt << " " << unit;
    }
  }
}

TEST(CachedStartStatus, StatusFileAndVexoctlSayFromWhenAndSinceWhen) {
  Status s;
  s.pid = 7;
  s.version = "v";
  s.started = 1765800000;
  // The start from the cache comes first and the time the cache was saved second, 100000 seconds
  // earlier. Read 125 seconds after the start, the table must give ages of 125 seconds (2m 5s) and
  // 100125 seconds (1d 3h 48m 45s).
  s.cachedStart = CachedStartStatus{1765800000, 1765700000};
  Status back;
  std::string error;
  ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error;
  EXPECT_EQ(back, s);
  EXPECT_THAT(encodeStatus(s),
              HasSubstr("\"cached_start\": {\"since\": \"2025-12-15T12:00:00Z\", \"cache_saved\": \"2025-12-14T08:13:20Z\"}"));
  EXPECT_THAT(renderStatusTable(s, 1765800000 + 125),
              HasSubstr("\nCached start  since 2025-12-15T12:00:00Z (2m 5s), from the cache saved 1d 3h 48m 45s ago "
                        "(2025-12-14T08:13:20Z); joining again in the background\n"));
  // Without a cached start the status file still has the field, as null, while the table leaves
  // the line out.
  s.cachedStart.reset();
  EXPECT_THAT(encodeStatus(s), HasSubstr("\"cached_start\": null"));
  EXPECT_THAT(renderStatusTable(s, 1765800000), Not(HasSubstr("Cached start")));
}

TEST(CheckConfig, TellsWhetherTheClientWouldStart) {
  TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // nullopt: no file
    int rc;
    std::string out, err;
  };
  const std::string file = dir / "client.json";
  // The cases share one path, so the file is removed before each of them; otherwise the missing
  // case would find the file of the one before.
  const std::vector<Case> cases{
      {"usable", R"({"network_id":"net1","api_key":"k"})", 0, "the configuration " + file + " can be used (network net1)", ""},
      {"missing", std::nullopt, 1, "", "vexoctl: cannot read the configuration: open " + file + ": No such file or directory"},
      {"malformed", "{\"network_id\":", 1, "", "vexoctl: the configuration " + file + " is not valid: "},
      {"no network", R"({"api_key":"k"})", 1, "", "vexoctl: the configuration " + file + " has no network_id"},
  };
  ScopedEnv env("VEXO_CONFIG", file);
  for (const Case& c : cases) {
    ::unlink(file.c_str());
    if (c.content) writeFile(file, *c.content);
    std::string out, err;
    EXPECT_EQ(runVexoctl({"check-config"}, dir / "status.json", out, err), c.rc) << c.name;
    // HasSubstr with an empty text matches anything, so an expected empty output needs IsEmpty.
    // Both branches are given the same matcher type because the conditional operator requires one.
    EXPECT_THAT(out, c.out.empty() ? ::testing::Matcher<std::string>(IsEmpty()) : HasSubstr(c.out)) << c.name;
    EXPECT_THAT(err, c.err.empty() ? ::testing::Matcher<std::string>(IsEmpty()) : HasSubstr(c.err)) << c.name;
  }
}

// An instance's interface is its setting's: the cache's name (another one after
// the setting changed) neither refuses the cache nor names the interface.
TEST_F(CacheKeeper, AnInstanceComesUpOnItsOwnInterface) {
  StartCache c = sampleCache();
  c.networkId = "net1";
  c.iface = "vx-old";
  ASSERT_EQ(::mkdir(settings().stateDir.c_str(), 0700), 0);
  writeFile(cachePath(), encodeCache(c));
  std::vector<PeerEntry> peers;
  int64_t saved = 0;
  // With no interface set for the instance, a name other than the two makes the cache unusable.
  EXPECT_FALSE(startFromCache(peers, saved));  // the plain client makes only wg0 and vexo-relay
  // Once the instance names its interface, the same file is accepted, and wgIface takes the
  // setting's name instead of the cache's "vx-old".
  settings().iface = "vx-lab";
  ASSERT_TRUE(startFromCache(peers, saved)) << console_.text();
  EXPECT_EQ(wgIface, "vx-lab");
}

}  // namespace
}  // namespace vexo
