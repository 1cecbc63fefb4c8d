/*
 * Exercises configuration loading from JSON text, from files and from command-line arguments,
 * using temporary directories for the files. The accepted cases compare parsed values and
 * defaults; the rejected ones require a ConfigError and mostly check that its message points at
 * the mistake. The tables of cases run in loops with non-fatal checks, so one failing entry does
 * not hide the rest.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "vexo_coordinator/config.h"

namespace vexo::coord {
namespace {

using nlohmann::json;
using testing::TempDir;

TEST(Config, ReadsTheDocumentedExample) {
    TempDir dir;
    auto file = dir.write("c.json", R"({ "listen": "0.0.0.0:10000",
      "api_keys": ["demo-key"],
      "networks": [ {"id": "net1", "cidr": "100.64.1.0/24", "gateway": "100.64.1.1", "dns": ["1.1.1.1","8.8.8.8"]},
                    {"id": "relay", "cidr": "192.168.80.0/24"} ],
      "hub": {"interface": "hub0"} })");
    Config config = loadConfigFile(file.string());
    // The ASSERT checks end the test before a missing optional is dereferenced or a missing
    // network is indexed.
    ASSERT_TRUE(config.listen);
    EXPECT_EQ(config.listen->host, "0.0.0.0");
    EXPECT_EQ(config.listen->port, 10000);
    EXPECT_EQ(config.apiKeys, std::vector<std::string>{"demo-key"});
    ASSERT_EQ(config.networks.size(), 2u);
    EXPECT_EQ(config.networks[0].cidr.str(), "100.64.1.0/24");
    EXPECT_EQ(config.networks[0].dns, json::parse(R"(["1.1.1.1","8.8.8.8"])"));
    EXPECT_TRUE(config.networks[0].gateway);
    // The second network gives only id and cidr, which shows that gateway and dns are optional:
    // one stays unset, the other stays JSON null.
    EXPECT_FALSE(config.networks[1].gateway);
    EXPECT_TRUE(config.networks[1].dns.is_null());
    ASSERT_TRUE(config.hub);
    EXPECT_EQ(config.hub->interface, "hub0");
    EXPECT_EQ(config.hub->wgProgram, "wg");
    // The example has no keepalive, so 4 is the default. The next two checks show that an explicit
    // 0 is kept and not mistaken for an absent value.
    EXPECT_EQ(config.hub->keepaliveSeconds, 4);
    EXPECT_EQ(parseConfig(json::parse(R"({"hub": {"interface": "hub0", "keepalive": 0}})")).hub->keepaliveSeconds, 0);
    EXPECT_EQ(parseConfig(json::parse(R"({"hub": {"interface": "hub0", "keepalive": 25}})")).hub->keepaliveSeconds, 25);
}

TEST(Config, RejectsMistakesWithAMessageNamingThem) {
    // The second field is a fragment the error must contain, not the full message, so wording can
    // change as long as the culprit is still named.
    struct Case {
        const char* document;
        const char* mentions;
    };
    const Case cases[] = {
        {R"([])", "JSON object"},
        {R"({"api_key": ["k"]})", "unknown key \"api_key\""},
        {R"({"api_keys": "k"})", "api_keys"},
        {R"({"api_keys": ["k", ""]})", "api_keys"},
        {R"({"listen": "10000"})", "listen"},
        {R"({"listen": 10000})", "listen"},
        {R"({"networks": {}})", "networks"},
        {R"({"networks": [{"cidr": "100.64.1.0/24"}]})", "\"id\""},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.1/24"}]})", "host bits"},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/31"}]})", "/30"},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "gateway": "100.64.1"}]})", "gateway"},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "dns": [1]}]})", "dns"},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24", "mtu": 1400}]})", "unknown key \"mtu\""},
        {R"({"networks": [{"id": "a", "cidr": "100.64.1.0/24"}, {"id": "a", "cidr": "100.64.2.0/24"}]})", "twice"},
        {R"({"hub": {}})", "interface"},
        {R"({"hub": {"interface": "-hub"}})", "interface"},
        {R"({"hub": {"interface": "hub0", "wg": ""}})", "wg"},
        {R"({"hub": {"interface": "hub0", "keepalive": -1}})", "keepalive"},
        {R"({"hub": {"interface": "hub0", "keepalive": 65536}})", "keepalive"},
        {R"({"hub": {"interface": "hub0", "keepalive": 2.5}})", "keepalive"},
        {R"({"hub": {"interface": "hub0", "keepalive": "4"}})", "keepalive"},
    };
    for (const auto& c : cases) {
        try {
            parseConfig(json::parse(c.document));
            // Reached only when nothing was thrown. Another exception type is not caught here and
            // fails the test too.
            ADD_FAILURE() << "accepted " << c.document;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << c.document << ": " << e.what();
        }
    }
}

TEST(Config, FileProblemsNameTheFile) {
    TempDir dir;
    auto broken = dir.write("broken.json", "{ not json");
    // One file exists but does not parse, the other was never created; both must surface as
    // ConfigError carrying the full path.
    for (const auto& path : {broken.string(), (dir.path() / "missing.json").string()}) {
        try {
            loadConfigFile(path);
            ADD_FAILURE() << "accepted " << path;
        } catch (const ConfigError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

TEST(CommandLine, ListenOnTheCommandLineBeatsTheFile) {
    TempDir dir;
    auto file = dir.write("c.json", R"({"listen": "0.0.0.0:1"})");
    struct Case {
        std::vector<std::string> args;
        std::string host;
        int port;
    };
    // Runs from the built-in default, through the file alone, to both sources together. The last
    // entry uses the "=" form and puts --listen ahead of --config, so precedence cannot depend on
    // argument order.
    const Case cases[] = {
        {{}, "0.0.0.0", 10000},
        {{"--config", file.string()}, "0.0.0.0", 1},
        {{"--config", file.string(), "--listen", "127.0.0.1:2"}, "127.0.0.1", 2},
        {{"--listen=127.0.0.1:3", "--config=" + file.string()}, "127.0.0.1", 3},
    };
    for (const auto& c : cases) {
        Config config = effectiveConfig(parseCommandLine(c.args, {"listen", "config"}));
        ASSERT_TRUE(config.listen);
        EXPECT_EQ(config.listen->host, c.host);
        EXPECT_EQ(config.listen->port, c.port);
    }
}

TEST(CommandLine, RejectsMisuse) {
    // In order: a missing value, an empty value, an option outside the permitted names, a
    // positional argument and a repeated option. No entry may be empty, since args[0] labels a
    // failure.
    const std::vector<std::vector<std::string>> cases = {
        {"--listen"}, {"--listen", ""}, {"--replies", "x"}, {"stray"}, {"--listen", "a:1", "--listen", "b:2"},
    };
    for (const auto& args : cases)
        EXPECT_THROW(parseCommandLine(args, {"listen", "config"}), ConfigError) << args[0];
    EXPECT_TRUE(parseCommandLine({"--help"}, {"listen"}).help);
    // Parsing and resolving are wrapped together, so the check holds whichever of the two refuses
    // an address without a port.
    EXPECT_THROW(effectiveConfig(parseCommandLine({"--listen", "nowhere"}, {"listen"})), ConfigError);
}

}  // namespace
}  // namespace vexo::coord
