// One host in several networks: the checks of the per-instance settings, the
// interface and port an instance gets, and which running instances it would
// collide with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "instance.h"
#include "status.h"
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
  EXPECT_EQ(instanceIface("abcdefghijklmno"), "vx-abcdefghijkl");
  std::string why;
  EXPECT_TRUE(checkIfaceName(instanceIface("abcdefghijklmno"), why));
}

TEST(InstanceChecks, FirstFreePort) {
  EXPECT_EQ(firstFreePort({}), 51821);
  EXPECT_EQ(firstFreePort({51820, 51821, 51822, 51824}), 51823);
  EXPECT_EQ(firstFreePort({65534}, 65534), 65535);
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
  const std::vector<Case> cases{
      // Unset or empty: every default as before.
      {{}, true, "", "", "", d.keyFile, d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_IFACE", ""}, {"VEXO_LISTEN_PORT", ""}, {"VEXO_KEY_FILE", ""}, {"VEXO_INSTANCE", ""}},
       true, "", "", "", d.keyFile, d.vexoDir, d.statusPath, 51820},
      {{{"VEXO_INSTANCE", "lab"}, {"VEXO_IFACE", "vx-lab"}, {"VEXO_LISTEN_PORT", "51821"},
        {"VEXO_KEY_FILE", "/etc/vexo/lab/wg_private.key"}},
       true, "", "lab", "vx-lab", "/etc/vexo/lab/wg_private.key", "/etc/vexo/lab", "/run/vexo/lab/status.json", 51821},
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
  old.erase(old.find("  \"instance\""), old.find("  \"address\"") - old.find("  \"instance\""));
  ASSERT_TRUE(decodeStatus(old, back, error)) << error << old;
  EXPECT_EQ(back.instance, "");
  EXPECT_EQ(back.listenPort, 0);
}

}  // namespace
}  // namespace vexo
