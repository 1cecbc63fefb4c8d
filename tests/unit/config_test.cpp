// The configuration file: which files decode to what, the written layout, and
// what load and save do to the file system and the console.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "conf/config.h"
#include "conf/identity.h"
#include "conf/settings.h"
#include "unit_support.h"

// Cases name only the fields they care about; the rest are empty on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vexo {

// GoogleTest finds this printer by argument-dependent lookup, so it has to sit in namespace vexo
// beside Config; inside the unnamed namespace below it would not be found. PrintToString puts each
// field in quotes and escapes control bytes, which keeps an empty field, a lone blank or a NUL
// readable in a failed comparison.
void PrintTo(const Config& c, std::ostream* os) {
  *os << "{api_key=" << ::testing::PrintToString(c.APIKey)
      << " user_id=" << ::testing::PrintToString(c.UserID)
      << " node_name=" << ::testing::PrintToString(c.NodeName)
      << " network_id=" << ::testing::PrintToString(c.NetworkID)
      << " wg_private_key=" << ::testing::PrintToString(c.WGPrivate)
      << " wg_public_key=" << ::testing::PrintToString(c.WGPublic)
      << " assigned_ip=" << ::testing::PrintToString(c.AssignedIP) << "}";
}

namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vexo::testing::ConsoleCapture;
using vexo::testing::readFile;
using vexo::testing::ScopedEnv;
using vexo::testing::TempDir;
using vexo::testing::writeFile;

// The UTF-8 bytes of U+FFFD. The tables expect one of these for each invalid byte, not one for
// each broken sequence.
const std::string kFFFD = "\xEF\xBF\xBD";
const std::string kBOM = "\xEF\xBB\xBF";
// Only this prefix of the save warning is compared. The reason after it depends on the system, so
// the tests just require that there is one.
const std::string kSaveFailed = "\u26A0\uFE0F  保存配置失败: ";

const Config kFull{.APIKey = "ak-1",
                   .UserID = "u-1",
                   .NodeName = "node7",
                   .NetworkID = "net-1",
                   .WGPrivate = "IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=",
                   .WGPublic = "GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=",
                   .AssignedIP = "100.64.0.2"};

// ---------------------------------------------------------------- decoding

struct DecodeCase {
  // Becomes the last part of the generated test name, so it may hold only letters, digits and
  // underscores and must be unique within its table.
  std::string name;
  std::string bytes;
  // Read by DecodeAccepts only; DecodeRejects leaves it empty.
  Config want;
};

// Without this a failing case would be shown by its contents, and one of the inputs is more than
// 200,000 bytes long.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeAccepts : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeAccepts, FillsTheFields) {
  // Starts from an empty record, because decodeConfig leaves fields the document does not give as
  // they were. The comparison then also proves that no other field was touched.
  Config got;
  std::string error;
  ASSERT_TRUE(decodeConfig(GetParam().bytes, got, error)) << error;
  EXPECT_EQ(got, GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeAccepts,
    ::testing::Values(
        DecodeCase{"only_network_id", R"({"network_id":"n"})", {.NetworkID = "n"}},
        DecodeCase{"all_seven",
                   R"({"api_key":"ak-1","user_id":"u-1","node_name":"node7","network_id":"net-1",)"
                   R"("wg_private_key":"IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=",)"
                   R"("wg_public_key":"GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=",)"
                   R"("assigned_ip":"100.64.0.2"})",
                   kFull},
        DecodeCase{"empty_object", "{}", {}},
        DecodeCase{"null_document", "null", {}},
        DecodeCase{"null_document_with_blanks", " \t\r\nnull\r\n", {}},
        DecodeCase{"the_four_blanks_around", " \t\r\n{\"network_id\":\"n\"}\n\r\t ",
                   {.NetworkID = "n"}},
        DecodeCase{"values_kept_untrimmed", R"({"network_id":" ","node_name":"\ta b\n"})",
                   {.NodeName = "\ta b\n", .NetworkID = " "}},
        DecodeCase{"empty_value", R"({"network_id":""})", {}},
        DecodeCase{"escapes_in_values",
                   R"({"node_name":"R\u0026D \"q\" \\ \/ \u2028 \u4e2d 中 😀"})",
                   {.NodeName = "R&D \"q\" \\ / \xE2\x80\xA8 中 中 😀"}},
        DecodeCase{"invalid_utf8_in_value",
                   "{\"node_name\":\"a\xFF" "b\",\"api_key\":\"\xE4\xB8\"}",
                   {.APIKey = kFFFD + kFFFD, .NodeName = "a" + kFFFD + "b"}},
        // keys: exact, then by simple case folding
        DecodeCase{"mixed_case_key", R"({"Network_ID":"a"})", {.NetworkID = "a"}},
        DecodeCase{"upper_case_keys", R"({"NETWORK_ID":"a","WG_PRIVATE_KEY":"p","API_KEY":"k"})",
                   {.APIKey = "k", .NetworkID = "a", .WGPrivate = "p"}},
        DecodeCase{"escaped_ascii_key", R"({"network\u005fid":"a"})", {.NetworkID = "a"}},
        DecodeCase{"kelvin_sign_escaped", R"({"networ\u212A_id":"a"})", {.NetworkID = "a"}},
        DecodeCase{"kelvin_sign_raw_upper", "{\"NETWOR\xE2\x84\xAA_ID\":\"a\"}",
                   {.NetworkID = "a"}},
        DecodeCase{"long_s_escaped", R"({"u\u017Fer_id":"u","a\u017F\u017FIGNED_ip":"1.2.3.4"})",
                   {.UserID = "u", .AssignedIP = "1.2.3.4"}},
        DecodeCase{"long_s_raw", "{\"u\xC5\xBF" "er_id\":\"u\"}", {.UserID = "u"}},
        DecodeCase{"kelvin_sign_in_api_key", "{\"api_\xE2\x84\xAA" "ey\":\"k\"}", {.APIKey = "k"}},
        // repeated keys: the last occurrence wins, but a later null keeps the value
        DecodeCase{"repeated_key", R"({"network_id":"a","network_id":"b"})", {.NetworkID = "b"}},
        DecodeCase{"repeated_in_other_case", R"({"network_id":"a","NETWORK_ID":"b"})",
                   {.NetworkID = "b"}},
        DecodeCase{"exact_key_last", R"({"NETWORK_ID":"b","network_id":"a"})", {.NetworkID = "a"}},
        DecodeCase{"later_null_keeps", R"({"network_id":"a","network_id":null})",
                   {.NetworkID = "a"}},
        DecodeCase{"later_null_other_case_keeps", R"({"network_id":"a","Network_Id":null})",
                   {.NetworkID = "a"}},
        DecodeCase{"null_then_value", R"({"network_id":null,"network_id":"a"})",
                   {.NetworkID = "a"}},
        DecodeCase{"null_alone", R"({"network_id":null,"api_key":null})", {}},
        // keys that match no field are ignored whatever their value holds
        DecodeCase{"unknown_keys_any_shape",
                   R"({"extra":{"network_id":5,"x":[1,{"y":null}]},"n":1e5,"neg":-0.5e-3,)"
                   R"("list":[true,false,null,"s"],"s":"x","network_id ":5,"networkid":true,)"
                   R"("network-id":[],"ńetwork_id":{},"network_id":"n"})",
                   {.NetworkID = "n"}},
        DecodeCase{"unknown_key_invalid_utf8", "{\"network_id\xFF\":\"x\",\"network_id\":\"n\"}",
                   {.NetworkID = "n"}}),
    [](const auto& tpi) { return tpi.param.name; });

class DecodeRejects : public ::testing::TestWithParam<DecodeCase> {};

// Asks only for a refusal and some text. The wording is fixed in DescriptionsNameTheFault, and
// what the record holds after a failure is left open.
TEST_P(DecodeRejects, FailsWithADescription) {
  Config got;
  std::string error;
  EXPECT_FALSE(decodeConfig(GetParam().bytes, got, error));
  EXPECT_FALSE(error.empty());
}

// The s suffix matters for the inputs with a NUL: as a plain literal "{}\0" would be cut at the
// NUL and become the valid document "{}". A value of the wrong type fails the whole document even
// when an earlier occurrence of the key was good, or when the key matches only by folding. The
// nested lists sit under a key that is otherwise ignored, so depth has to be limited there as
// well.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRejects,
    ::testing::Values(
        DecodeCase{"empty_file", "", {}}, DecodeCase{"blanks_only", " \n\t\r", {}},
        DecodeCase{"bom_then_object", kBOM + R"({"network_id":"n"})", {}},
        DecodeCase{"bom_then_null", kBOM + "null", {}},
        DecodeCase{"number_document", "5", {}}, DecodeCase{"text_document", R"("network_id")", {}},
        DecodeCase{"list_document", R"([{"network_id":"n"}])", {}},
        DecodeCase{"true_document", "true", {}}, DecodeCase{"false_document", "false", {}},
        DecodeCase{"two_objects", "{} {}", {}}, DecodeCase{"trailing_garbage", "{}x", {}},
        DecodeCase{"two_nulls", "null null", {}}, DecodeCase{"trailing_nul", "{}\0"s, {}},
        DecodeCase{"nul_then_more", "{\"network_id\":\"n\"}\0{\"network_id\":\"x\""s, {}},
        DecodeCase{"nul_in_text", "{\"network_id\":\"a\0b\"}"s, {}},
        DecodeCase{"form_feed_after", "{}\f", {}}, DecodeCase{"form_feed_before", "\f{}", {}},
        DecodeCase{"vertical_tab_before", "\v{}", {}},
        DecodeCase{"no_break_space_before", "\xC2\xA0{}", {}},
        DecodeCase{"cut_off", R"({"network_id":"n")", {}},
        DecodeCase{"trailing_comma", R"({"network_id":"n",})", {}},
        DecodeCase{"bare_key", R"({network_id:"n"})", {}},
        DecodeCase{"raw_line_break_in_text", "{\"network_id\":\"a\nb\"}", {}},
        DecodeCase{"number_value", R"({"network_id":5})", {}},
        DecodeCase{"fraction_value", R"({"network_id":5.5})", {}},
        DecodeCase{"negative_value", R"({"api_key":-1})", {}},
        DecodeCase{"true_value", R"({"api_key":true})", {}},
        DecodeCase{"false_value", R"({"wg_private_key":false})", {}},
        DecodeCase{"empty_object_value", R"({"node_name":{}})", {}},
        DecodeCase{"object_value", R"({"node_name":{"a":"b"}})", {}},
        DecodeCase{"empty_list_value", R"({"assigned_ip":[]})", {}},
        DecodeCase{"list_value", R"({"user_id":["x"]})", {}},
        DecodeCase{"wrong_type_folded_key", R"({"NETWOR\u212A_ID":5})", {}},
        DecodeCase{"wrong_type_after_good", R"({"network_id":"a","network_id":5})", {}},
        DecodeCase{"too_deep_under_unknown_key",
                   "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}", {}}),
    [](const auto& tpi) { return tpi.param.name; });

// decodeConfig merges into the record it is given: here api_key is replaced, network_id is null
// and stays "net-1", and the five absent keys stay too. A caller that wants only what the file
// says must pass a fresh record.
TEST(DecodeConfig, FieldsTheFileDoesNotGiveKeepTheirValue) {
  Config c = kFull;
  std::string error;
  ASSERT_TRUE(decodeConfig(R"({"api_key":"new","network_id":null})", c, error)) << error;
  Config want = kFull;
  want.APIKey = "new";
  EXPECT_EQ(c, want);
}

// What the operator reads after "配置文件格式错误:" must say what is wrong.
TEST(DecodeConfig, DescriptionsNameTheFault) {
  // The descriptions quote a key as the file spells it, so "Network_ID" is reported in that
  // spelling and not as network_id. The value itself is described by its JSON kind alone.
  struct Case {
    std::string bytes, description;
  };
  for (const Case& c : {
           Case{kBOM + "{}", "the file begins with a UTF-8 byte-order mark"},
           Case{"{}\0"s, "the file holds a NUL byte"},
           Case{"[]", "the file holds a JSON array, not an object"},
           Case{"5", "the file holds a JSON number, not an object"},
           Case{R"("x")", "the file holds a JSON string, not an object"},
           Case{R"({"network_id":5})", "the value of \"network_id\" is a JSON number, not a string"},
           Case{R"({"Network_ID":true})", "the value of \"Network_ID\" is a JSON boolean, not a string"},
           Case{R"({"api_key":[]})", "the value of \"api_key\" is a JSON array, not a string"},
           Case{R"({"node_name":{}})", "the value of \"node_name\" is a JSON object, not a string"},
           Case{"{\"x\":" + std::string(20000, '[') + std::string(20000, ']') + "}", "nesting too deep"},
       }) {
    Config cfg;
    std::string error;
    // Forty bytes are enough to identify a case and keep the one with 40,000 brackets from
    // flooding the log.
    ASSERT_FALSE(decodeConfig(c.bytes, cfg, error)) << c.bytes.substr(0, 40);
    EXPECT_EQ(error, c.description) << c.bytes.substr(0, 40);
  }
}

TEST(DecodeConfig, ErrorNeverQuotesTheFile) {
  const std::string secret = "SECRETyW3MTkbd5Tq9e0ZcDzXQ8rLmN";
  const std::vector<std::string> files{
      R"({"wg_private_key": ")" + secret + R"(=", "x": tru})",
      R"({"wg_private_key": ")" + secret,
      R"({"wg_private_key": ")" + secret + "\x01\"}",
      R"({"wg_private_key": ")" + secret + "\n\"}",
      R"({"wg_private_key": ")" + secret + R"(\x"})",
      R"({"wg_private_key": "a'; )" + secret + "\x01\"}",
      R"({"wg_private_key": "x'; expected )" + secret + "\x01\"}",
      R"({"api_key": 123456789)" + secret + "}",
      R"({"wg_private_key": ")" + secret + R"(" "x": 1})",
      R"({"wg_private_key": 98765432123})",
      R"({"assigned_ip": 9e99999})",
  };
  for (const std::string& bytes : files) {
    Config c;
    std::string error;
    ASSERT_FALSE(decodeConfig(bytes, c, error)) << bytes;
    EXPECT_THAT(error, Not(HasSubstr("SECRET"))) << bytes;
    EXPECT_THAT(error, Not(HasSubstr("98765432123")));
    EXPECT_THAT(error, Not(HasSubstr("99999")));
    EXPECT_FALSE(error.empty());
  }
}

// ---------------------------------------------------------------- encoding

TEST(EncodeConfig, SevenKeysInFieldOrderTwoSpaceIndentNoTrailingNewline) {
  EXPECT_EQ(encodeConfig(kFull),
            "{\n"
            "  \"api_key\": \"ak-1\",\n"
            "  \"user_id\": \"u-1\",\n"
            "  \"node_name\": \"node7\",\n"
            "  \"network_id\": \"net-1\",\n"
            "  \"wg_private_key\": \"IO6DxFB9uaUUVQvwLXhvofC32ILYLpB80oY09Z4cX0o=\",\n"
            "  \"wg_public_key\": \"GivTIKCutfmxCLfBfSu5F5HjdysfE8xP/6O4fw9T1n0=\",\n"
            "  \"assigned_ip\": \"100.64.0.2\"\n"
            "}");
  EXPECT_EQ(encodeConfig(Config{}),
            "{\n  \"api_key\": \"\",\n  \"user_id\": \"\",\n  \"node_name\": \"\",\n"
            "  \"network_id\": \"\",\n  \"wg_private_key\": \"\",\n  \"wg_public_key\": \"\",\n"
            "  \"assigned_ip\": \"\"\n}");
}

TEST(EncodeConfig, TextsFollowTheWritingRule) {
  const std::string out =
      encodeConfig({.NodeName = "R&D 中文 <x>", .NetworkID = "a\"b\\c\nd\x01\xFF"});
  EXPECT_THAT(out, HasSubstr("\n  \"node_name\": \"R\\u0026D 中文 \\u003cx\\u003e\",\n"));
  EXPECT_THAT(out, HasSubstr("\n  \"network_id\": \"a\\\"b\\\\c\\nd\\u0001\\ufffd\",\n"));
}

class ConfigRoundTrip : public ::testing::TestWithParam<Config> {};

TEST_P(ConfigRoundTrip, DecodeOfEncodeGivesTheSameRecord) {
  Config back;
  std::string error;
  ASSERT_TRUE(decodeConfig(encodeConfig(GetParam()), back, error)) << error;
  EXPECT_EQ(back, GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ConfigRoundTrip,
    ::testing::Values(
        Config{}, kFull,
        Config{.APIKey = "\"quoted\" \\back\\slash/", .UserID = "\n\r\t\b\f\x01\x1f\x7f",
               .NodeName = "R&D <lab> 中文节点 😀", .NetworkID = " ",
               .WGPrivate = "\xE2\x80\xA8\xE2\x80\xA9", .WGPublic = "\\u0026 not an escape",
               .AssignedIP = "\0"s},
        Config{.APIKey = std::string(5000, 'k'), .NetworkID = "{\"nested\": [1, 2]}"}));

// Kept apart from the table because the result differs from the input. The table's tests run under
// the suite name Table/ConfigRoundTrip, so this plain TEST does not clash with that fixture.
TEST(ConfigRoundTrip, BytesThatAreNotUtf8ComeBackAsReplacementCharacters) {
  Config back;
  std::string error;
  // C0 AF is an overlong form of the slash and neither byte is valid UTF-8, so the field comes
  // back with two replacement characters between a and b.
  ASSERT_TRUE(decodeConfig(encodeConfig({.NodeName = "a\xC0\xAF" "b"}), back, error)) << error;
  EXPECT_EQ(back.NodeName, "a" + kFFFD + kFFFD + "b");
}

// The sample is text for the operator to read, not output of encodeConfig: it has five keys,
// without user_id and assigned_ip, and the host name is placed between the quotes byte for byte.
TEST(ConfigSample, HostNameGoesInUnescaped) {
  EXPECT_EQ(configSample("node7"),
            "{\n"
            "  \"api_key\": \"从服务端获取\",\n"
            "  \"node_name\": \"node7\",\n"
            "  \"network_id\": \"网络ID\",\n"
            "  \"wg_private_key\": \"\",\n"
            "  \"wg_public_key\": \"\"\n"
            "}");
  EXPECT_THAT(configSample(""), HasSubstr("\n  \"node_name\": \"\",\n"));
  EXPECT_THAT(configSample("a\"b&<c>\\"), HasSubstr("\n  \"node_name\": \"a\"b&<c>\\\",\n"));
}

// ---------------------------------------------------------------- load and save

class ConfigFile : public ::testing::Test {
 protected:
  // config and settings() are global to the process, so each test saves them, starts from an empty
  // record, and puts both back in TearDown, which also runs after a failed ASSERT.
  void SetUp() override {
    savedConfig_ = config;
    savedSettings_ = settings();
    config = Config{};
  }
  void TearDown() override {
    config = savedConfig_;
    settings() = savedSettings_;
  }

  std::string path() const { return dir / "client.json"; }

  // One element for each write expected on the console. The sample contains this machine's host
  // name, so it is built by the same calls and not spelled out.
  std::vector<std::string> missingFileOutput(const std::string& p) const {
    return {"❌ 配置文件不存在: " + p + "\n", "请创建配置文件，示例:\n",
            configSample(getHostname()) + "\n"};
  }

  // Must be declared before env, whose initialiser calls path() and so reads dir. Members are
  // destroyed in reverse order, which means the variable is restored while the directory object
  // still exists.
  TempDir dir;
  ScopedEnv env{"VEXO_CONFIG", path()};
  // writes() gives one string for each write and starts anew after each call; the loops below rely
  // on this when they compare it with the output of a single round.
  ConsoleCapture cap;

 private:
  Config savedConfig_;
  Settings savedSettings_;
};

TEST_F(ConfigFile, LoadsAValidFileSilently) {
  writeFile(path(), encodeConfig(kFull));
  EXPECT_TRUE(loadConfig());
  EXPECT_EQ(config, kFull);
  EXPECT_EQ(cap.text(), "");
}

TEST_F(ConfigFile, LoadStartsFromAFreshRecord) {
  // Fills every field beforehand. If loadConfig decoded straight into the global record, the six
  // fields missing from the file would keep these values.
  config = kFull;
  writeFile(path(), R"({"Network_ID":"other"})");
  EXPECT_TRUE(loadConfig());
  EXPECT_EQ(config, Config{.NetworkID = "other"});
}

// The check on network_id is for the empty text only, with no trimming, so a single blank counts
// as configured.
TEST_F(ConfigFile, SingleBlankNetworkIdPasses) {
  writeFile(path(), R"({"network_id":" "})");
  EXPECT_TRUE(loadConfig());
  EXPECT_EQ(config.NetworkID, " ");
  EXPECT_EQ(cap.text(), "");
}

// Whatever cannot be read as the file counts as missing: the sample in three
// writes, and a FIFO nobody writes to does not block the start-up.
TEST_F(ConfigFile, WhatCannotBeReadAsTheFileCountsAsMissing) {
  struct Case {
    const char* name;
    std::function<int(const char*)> make;  // 0 on success
  };
  // Each round first tries both rmdir and unlink on the path and ignores their results, since at
  // most one can apply. Without that cleanup mkfifo would fail on the directory left by the round
  // before.
  for (const Case& c : {
           Case{"missing", [](const char*) { return 0; }},
           Case{"directory", [](const char* p) { return ::mkdir(p, 0755); }},
           Case{"fifo", [](const char* p) { return ::mkfifo(p, 0600); }},
       }) {
    ::rmdir(path().c_str());
    ::unlink(path().c_str());
    ASSERT_EQ(c.make(path().c_str()), 0) << c.name;
    EXPECT_FALSE(loadConfig()) << c.name;
    EXPECT_EQ(cap.writes(), missingFileOutput(path())) << c.name;
  }
}

TEST_F(ConfigFile, DecodingFailurePrintsTheDescriptionWithoutTheContent) {
  const std::string secret = "SECRETyW3MTkbd5Tq9e0ZcDzXQ8rLmN";
  const std::vector<std::string> files{
      R"({"network_id": 5})", kBOM + R"({"network_id":"n"})", "", "[]",
      R"({"wg_private_key": ")" + secret + "\x01\", \"network_id\": \"n\"}"};
  for (const std::string& bytes : files) {
    writeFile(path(), bytes);
    Config scratch;
    std::string description;
    ASSERT_FALSE(decodeConfig(bytes, scratch, description));
    EXPECT_FALSE(loadConfig());
    EXPECT_THAT(cap.writes(), ElementsAre("❌ 配置文件格式错误: " + description + "\n"))
        << bytes;
    EXPECT_THAT(description, Not(HasSubstr("SECRET")));
  }
}

TEST_F(ConfigFile, OversizedFileIsRefusedWithoutReadingIt) {
  writeFile(path(), "{}");
  // 64 << 20 is 67,108,864 bytes, four times the 16 MiB limit. The added part reads as zeros, so a
  // file that was read and decoded would be reported for its NUL bytes and not for its size.
  ASSERT_EQ(::truncate(path().c_str(), off_t{64} << 20), 0);  // sparse: costs no disk
  EXPECT_FALSE(loadConfig());
  const auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], "❌ 配置文件格式错误: read " + path() + ": file is larger than 16 MiB\n");
}

// All of these decode without error, "null" included, and are refused only by the check that
// follows. In the last one the later occurrence wins, so the "a" before it does not help.
TEST_F(ConfigFile, EmptyOrMissingNetworkIdIsRefused) {
  for (const char* bytes : {"{}", "null", R"({"network_id":null})", R"({"network_id":""})",
                            R"({"api_key":"k","wg_private_key":"p"})",
                            R"({"network_id":"a","network_id":""})"}) {
    writeFile(path(), bytes);
    EXPECT_FALSE(loadConfig()) << bytes;
    EXPECT_THAT(cap.writes(), ElementsAre("❌ 未配置 network_id\n")) << bytes;
  }
}

TEST_F(ConfigFile, EmptyVariableMeansTheDefaultPath) {
  settings().defaultConfigPath = dir / "default.json";
  // Round one gives an empty string, round two an optional without a value; both must lead to
  // settings().defaultConfigPath, for loading and for saving.
  for (const auto& value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    // Overrides the fixture's own variable for this round only; the destructor puts the earlier
    // value back.
    ScopedEnv unset("VEXO_CONFIG", value);
    EXPECT_EQ(configPath(), dir / "default.json");
    EXPECT_FALSE(loadConfig());
    EXPECT_EQ(cap.writes(), missingFileOutput(dir / "default.json"));

    writeFile(dir / "default.json", R"({"network_id":"d"})");
    EXPECT_TRUE(loadConfig());
    EXPECT_EQ(config.NetworkID, "d");
    config.NodeName = "saved";
    saveConfig();
    EXPECT_EQ(readFile(dir / "default.json"), encodeConfig(config));
    // The next round begins by expecting the missing-file output, so the file written in this one
    // has to go.
    ASSERT_EQ(::unlink((dir / "default.json").c_str()), 0);
  }
}

TEST_F(ConfigFile, PathIsResolvedAgainOnEveryCall) {
  writeFile(dir / "a.json", R"({"network_id":"a"})");
  writeFile(dir / "b.json", R"({"network_id":"b"})");
  {
    // Lives only in this block, so the variable has left a.json before b.json is set. A path
    // remembered from the load would send the save back to a.json.
    ScopedEnv a("VEXO_CONFIG", dir / "a.json");
    ASSERT_TRUE(loadConfig());
  }
  ScopedEnv b("VEXO_CONFIG", dir / "b.json");
  saveConfig();  // writes what was loaded from a.json into b.json
  EXPECT_EQ(readFile(dir / "b.json"), encodeConfig({.NetworkID = "a"}));
  ASSERT_TRUE(loadConfig());
  EXPECT_EQ(config.NetworkID, "a");
}

// Saving writes the seven known fields and nothing else, so "extra" disappears from the file and
// "NETWORK_ID" returns as network_id.
TEST_F(ConfigFile, SavedFileLoadsBackAndDropsOtherKeys) {
  writeFile(path(), R"({"NETWORK_ID":"n","extra":{"k":[1,2]},"api_key":"k"})");
  ASSERT_TRUE(loadConfig());
  config.WGPrivate = "R&D \"x\" 中文";
  saveConfig();
  EXPECT_EQ(readFile(path()), encodeConfig(config));
  const Config saved = config;
  config = Config{};
  ASSERT_TRUE(loadConfig());
  EXPECT_EQ(config, saved);
  EXPECT_THAT(dir.entries(), ElementsAre("client.json"));
  EXPECT_EQ(cap.text(), "");
}

TEST_F(ConfigFile, SaveReplacesTheFileWithoutLeavingATemporary) {
  // Overwriting in place without truncating would leave blanks and the old braces behind the new
  // text.
  writeFile(path(), std::string(10000, ' ') + "{}");  // longer than what replaces it
  config = kFull;
  saveConfig();
  EXPECT_EQ(readFile(path()), encodeConfig(kFull));
  EXPECT_THAT(dir.entries(), ElementsAre("client.json"));
  EXPECT_EQ(cap.text(), "");
}

TEST_F(ConfigFile, FailedSaveWarnsAndLeavesTheOldFileWhole) {
  // A file size limit makes every write past 16 bytes fail, as a full disk would.
  const std::string old = encodeConfig(kFull);
  writeFile(path(), old);
  // The 4,000-byte node name makes the new text far longer than the limit set below.
  config = Config{.NodeName = std::string(4000, 'n'), .NetworkID = "new"};
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // The default action of SIGXFSZ ends the process. While it is ignored, a write past the limit
  // returns an error instead, which is the path under test.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tiny = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again, and it does so right after the save, before anything else writes a file.
  tiny.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  saveConfig();
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);

  EXPECT_EQ(readFile(path()), old);
  EXPECT_THAT(dir.entries(), ElementsAre("client.json"));
  const auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], StartsWith(kSaveFailed));
  // The extra 1 stands for the line break, so at least one byte of reason must lie between prefix
  // and end.
  EXPECT_GT(w[0].size(), kSaveFailed.size() + 1) << "no reason given";
  EXPECT_EQ(w[0].back(), '\n');
}

TEST_F(ConfigFile, SaveIntoAMissingDirectoryWarns) {
  ScopedEnv missing("VEXO_CONFIG", dir / "no-such-dir/client.json");
  config = kFull;
  saveConfig();
  const auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], StartsWith(kSaveFailed));
  EXPECT_GT(w[0].size(), kSaveFailed.size() + 1);
  EXPECT_TRUE(dir.entries().empty());
}

TEST_F(ConfigFile, SaveOntoADirectoryWarnsAndChangesNothing) {
  // The configuration path itself is now a directory, and it is not empty, so nothing can take its
  // place without losing the file inside. The entries check also shows that the failed save left
  // no temporary file next to it.
  ASSERT_EQ(::mkdir(path().c_str(), 0755), 0);
  writeFile(path() + "/inside", "kept");
  config = kFull;
  saveConfig();
  const auto w = cap.writes();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_THAT(w[0], StartsWith(kSaveFailed));
  EXPECT_THAT(dir.entries(), ElementsAre("client.json"));
  EXPECT_EQ(readFile(path() + "/inside"), "kept");
}

TEST_F(ConfigFile, SymlinkedPathReplacesTheTargetAndKeepsTheLink) {
  TempDir other;
  writeFile(dir / "real.json", "{}");
  writeFile(other / "far.json", "{}");
  ASSERT_EQ(::symlink("real.json", (dir / "near-link.json").c_str()), 0);
  ASSERT_EQ(::symlink((other / "far.json").c_str(), (dir / "far-link.json").c_str()), 0);
  // A link to a link: chain.json leads to near-link.json and on to real.json. Only the last file
  // may be replaced, and both links must survive.
  ASSERT_EQ(::symlink("near-link.json", (dir / "chain.json").c_str()), 0);
  config = kFull;

  struct Case {
    // linkText is what the link literally contains, relative or absolute, so rewriting a link to
    // an equivalent path also counts as a change.
    std::string link, target, linkText;
  };
  for (const Case& c : {Case{"near-link.json", dir / "real.json", "real.json"},
                        Case{"far-link.json", other / "far.json", other / "far.json"},
                        Case{"chain.json", dir / "real.json", "near-link.json"}}) {
    // Two of the cases share real.json. Without this reset the chain case would find the right
    // content left by the first one even if its own save did nothing.
    writeFile(c.target, "{}");
    ScopedEnv link("VEXO_CONFIG", dir / c.link);
    saveConfig();
    struct stat st;
    // lstat looks at the link itself; stat would follow it and report a regular file.
    ASSERT_EQ(::lstat((dir / c.link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.link;
    EXPECT_EQ(std::filesystem::read_symlink(dir / c.link).string(), c.linkText);
    EXPECT_EQ(readFile(c.target), encodeConfig(kFull)) << c.link;
  }
  EXPECT_THAT(dir.entries(), ::testing::UnorderedElementsAre("real.json", "near-link.json",
                                                              "far-link.json", "chain.json"));
  EXPECT_THAT(other.entries(), ElementsAre("far.json"));
  EXPECT_EQ(cap.text(), "");
}

TEST_F(ConfigFile, DanglingSymlinkCreatesItsTarget) {
  // The link text is relative, so it has to be resolved against the directory of the link and not
  // the working directory of the process.
  ASSERT_EQ(::symlink("made.json", path().c_str()), 0);
  config = kFull;
  saveConfig();
  struct stat st;
  ASSERT_EQ(::lstat(path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(readFile(dir / "made.json"), encodeConfig(kFull));
}

// Follows links and keeps the permission bits with setuid, setgid and sticky, dropping the file
// type. It uses EXPECT because an ASSERT cannot be used in a function that returns a value.
mode_t modeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigFile, ExistingFileKeepsOwnerBitsButLosesGroupAndOtherAccess) {
  struct Case {
    mode_t before, after;
  };
  config = kFull;
  // Each expected mode is the old one with 0700 applied as a mask: 0750 gives 0700, 0604 gives
  // 0600, and 0400 stays 0400 with no owner bit added.
  for (const Case& c : {Case{0644, 0600}, Case{0600, 0600}, Case{0400, 0400}, Case{0666, 0600},
                        Case{0750, 0700}, Case{0604, 0600}, Case{0200, 0200}}) {
    writeFile(path(), "{}");
    // Set explicitly, since the mode a file gets at creation also depends on the umask.
    ASSERT_EQ(::chmod(path().c_str(), c.before), 0);
    saveConfig();
    EXPECT_EQ(modeOf(path()), c.after) << std::oct << "before 0" << c.before;
    EXPECT_EQ(readFile(path()), encodeConfig(kFull));
  }
  EXPECT_EQ(cap.text(), "");
}

TEST_F(ConfigFile, NewFileIs0600LessTheUmask) {
  struct Case {
    mode_t umask, mode;
  };
  config = kFull;
  // The expected mode is 0600 without the bits in the umask. 0277 contains 0200 and leaves 0400,
  // while 0177 touches no bit of 0600. The file is removed first, because an existing one would
  // pass on its own mode.
  for (const Case& c : {Case{022, 0600}, Case{077, 0600}, Case{0, 0600}, Case{0277, 0400},
                        Case{0177, 0600}, Case{0377, 0400}}) {
    ::unlink(path().c_str());
    // The umask belongs to the whole process, so it is changed around the save alone.
    const mode_t old = ::umask(c.umask);
    saveConfig();
    ::umask(old);
    EXPECT_EQ(modeOf(path()), c.mode) << std::oct << "umask 0" << c.umask;
    EXPECT_EQ(readFile(path()), encodeConfig(kFull));
  }
}

// A file that is replaced by a new one would belong to whoever saves, here root, unless owner and
// group are carried over. The odd ids 1234 and 4321 make that visible.
TEST_F(ConfigFile, ExistingFileKeepsItsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner needs root";
  writeFile(path(), "{}");
  ASSERT_EQ(::chown(path().c_str(), 1234, 4321), 0);
  ASSERT_EQ(::chmod(path().c_str(), 0640), 0);
  config = kFull;
  saveConfig();
  struct stat st;
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(readFile(path()), encodeConfig(kFull));
}

}  // namespace
}  // namespace vexo
