// The network's DNS: which servers a join's `dns` gives, which domains
// VEXO_DNS_DOMAINS names, which way the host takes them, and the exact
// resolvectl and resolvconf inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "net/dns.h"
#include "status/status.h"

namespace vexo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Test names from the cases' own names.
struct CaseName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& p) const {
    // GoogleTest accepts only letters, digits and underscores in these names, so "one text"
    // becomes one_text. Two cases of a table must differ in more than punctuation, or their test
    // names collide.
    std::string n;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (char ch : std::string(p.param.name)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return n;
  }
};

struct ServersCase {
  const char* name;
  const char* dns;  // the join's value as JSON; "" for absent
  std::vector<std::string> servers;
  std::vector<std::string> skipped;  // as JSON
};

// GoogleTest finds this overload by argument lookup and prints the case's name with it; without
// it, a failure would show the struct's raw bytes.
void PrintTo(const ServersCase& c, std::ostream* os) { *os << c.name; }

class ParseDnsServers : public ::testing::TestWithParam<ServersCase> {};

TEST_P(ParseDnsServers, Table) {
  const ServersCase& c = GetParam();
  Json v;
  // An empty text stands for a join without the key and is passed as a null pointer, while "null"
  // gives a pointer to a null Json. These are different inputs, and neither may yield a server or
  // a skipped value.
  if (*c.dns != '\0') v = Json::parse(c.dns);
  const DnsServers got = parseDnsServers(*c.dns != '\0' ? &v : nullptr);
  EXPECT_THAT(got.servers, ElementsAreArray(c.servers)) << c.name;
  std::vector<std::string> skipped;
  // Comparing the JSON text keeps the types apart: a skipped number shows as 5, a skipped text
  // with its quotes.
  for (const Json& s : got.skipped) skipped.push_back(s.dump());
  EXPECT_THAT(skipped, ElementsAreArray(c.skipped)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Values, ParseDnsServers,
    ::testing::Values(
        ServersCase{"absent", "", {}, {}}, ServersCase{"null", "null", {}, {}},
        ServersCase{"one text", R"("192.0.2.53")", {"192.0.2.53"}, {}},
        ServersCase{"a list, in order", R"(["198.51.100.53","192.0.2.53"])", {"198.51.100.53", "192.0.2.53"}, {}},
        ServersCase{"IPv6, written the usual way", R"(["2001:DB8:0:0::53","::ffff:192.0.2.1"])",
                    {"2001:db8::53", "::ffff:192.0.2.1"}, {}},
        ServersCase{"repeats once", R"(["192.0.2.53","192.0.2.53","2001:db8::53","2001:0db8::53"])",
                    {"192.0.2.53", "2001:db8::53"}, {}},
        ServersCase{"mixed: the addresses stay, the rest is skipped",
                    R"(["192.0.2.53","dns.example",5,null,"192.0.2.54:53",["192.0.2.55"],"2001:db8::53"])",
                    {"192.0.2.53", "2001:db8::53"},
                    {R"("dns.example")", "5", "null", R"("192.0.2.54:53")", R"(["192.0.2.55"])"}},
        ServersCase{"garbage text", R"("192.0.2.53, 192.0.2.54")", {}, {R"("192.0.2.53, 192.0.2.54")"}},
        ServersCase{"not a text or list", R"({"primary":"192.0.2.53"})", {}, {R"({"primary":"192.0.2.53"})"}},
        ServersCase{"a number", "8.8", {}, {"8.8"}},
        ServersCase{"no leading zeros, no short forms, no zone",
                    R"(["192.0.2.053","192.0.2","fe80::1%eth0"," 192.0.2.53"])", {},
                    {R"("192.0.2.053")", R"("192.0.2")", R"("fe80::1%eth0")", R"(" 192.0.2.53")"}},
        ServersCase{"the unspecified address means this host", R"(["0.0.0.0","::"])", {},
                    {R"("0.0.0.0")", R"("::")"}},
        ServersCase{"empty list and empty text", R"(["",[]])", {}, {R"("")", "[]"}},
        ServersCase{"empty list", "[]", {}, {}}),
    CaseName());

TEST(ParseDnsDomains, CommaListTrimmedLowerCasedWithoutRepeats) {
  std::vector<std::string> skipped;
  // Blanks, a leading ~ and a final dot are removed and the rest is lower-cased, so "
  // ~Lab.Example." gives lab.example. The empty item between two commas is dropped without being
  // reported, and the second corp.example is a repeat.
  EXPECT_THAT(parseDnsDomains(" corp.example, ~Lab.Example.,,corp.example,a_b-c.x ", skipped),
              ElementsAre("corp.example", "lab.example", "a_b-c.x"));
  EXPECT_THAT(skipped, IsEmpty());
}

TEST(ParseDnsDomains, NamesThatAreNoDomainAreSkippedAsGiven) {
  std::vector<std::string> skipped;
  // DNS allows 63 bytes in a label, so 64 is the shortest length that must be refused.
  const std::string longLabel(64, 'a');
  // "." and "~" have nothing left once dot and tilde are removed. Unlike an item that was empty
  // from the start, they are reported, in the form they were given.
  EXPECT_THAT(parseDnsDomains("ok.example,bad..x,-lead.x,trail-.x,sp ace.x,.,~,semi;colon," + longLabel + ".x", skipped),
              ElementsAre("ok.example"));
  EXPECT_THAT(skipped, ElementsAre("bad..x", "-lead.x", "trail-.x", "sp ace.x", ".", "~", "semi;colon",
                                   longLabel + ".x"));
  // Cleared so that the second check sees only what the empty list adds.
  skipped.clear();
  EXPECT_THAT(parseDnsDomains("", skipped), IsEmpty());
  EXPECT_THAT(skipped, IsEmpty());
}

struct HostCase {
  const char* name;
  DnsHost host;
  DnsVia want;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class ChooseDnsVia : public ::testing::TestWithParam<HostCase> {};

TEST_P(ChooseDnsVia, Table) {
  std::string why;
  EXPECT_EQ(chooseDnsVia(GetParam().host, why), GetParam().want) << GetParam().name;
  // A reason is given exactly when no way was found; a chosen way must leave why empty.
  EXPECT_EQ(why.empty(), GetParam().want != DnsVia::None) << GetParam().name << ": " << why;
}

const char* kStub = "# managed by systemd-resolved\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch .\n";
const char* kPlain = "nameserver 192.0.2.1\n# nameserver 127.0.0.53\n";
const char* kNssResolve = "passwd: files\nhosts:          files resolve [!UNAVAIL=return] dns myhostname\n";
// "resolve" occurs only after a # in both lines, once behind real entries and once in a line that
// is a comment as a whole.
const char* kNssPlain = "hosts: files dns # resolve would come here\n#hosts: resolve\n";

// A host is given as whether systemd-resolved runs, the resolv.conf text, the nsswitch.conf text
// and whether resolvconf is there. Running is not enough for Resolved: resolv.conf must name its
// stub, or the hosts line must list resolve. Stub text without the running service does not count
// either. Failing that, resolvconf is used if present.
INSTANTIATE_TEST_SUITE_P(
    Values, ChooseDnsVia,
    ::testing::Values(HostCase{"resolved, stub", {true, kStub, kNssPlain, true}, DnsVia::Resolved},
                      HostCase{"resolved, nss-resolve", {true, kPlain, kNssResolve, false}, DnsVia::Resolved},
                      HostCase{"resolved, hosts:resolve without blank", {true, kPlain, "hosts:resolve files", false},
                               DnsVia::Resolved},
                      HostCase{"resolved, proxy stub", {true, "nameserver 127.0.0.54", "", false}, DnsVia::Resolved},
                      HostCase{"resolved running but not the resolver", {true, kPlain, kNssPlain, true},
                               DnsVia::Resolvconf},
                      HostCase{"stub left behind, resolved stopped", {false, kStub, kNssResolve, true},
                               DnsVia::Resolvconf},
                      HostCase{"resolved not the resolver, no resolvconf", {true, kPlain, kNssPlain, false},
                               DnsVia::None},
                      HostCase{"nothing at all", {false, "", "", false}, DnsVia::None}),
    CaseName());

TEST(ResolvedApplyArgs, DomainsBeforeServersThenDefaultRoute) {
  using Args = std::vector<std::string>;
  // Without domains the link takes all names: "~." routes every query to it and default-route is
  // yes. The domain command comes first, so routing is already settled when the servers become
  // usable.
  EXPECT_THAT(resolvedApplyArgs("wg0", {"192.0.2.53", "2001:db8::53"}, {}),
              ElementsAre(Args{"domain", "wg0", "~."}, Args{"dns", "wg0", "192.0.2.53", "2001:db8::53"},
                          Args{"default-route", "wg0", "yes"}));
  // With domains the ~ marks each as a routing domain, which is not used to complete short names,
  // and default-route no keeps other queries away from this link.
  EXPECT_THAT(resolvedApplyArgs("vexo-relay", {"192.0.2.53"}, {"corp.example", "lab.example"}),
              ElementsAre(Args{"domain", "vexo-relay", "~corp.example", "~lab.example"},
                          Args{"dns", "vexo-relay", "192.0.2.53"}, Args{"default-route", "vexo-relay", "no"}));
}

TEST(ResolvedShowsServers, SameSetInAnyOrderAndForm) {
  // The readings below list these in another order or spelling, so the comparison cannot be one of
  // plain text.
  const std::vector<std::string> want{"192.0.2.53", "2001:db8::53"};
  EXPECT_TRUE(resolvedShowsServers("Link 7 (wg0): 2001:DB8::53 192.0.2.53\n", want));
  // resolvectl may add a server name after # or an interface after %; both are cut off before the
  // addresses are compared.
  EXPECT_TRUE(resolvedShowsServers("Link 7 (wg0): 192.0.2.53#dns.example 2001:db8::53%7\n", want));
  EXPECT_FALSE(resolvedShowsServers("Link 7 (wg0):\n", want)) << "a restarted resolved forgot them";
  EXPECT_FALSE(resolvedShowsServers("Link 7 (wg0): 192.0.2.53\n", want));
  // An extra server is a mismatch just as a missing one is: the sets must be equal.
  EXPECT_FALSE(resolvedShowsServers("Link 7 (wg0): 192.0.2.53 2001:db8::53 198.51.100.53\n", want));
  EXPECT_FALSE(resolvedShowsServers("Failed to resolve interface \"wg0\": No such device\n", want));
  EXPECT_FALSE(resolvedShowsServers("", want));
}

TEST(ResolvconfInput, OneNameserverLinePerServer) {
  // The last line ends with a line break too.
  EXPECT_EQ(resolvconfInput({"192.0.2.53", "2001:db8::53"}), "nameserver 192.0.2.53\nnameserver 2001:db8::53\n");
}

TEST(DnsStatusText, RoundTripsThroughTheStatusFile) {
  // The three values cover an applied state, a failure without a method, and a text with quotes, a
  // line break and markup characters, which must survive escaping in the file.
  for (const DnsStatus& d :
       {DnsStatus{true, "systemd-resolved", {"192.0.2.53", "2001:db8::53"}, {"~."}, ""},
        DnsStatus{false, "", {"192.0.2.53"}, {}, "systemd-resolved does not run and there is no resolvconf program"},
        DnsStatus{false, "resolvconf", {}, {}, "odd \"text\"\n<&>"}}) {
    Status s;
    s.version = "7.55-headless";
    s.dns = d;
    Status back;
    std::string error;
    ASSERT_TRUE(decodeStatus(encodeStatus(s), back, error)) << error << "\n" << encodeStatus(s);
    EXPECT_EQ(back.dns, s.dns) << encodeStatus(s);
  }
  Status none, back;
  std::string error;
  ASSERT_TRUE(decodeStatus(encodeStatus(none), back, error)) << error;
  EXPECT_FALSE(back.dns.has_value());
  // An unset dns leaves the key out altogether, so reading the file back gives an unset value
  // again and not an empty one.
  EXPECT_EQ(encodeStatus(none).find("dns"), std::string::npos) << "a status without DNS names none";
  // emplace() only provides an object to decode into. The type is checked strictly: the text "yes"
  // is no boolean, and in the next line a number among the servers fails the whole decoding.
  EXPECT_FALSE(decodeDnsStatus(Json::parse(R"({"applied":"yes"})"), none.dns.emplace(), error));
  EXPECT_FALSE(decodeDnsStatus(Json::parse(R"({"applied":true,"servers":[5]})"), none.dns.emplace(), error));
}

}  // namespace
}  // namespace vexo
