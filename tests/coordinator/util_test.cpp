/*
 * Checks the coordinator's small text helpers: query strings, WireGuard keys, interface names,
 * IPv4 addresses and networks, listen addresses, JSON and timestamps. Most tests walk a table of
 * literal inputs, with accepted forms beside near misses, and print the input when a check fails.
 * The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support.h"
#include "vexo_coordinator/ipv4.h"
#include "vexo_coordinator/util.h"

namespace vexo::coord {
namespace {

TEST(QueryParam, DecodesTheRequestedValue) {
    struct Case {
        const char* query;
        const char* key;
        // nullopt means the key is absent, which differs from a key present with an empty value.
        std::optional<std::string> expected;
    };
    // Names are decoded before they are compared, so network%5Fid matches; the first duplicate
    // wins, and malformed escapes stay as written. The %00 row builds its string by length, since
    // a plain literal would end at the NUL and compare as empty.
    const Case cases[] = {
        {"network_id=net1", "network_id", "net1"},
        {"a=1&network_id=net%20one%2F2", "network_id", "net one/2"},
        {"network_id=a+b", "network_id", "a b"},
        {"network%5Fid=x", "network_id", "x"},
        {"network_id=first&network_id=second", "network_id", "first"},
        {"network_id=%zz%4", "network_id", "%zz%4"},
        {"network_id=%00", "network_id", std::string(1, '\0')},
        {"network_id", "network_id", ""},
        {"other=1", "network_id", std::nullopt},
        {"", "network_id", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(queryParam(c.query, c.key), c.expected) << c.query;
}

// The flag turns plus into a space; %2B decodes to a plus either way and is not turned into a
// space afterwards.
TEST(PercentDecode, KeepsPlusOutsideQueries) {
    EXPECT_EQ(percentDecode("a+b%2B", false), "a+b+");
    EXPECT_EQ(percentDecode("a+b%2B", true), "a b+");
}

TEST(WgKey, AcceptsOnlyKeysThatDecodeToThirtyTwoBytes) {
    struct Case {
        std::string key;
        bool valid;
    };
    // 43 base64 characters carry 258 bits but 32 bytes need 256, so the last character's low two
    // bits must be zero: A (0) and w (48) pass, B (1) does not.
    const Case cases[] = {
        {"Nok71s6/yT/+Z+LQuaZH05vrTxn1tI6O/Z889uqAaiw=", true},
        {std::string(42, 'A') + "A=", true},
        {std::string(42, '/') + "w=", true},
        {std::string(42, 'A') + "B=", false},  // leftover bits set: not 32 bytes
        {std::string(43, 'A') + "", false},
        {std::string(43, 'A') + "A", false},
        {std::string(41, 'A') + "AA==", false},
        {std::string(42, 'A') + "A=\n", false},
        {std::string(41, 'A') + "-AA=", false},
        {std::string(41, 'A') + " AA=", false},
        {"", false},
        {"--help", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidWgKey(c.key), c.valid) << c.key;
}

TEST(InterfaceName, RejectsAnythingThatCouldBeAnOptionOrPath) {
    // The last good name has 15 characters, the longest Linux allows; its counterpart in the bad
    // list has 16.
    for (const char* good : {"hub0", "wg-hub", "a.b_c", "x23456789012345"}) EXPECT_TRUE(isValidInterfaceName(good)) << good;
    for (const char* bad : {"", "-hub", "..", ".", "hub/0", "hub 0", "x234567890123456", "hub0;ls"})
        EXPECT_FALSE(isValidInterfaceName(bad)) << bad;
}

TEST(Ipv4, ParsesStrictDottedQuads) {
    // The first octet is the most significant byte: 100, 64, 1, 2 are 0x64, 0x40, 0x01, 0x02.
    EXPECT_EQ(parseIpv4("100.64.1.2"), 0x64400102u);
    // Zero is a valid result here, so failure has to be an empty optional.
    EXPECT_EQ(parseIpv4("0.0.0.0"), 0u);
    EXPECT_EQ(parseIpv4("255.255.255.255"), 0xffffffffu);
    for (const char* bad : {"256.1.1.1", "1.2.3", "1.2.3.4.5", "01.2.3.4", "1.2.3.4 ", " 1.2.3.4", "1..3.4", "a.b.c.d",
                            "1.2.3.-4", "1.2.3.1000", ""})
        EXPECT_FALSE(parseIpv4(bad)) << bad;
    EXPECT_EQ(formatIpv4(0xc0000201u), "192.0.2.1");
}

TEST(Cidr, RequiresANetworkAddressAndPrefix) {
    // A caller that does not want the reason may pass a null error pointer.
    auto cidr = parseCidr("100.64.1.0/24", nullptr);
    ASSERT_TRUE(cidr);
    // A /24 leaves eight host bits; setting them all turns the last octet into 255.
    EXPECT_EQ(formatIpv4(cidr->broadcast()), "100.64.1.255");
    EXPECT_TRUE(cidr->contains(*parseIpv4("100.64.1.77")));
    EXPECT_FALSE(cidr->contains(*parseIpv4("100.64.2.1")));
    EXPECT_EQ(cidr->str(), "100.64.1.0/24");

    struct Case {
        const char* text;
        // A fragment the error must contain, so that an input is refused for the expected reason
        // and not by accident.
        const char* why;
    };
    const Case bad[] = {
        {"100.64.1.0", "ADDRESS/PREFIX"},       {"100.64.1.5/24", "host bits"}, {"100.64.1.0/33", "prefix"},
        {"100.64.1.0/", "prefix"},              {"100.64.1.0/024", "prefix"},   {"100.64.1/24", "IPv4"},
        {"100.64.1.0/2a", "prefix"},
    };
    for (const auto& c : bad) {
        // Fresh for each case, so a message left by an earlier one cannot satisfy the check.
        std::string error;
        EXPECT_FALSE(parseCidr(c.text, &error)) << c.text;
        EXPECT_NE(error.find(c.why), std::string::npos) << c.text << ": " << error;
    }
}

TEST(ListenAddress, AcceptsNumericHostsAndPorts) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, int>> expected;
    };
    // Port 0 is accepted and 65536 is one past the largest port. IPv6 hosts need brackets, which
    // are dropped from the parsed host; without them, ::1:80 could itself be read as an address.
    const Case cases[] = {
        {"0.0.0.0:10000", std::pair<std::string, int>{"0.0.0.0", 10000}},
        {"127.0.0.1:0", std::pair<std::string, int>{"127.0.0.1", 0}},
        {"[::1]:8080", std::pair<std::string, int>{"::1", 8080}},
        {"localhost:10000", std::pair<std::string, int>{"localhost", 10000}},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {":10000", std::nullopt},
        {"example.com:80", std::nullopt},
        {"::1:80", std::nullopt},
        {"[::g]:80", std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        auto parsed = parseListenAddress(c.text, &error);
        if (c.expected) {
            ASSERT_TRUE(parsed) << c.text << ": " << error;
            EXPECT_EQ(parsed->host, c.expected->first);
            EXPECT_EQ(parsed->port, c.expected->second);
        } else {
            EXPECT_FALSE(parsed) << c.text;
            EXPECT_FALSE(error.empty()) << c.text;
        }
    }
}

TEST(Addresses, EndpointsStayUnambiguous) {
    // An IPv4-mapped IPv6 address, as a dual-stack socket reports an IPv4 peer, is reduced to its
    // dotted form.
    EXPECT_EQ(normalizeRemoteAddress("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(normalizeRemoteAddress("2001:db8::1"), "2001:db8::1");
    EXPECT_EQ(joinHostPort("192.0.2.7", 51820), "192.0.2.7:51820");
    // The brackets keep the port apart from the address's own colons.
    EXPECT_EQ(joinHostPort("2001:db8::1", 51820), "[2001:db8::1]:51820");
}

TEST(JsonDepth, IgnoresBracketsInsideStrings) {
    // The outer object, the array and the inner object make 3. The escaped quote does not end the
    // string, so the brackets after it are not counted either.
    EXPECT_EQ(jsonNestingDepth(R"({"a":[1,{"b":"[[[{{{\"]]"}]})"), 3u);
    // Brackets that are never closed still count.
    EXPECT_EQ(jsonNestingDepth(std::string(500, '[')), 500u);
    EXPECT_EQ(jsonNestingDepth("42"), 0u);
}

TEST(DumpJson, SurvivesBytesThatAreNotUtf8) {
    // The bytes 0xff and 0xfe never occur in UTF-8, and nlohmann's dump() throws on them by
    // default.
    nlohmann::json value = {{"path", std::string("/a\xff\xfe")}};
    EXPECT_NO_THROW(dumpJson(value));
}

TEST(IsoTime, FormatsUtcWithMilliseconds) {
    using namespace std::chrono;
    // 1700000000 whole seconds after the epoch give 22:13:20, and the remaining 123 milliseconds
    // become the fraction.
    system_clock::time_point when{milliseconds(1700000000123)};
    EXPECT_EQ(isoTime(when), "2023-11-14T22:13:20.123Z");
}

}  // namespace
}  // namespace vexo::coord
