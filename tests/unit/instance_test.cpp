// One host in several networks: the checks of the per-instance settings, the
// interface and port an instance gets, and which running instances it would
// collide with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../support/test_env.h"
#include "conf/instance.h"
#include "status/ctl.h"
#include "status/metrics.h"
#include "status/neighbours.h"
#include "status/status.h"
#include "unit_support.h"

namespace vexo {
namespace {

using ::testing::HasSubstr;

TEST(InstanceChecks, NamesAndPortsAsOneTable) {
  enum Kind { Iface, Port, Instance };
  struct Case {
    Kind kind;
    std::string text;
    bool ok;
    std::string why;  // a part of the reason, when refused
  };
  // An interface name has at most 15 bytes, as Linux keeps it in 16 with the closing zero. A port
  // is accepted only in its plain decimal form, so signs, blanks, hex and leading zeros are
  // refused even where the number itself would fit. Instance names take ASCII letters and digits,
  // with - and _ seen here, and so refuse the two UTF-8 bytes that end the last row.
  const std::vector<Case> cases{
      {Iface, "wg0", true, ""},
      {Iface, "vx-production-1", true, ""},  // 15 bytes
      {Iface, "vx-production-12", false, "longer than 15 bytes"},
      {Iface, "", false, "cannot be empty"},
      {Iface, ".", false, "not an interface name"},
      {Iface, "..", false, "not an interface name"},
      {Iface, "...", true, ""},
      {Iface, "a/b", false, "'/'"},
      {Iface, "a b", false, "white space"},
      {Iface, "a\tb", false, "\"a\\x09b\""},
      {Iface, "a\nb", false, "white space"},
      {Iface, "wg:0", true, ""},
      {Port, "51820", true, ""},
      {Port, "1", true, ""},
      {Port, "65535", true, ""},
      {Port, "0", false, "not a port from 1 to 65535"},
      {Port, "65536", false, "not a port"},
      {Port, "051820", false, "not a port"},
      {Port, "-1", false, "not a port"},
      {Port, "+80", false, "not a port"},
      {Port, "80 ", false, "not a port"},
      {Port, "", false, "not a port"},
      {Port, "0x50", false, "not a port"},
      {Instance, "customer-a", true, ""},
      {Instance, "Lab_2", true, ""},
      {Instance, "abcdefghijklmno", true, ""},
      {Instance, "abcdefghijklmnop", false, "longer than 15 characters"},
      {Instance, "", false, "cannot be empty"},
      {Instance, "a.b", false, "other than letters, digits"},
      {Instance, "../etc", false, "other than letters, digits"},
      {Instance, "a b", false, "other than letters, digits"},
      {Instance, "caf\xc3\xa9", false, "other than letters, digits"},
  };
  for (const Case& c : cases) {
    std::string why;
    int port = 0;
    const bool ok = c.kind == Iface ? checkIfaceName(c.text, why)
                    : c.kind == Port ? parsePort(c.text, port, why)
                                     : checkInstanceName(c.text, why);
    EXPECT_EQ(ok, c.ok) << c.kind << " '" << c.text << "'";
    if (!c.ok) {
      EXPECT_THAT(why, HasSubstr(c.why)) << c.text;
    } else if (c.kind == Port) {
      EXPECT_EQ(std::to_string(port), c.text);
    }
  }
}

TEST(InstanceChecks, InterfaceOfAnInstance) {
  EXPECT_EQ(instanceIface("lab"), "vx-lab");
  // The prefix and fifteen letters make 18 bytes, so the name is cut to 15: "vx-" and the first
  // twelve letters, a to l.
  EXPECT_EQ(instanceIface("abcdefghijklmno"), "vx-abcdefghijkl");
  std::string why;
  EXPECT_TRUE(checkIfaceName(instanceIface("abcdefghijklmno"), why));
}

TEST(InstanceChecks, FirstFreePort) {
  // The search starts at 51821 by default, one above the port the plain client uses by default.
  EXPECT_EQ(firstFreePort({}), 51821);
  EXPECT_EQ(firstFreePort({51820, 51821, 51822, 51824}), 51823);
  EXPECT_EQ(firstFreePort({65534}, 65534), 65535);
  // The second argument is where the search starts. With 65535 taken nothing is left above it, and
  // 0 reports that there is no free port.
  EXPECT_EQ(firstFreePort({65535}, 65535), 0);
}

TEST(InstanceEnvironment, SettingsFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool ok;
    std::string why;
    std::string instance, iface, keyFile, vexoDir, statusPath;
    int port;
  };
  const Settings d;
  // The directory follows the key file: /etc/vexo/lab/wg_private.key gives /etc/vexo/lab, and
  // /wg.key gives the root. An instance name alone changes the interface and the status path but
  // leaves key file, directory and port at their defaults. In the refused rows only the flag and
  // the reason are compared, since the loop goes on to the next case before the fields.
  const std::vector<Case> cases{
      // Unset or empty: every default as before.
      {{}, true, "", "", "", d.keyFile, d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_IFACE", ""}, {"VEXO_LISTEN_PORT", ""}, {"VEXO_KEY_FILE", ""}, {"VEXO_INSTANCE", ""}},
       true, "", "", "", d.keyFile, d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_INSTANCE", "lab"}, {"VEXO_IFACE", "vx-lab"}, {"VEXO_LISTEN_PORT", "51821"},
        {"VEXO_KEY_FILE", "/etc/vexo/lab/wg_private.key"}},
       true, "", "lab", "vx-lab", "/etc/vexo/lab/wg_private.key", "/etc/vexo/lab", "/run/vexo/lab/status.json", 51821},
      // An instance's interface is vx-NAME unless VEXO_IFACE says otherwise.
      {{{"VEXO_INSTANCE", "abcdefghijklmno"}}, true, "", "abcdefghijklmno", "vx-abcdefghijkl", d.keyFile, d.vexoDir,
       "/run/vexo/abcdefghijklmno/status.json", 51820},
      {{{"VEXO_KEY_FILE", "/wg.key"}}, true, "", "", "", "/wg.key", "/", d.statusPath, 51820},
      {{{"VEXO_IFACE", "bad/name"}}, false, "VEXO_IFACE: \"bad/name\" holds '/'", "", "", d.keyFile, d.vexoDir,
       d.statusPath, 51820},
      {{{"VEXO_LISTEN_PORT", "70000"}}, false, "VEXO_LISTEN_PORT: \"70000\" is not a port", "", "", d.keyFile,
       d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_KEY_FILE", "wg.key"}}, false, "VEXO_KEY_FILE: \"wg.key\" is not an absolute file path", "", "",
       d.keyFile, d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_KEY_FILE", "/etc/vexo/"}}, false, "not an absolute file path", "", "", d.keyFile, d.vexoDir,
       d.statusPath, 51820},
      {{{"VEXO_INSTANCE", "../x"}}, false, "VEXO_INSTANCE: \"../x\" holds a character", "", "", d.keyFile,
       d.vexoDir, d.statusPath, 51820},
  };
  for (const Case& c : cases) {
    Settings s;
    std::string why;
    // The environment comes in as a lookup function, so the table needs no change to the real one.
    // It returns null for a variable that is not set and an empty text for one set to nothing;
    // both must leave the default.
    const bool ok = applyInstanceEnvironment(
        s, [&](const char* name) -> const char* {
          auto it = c.env.find(name);
          return it == c.env.end() ? nullptr : it->second.c_str();
        },
        why);
    EXPECT_EQ(ok, c.ok) << why;
    EXPECT_THAT(why, HasSubstr(c.why));
    if (!c.ok) continue;
    EXPECT_EQ(s.instance, c.instance);
    EXPECT_EQ(s.iface, c.iface);
    EXPECT_EQ(s.keyFile, c.keyFile);
    EXPECT_EQ(s.vexoDir, c.vexoDir);
    EXPECT_EQ(s.statusPath, c.statusPath);
    EXPECT_EQ(s.listenPort, c.port);
  }
}

TEST(InstanceCollision, WhatCollidesWithWhat) {
  const std::vector<Holding> others{{"", "wg0", 51820, "100.64.1.2"}, {"lab", "vx-lab", 51821, "100.64.7.9"}};
  struct Case {
    Holding me;
    std::string why;  // "" for none
  };
  const std::vector<Case> cases{
      {{"prod", "vx-prod", 51822, "100.64.2.2"}, ""},
      {{"prod", "vx-prod", 51822, ""}, ""},  // not joined yet: names and ports only
      {{"prod", "wg0", 51822, "100.64.2.2"}, "interface wg0 is in use by the plain vexo-client"},
      {{"prod", "vx-prod", 51821, "100.64.2.2"}, "port 51821 is in use by instance lab"},
      {{"prod", "vx-prod", 51822, "100.64.7.200"},
       "network 100.64.7.0/24 overlaps that of instance lab (100.64.7.9/24)"},
      {{"", "wg0", 51820, "100.64.1.3"}, "interface wg0 is in use by the plain vexo-client"},
      {{"prod", "vx-prod", 51822, "100.64.70.2"}, ""},  // 100.64.70.0/24 is not 100.64.7.0/24
      {{"prod", "vx-prod", 51822, "100.64.7"}, ""},     // no address: nothing to overlap
      // Each kind over all others before the next kind.
      {{"prod", "vx-lab", 51820, "100.64.1.9"}, "interface vx-lab is in use by instance lab"},
      {{"prod", "vx-prod", 51821, "100.64.1.9"}, "port 51821 is in use by instance lab"},
  };
  for (const Case& c : cases) EXPECT_EQ(collision(c.me, others), c.why) << c.me.iface << " " << c.me.address;
  // A holding with no interface, port 0 and no address claims nothing, so it can collide with
  // nobody.
  EXPECT_EQ(collision({"prod", "vx-prod", 51822, "100.64.7.1"}, {{"old", "", 0, ""}}), "");
}

TEST(InstanceStatus, TheStatusFileCarriesInstanceAndPort) {
  Status s;
  s.pid = 7;
  s.version = "v";
  s.instance = "lab";
  s.listenPort = 51821;
  Status back;
  std::string error;
  ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error;
  EXPECT_EQ(back.instance, "lab");
  EXPECT_EQ(back.listenPort, 51821);
  // A file from before: no instance, port not known.
  std::string old = encodeStatus(s);
  // Cuts everything from the instance key up to the address key, which takes the port with it.
  // This leans on the encoder's order of keys and its two-space indent; a key moved between the
  // two would be lost as well.
  old.erase(old.find("  \"instance\""), old.find("  \"address\"") - old.find("  \"instance\""));
  ASSERT_TRUE(decodeStatus(old, back, error)) << error << old;
  // back still held lab and 51821 from the first decode, so these checks also show that missing
  // keys reset the fields.
  EXPECT_EQ(back.instance, "");
  EXPECT_EQ(back.listenPort, 0);
}

Status running(const std::string& instance, const std::string& network, const std::string& iface, int port,
               const std::string& address) {
  Status s;
  s.pid = ::getpid();
  // The pid goes with the start time of the process, so the record describes this running test
  // process and not just a number that may be used again.
  s.processStart = processStartTicks(s.pid);
  s.version = "7.55-headless";
  s.started = 1765800000;
  s.instance = instance;
  s.networkId = network;
  s.iface = iface;
  s.listenPort = port;
  s.address = address;
  return s;
}

TEST(InstanceVexoctl, StatusOfOneInstanceOrOfAll) {
  testsupport::SettingsGuard back;
  testing::TempDir dir;
  settings().runDir = dir.path();
  const std::string plain = dir / "status.json";
  ::mkdir((dir / "lab").c_str(), 0755);
  ::mkdir((dir / "old").c_str(), 0755);
  const Status p = running("", "net-plain", "wg0", 51820, "100.64.1.2");
  const Status lab = running("lab", "net-lab", "vx-lab", 51821, "100.64.2.2");
  Status ended = running("old", "net-old", "vx-old", 51822, "100.64.3.2");
  // A child that has exited and been waited for gives a pid that was real and is now free. Without
  // the waitpid() it would linger as a zombie and its pid would still be found; _exit() keeps the
  // child from running the test program's exit handlers.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  ended.pid = child;
  testing::writeFile(plain, encodeStatus(p));
  testing::writeFile(dir / "lab/status.json", encodeStatus(lab));
  testing::writeFile(dir / "old/status.json", encodeStatus(ended));

  std::string out, err;
  EXPECT_EQ(runVexoctl({"-n", "lab", "status", "--json"}, plain, out, err), 0) << err;
  EXPECT_EQ(out, encodeStatus(lab));
  out.clear();
  EXPECT_EQ(runVexoctl({"-n", "lab", "metrics"}, plain, out, err), 0) << err;
  EXPECT_EQ(out, encodeMetrics(lab));
  // The network label carries the instance name lab, not the network id net-lab. The leading
  // newline pins the sample to the start of a line.
  EXPECT_THAT(out, HasSubstr("\nvexo_build_info{network=\"lab\",version=\"7.55-headless\"} 1\n"));
  EXPECT_THAT(out, HasSubstr("\nvexo_heartbeats_total{network=\"lab\",result=\"ok\"} 0\n"));
  out.clear();
  EXPECT_EQ(runVexoctl({"-n", "old", "status"}, plain, out, err), 1);
  EXPECT_THAT(err, HasSubstr("which has ended"));
  err.clear();
  // Every running one, a table each, the plain client first; the ended one is passed over.
  EXPECT_EQ(runVexoctl({"status"}, plain, out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr("== vexo-client ==\n"));
  EXPECT_THAT(out, HasSubstr("\n== vexo-client@lab ==\n"));
  EXPECT_LT(out.find("net-plain"), out.find("net-lab"));
  EXPECT_EQ(out.find("net-old"), std::string::npos);
  EXPECT_EQ(err, "");
  // The plain one alone reads as it did before there were instances.
  ::unlink((dir / "lab/status.json").c_str());
  out.clear();
  EXPECT_EQ(runVexoctl({"status"}, plain, out, err), 0) << err;
  EXPECT_EQ(out.find("== "), std::string::npos);
  EXPECT_THAT(out, HasSubstr("net-plain"));
  // None running: the plain client's reason.
  ::unlink(plain.c_str());
  out.clear();
  EXPECT_EQ(runVexoctl({"status"}, plain, out, err), 1);
  EXPECT_THAT(err, HasSubstr("vexo-client is not running (no status file " + plain + ")"));

  struct Bad {
    std::vector<std::string> args;
    int rc;
  };
  // A bad name gives 2 for status and metrics but 1 for check-config. The last one is 16
  // characters long, one over the limit.
  for (const Bad& b : std::vector<Bad>{{{"-n", "../etc", "status"}, 2},
                                       {{"-n", "a.b", "check-config"}, 1},
                                       {{"-n", "", "metrics"}, 2},
                                       {{"-n", "sixteen-letters-", "check-config"}, 1}}) {
    err.clear();
    EXPECT_EQ(runVexoctl(b.args, plain, out, err), b.rc) << b.args[1];
    EXPECT_THAT(err, HasSubstr("vexoctl: -n: not an instance name: ")) << b.args[1];
  }
}

// The settings the checks below change, and none of the environment's that
// would decide an instance's port or files for them.
struct CheckConfigHost {
  testsupport::SettingsGuard back;
  testing::ScopedEnv noPort{"VEXO_LISTEN_PORT", std::nullopt}, noIface{"VEXO_IFACE", std::nullopt},
      noConfig{"VEXO_CONFIG", std::nullopt}, noState{"STATE_DIRECTORY", std::nullopt},
      noInstance{"VEXO_INSTANCE", std::nullopt};
};

TEST(InstanceVexoctl, CheckConfigPicksAndKeepsAPortAndRefusesACollision) {
  CheckConfigHost host;
  testing::TempDir etc, state, run;
  settings().vexoDir = etc.path();
  settings().stateDir = state.path();
  settings().runDir = run.path();
  for (const char* name : {"lab", "prod", "test"}) {
    ::mkdir((etc / name).c_str(), 0700);
    testing::writeFile(etc / name + "/client.json", "{\"network_id\": \"net-" + std::string(name) + "\"}");
  }
  // As the service's start runs it: systemd has made the state directory and
  // names it.
  auto check = [&](const std::string& name, std::string& out, std::string& err) {
    Settings before = settings();
    ::mkdir((state / name).c_str(), 0700);
    testing::ScopedEnv dir("STATE_DIRECTORY", state / name);
    const int rc = runVexoctl({"-n", name, "check-config"}, run / "status.json", out, err);
    settings() = before;
    return rc;
  };
  // Held by another process that runs (this one's own files are its own).
  auto other = [](Status s) {
    s.pid = ::getppid();
    s.processStart = processStartTicks(s.pid);
    return encodeStatus(s);
  };
  auto kept = [&](const std::string& name) { return testing::readFile(keptPortFile(state / name)); };
  std::string out, err;
  ASSERT_EQ(check("lab", out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr("/lab/client.json can be used (network net-lab)"));
  const std::vector<int> bound = boundUdpPorts();
  const int first = firstFreePort(bound);
  EXPECT_EQ(kept("lab"), "VEXO_LISTEN_PORT=" + std::to_string(first) + "\n");
  EXPECT_THAT(out, HasSubstr("vexoctl: instance lab takes the UDP port " + std::to_string(first) +
                             " and keeps it in " + keptPortFile(state / "lab") + "\n"));
  ASSERT_EQ(check("prod", out, err), 0) << err;
  std::vector<int> taken = bound;
  taken.push_back(first);
  const int second = firstFreePort(taken);
  EXPECT_EQ(kept("prod"), "VEXO_LISTEN_PORT=" + std::to_string(second) + "\n");
  // Kept: the same at every start.
  ASSERT_EQ(check("lab", out, err), 0) << err;
  EXPECT_EQ(kept("lab"), "VEXO_LISTEN_PORT=" + std::to_string(first) + "\n");
  EXPECT_THAT(out, HasSubstr("vexoctl: instance lab listens on the UDP port " + std::to_string(first) +
                             ", kept in " + keptPortFile(state / "lab") + "\n"));

  // Another client running on prod's port, then on test's interface.
  testing::writeFile(run / "status.json", other(running("", "net1", "wg0", second, "100.64.1.2")));
  err.clear();
  EXPECT_EQ(check("prod", out, err), 1);
  EXPECT_EQ(err, "vexoctl: instance prod cannot start: port " + std::to_string(second) +
                      " is in use by the plain vexo-client\n");
  ::mkdir((run / "x").c_str(), 0755);
  testing::writeFile(run / "x/status.json", other(running("x", "net9", "vx-test", 1, "100.64.9.2")));
  err.clear();
  EXPECT_EQ(check("test", out, err), 1);
  EXPECT_EQ(err, "vexoctl: instance test cannot start: interface vx-test is in use by instance x\n");
  // A port of the instance's own default file wins over the kept one.
  testing::ScopedEnv given("VEXO_LISTEN_PORT", "40000");
  err.clear();
  EXPECT_EQ(check("prod", out, err), 0) << err;
  EXPECT_THAT(out, HasSubstr("vexoctl: instance prod listens on the UDP port 40000 (VEXO_LISTEN_PORT)\n"));
  testing::ScopedEnv bad("VEXO_IFACE", "no/slash");
  err.clear();
  EXPECT_EQ(check("prod", out, err), 1);
  EXPECT_EQ(err, "vexoctl: VEXO_IFACE: \"no/slash\" holds '/', white space or a control character\n");
}

// An operator's first check, by hand, on a host where the instance never ran:
// it says which port the start would take and writes nothing, not even the
// state directories that only the first start makes.
TEST(InstanceVexoctl, CheckConfigByHandSaysThePortAndWritesNothing) {
  CheckConfigHost host;
  testing::TempDir etc, var, run;
  const std::string root = var / "lib-vexo";  // never made
  settings().vexoDir = etc.path();
  settings().stateDir = root;
  settings().runDir = run / "vexo";
  ::mkdir((etc / "a").c_str(), 0700);
  testing::writeFile(etc / "a/client.json", R"({"network_id": "net-a"})");
  std::string out, err;
  ASSERT_EQ(runVexoctl({"-n", "a", "check-config"}, run / "vexo/status.json", out, err), 0) << err;
  const int first = firstFreePort(boundUdpPorts());
  EXPECT_EQ(out, "vexoctl: the configuration " + etc / "a/client.json" + " can be used (network net-a)\n" +
                     "vexoctl: instance a would take the UDP port " + std::to_string(first) +
                     ", the first free one; its first start keeps it in " + root + "/a/listen-port.env\n");
  EXPECT_EQ(err, "");
  struct stat st {};
  EXPECT_NE(::lstat(root.c_str(), &st), 0) << root << " was made";
  EXPECT_NE(::lstat((run / "vexo").c_str(), &st), 0);

  // Another instance kept a port before: the check by hand takes the next,
  // and a second check says the same, having kept nothing.
  ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((root + "/b").c_str(), 0700), 0);
  testing::writeFile(root + "/b/listen-port.env", "VEXO_LISTEN_PORT=" + std::to_string(first) + "\n");
  std::vector<int> taken = boundUdpPorts();
  taken.push_back(first);
  const int second = firstFreePort(taken);
  for (int i = 0; i < 2; i++) {
    ASSERT_EQ(runVexoctl({"-n", "a", "check-config"}, run / "vexo/status.json", out, err), 0) << err;
    EXPECT_THAT(out, HasSubstr("instance a would take the UDP port " + std::to_string(second) + ","));
    EXPECT_NE(::lstat((root + "/a").c_str(), &st), 0);
  }
}

}  // namespace
}  // namespace vexo
