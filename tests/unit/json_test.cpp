// The JSON writer's escaping rule, the default text form of values and the
// reader's handling of hostile or broken input.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"

namespace vexo {
namespace {

using namespace std::string_literals;

// Pins down the exact text that quoteJson, compactObject, formatNumber and textForm produce, and
// what decodeJsonValue accepts, repairs or refuses. The writing rules are mostly checked by
// tables: a row holds an input and the wanted text, a PrintTo overload shows the row when it
// fails, and one TEST_P body compares the two. The decoding tests go through decodeOk where a body
// must be accepted, and call decodeJsonValue directly where a refusal is possible. Tests share no
// mutable state, so they can run in any order.
const std::string kFFFD = "\xEF\xBF\xBD";

// Both fields are std::string and not const char*, so that a row can hold a NUL byte: "\0"s has
// length 1, where a C string would end at once.
struct QuoteCase {
  std::string in;
  std::string want;  // without the surrounding quotes
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// QuoteCase. PrintToString escapes unprintable bytes, which keeps rows of broken UTF-8 readable in
// a failure message.
void PrintTo(const QuoteCase& c, std::ostream* os) { *os << ::testing::PrintToString(c.in); }

class QuoteJsonTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteJsonTest, EscapesByTheWritingRule) {
  // The quotes are added here, so the table leaves them out, and the empty input must still give
  // the two characters "".
  EXPECT_EQ(quoteJson(GetParam().in), "\"" + GetParam().want + "\"");
}

// Hex escapes in C++ literals are greedy, so a byte followed by a letter or a
// digit is written as two adjacent literals.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteJsonTest,
    ::testing::Values(
        QuoteCase{"", ""}, QuoteCase{"plain text 123", "plain text 123"},
        QuoteCase{"\"", "\\\""}, QuoteCase{"\\", "\\\\"}, QuoteCase{"a\\\"b", "a\\\\\\\"b"},
        QuoteCase{"\n\r\t", "\\n\\r\\t"},
        // every other control byte, backspace and form feed included, as \u00xx lower case
        QuoteCase{"\0"s, "\\u0000"}, QuoteCase{"\x01", "\\u0001"}, QuoteCase{"\b", "\\u0008"},
        QuoteCase{"\f", "\\u000c"}, QuoteCase{"\v", "\\u000b"}, QuoteCase{"\x1b", "\\u001b"},
        QuoteCase{"\x1f", "\\u001f"},
        QuoteCase{"<", "\\u003c"}, QuoteCase{">", "\\u003e"}, QuoteCase{"&", "\\u0026"},
        QuoteCase{"<a href=\"x\">&amp;</a>",
                  "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
        // unchanged: solidus, DEL, non-ASCII text, U+FFFD itself, the neighbours of U+2028/9
        QuoteCase{"/", "/"}, QuoteCase{"http://a/b", "http://a/b"}, QuoteCase{"\x7f", "\x7f"},
        QuoteCase{"中文网络", "中文网络"}, QuoteCase{"é😀", "é😀"}, QuoteCase{kFFFD, kFFFD},
        QuoteCase{"\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA"},
        QuoteCase{"\xED\x9F\xBF", "\xED\x9F\xBF"},          // U+D7FF, just below the surrogates
        QuoteCase{"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last code point
        QuoteCase{"\xE2\x80\xA8", "\\u2028"}, QuoteCase{"\xE2\x80\xA9", "\\u2029"},
        QuoteCase{"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c", "a\\u2028b\\u2029c"},
        // one \ufffd for every byte that is not part of valid UTF-8
        QuoteCase{"\xFF", "\\ufffd"}, QuoteCase{"\x80", "\\ufffd"},
        QuoteCase{"a\xFE" "b", "a\\ufffdb"},
        QuoteCase{"\xC0\x80", "\\ufffd\\ufffd"},                            // overlong NUL
        QuoteCase{"\xC1\xBF", "\\ufffd\\ufffd"},                            // overlong DEL
        QuoteCase{"\xE0\x80\xAF", "\\ufffd\\ufffd\\ufffd"},                 // overlong "/"
        QuoteCase{"\xF0\x80\x80\xAF", "\\ufffd\\ufffd\\ufffd\\ufffd"},      // overlong "/"
        QuoteCase{"\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},                 // U+D800
        QuoteCase{"\xED\xBF\xBF", "\\ufffd\\ufffd\\ufffd"},                 // U+DFFF
        QuoteCase{"\xED\xA0\xBD\xED\xB8\x80",                               // a CESU-8 pair
                  "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
        QuoteCase{"\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},      // U+110000
        QuoteCase{"\xF5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
        QuoteCase{"\xE4\xB8", "\\ufffd\\ufffd"},                            // cut-off 中
        QuoteCase{"a\xE4\xB8" "b", "a\\ufffd\\ufffdb"},
        QuoteCase{"\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd"},                 // cut-off 😀
        QuoteCase{"\xE4中", "\\ufffd中"},
        QuoteCase{"中\xAD", "中\\ufffd"},                                  // stray continuation
        QuoteCase{"\xFF<\n", "\\ufffd\\u003c\\n"}));

TEST(CompactObject, SortsKeysByByteOrderWithoutBlanks) {
  EXPECT_EQ(compactObject({}), "{}");
  // The pairs go in as status, node_id and must come out the other way round, so keeping the
  // insertion order would fail.
  EXPECT_EQ(compactObject({{"status", "online"}, {"node_id", "abc"}}),
            R"({"node_id":"abc","status":"online"})");
  // Upper case sorts before "_", "_" before lower case, and any non-ASCII byte last.
  EXPECT_EQ(compactObject({{"ab", "1"}, {"é", "2"}, {"a_b", "3"}, {"Z", "4"}, {"a", "5"}}),
            R"({"Z":"4","a":"5","a_b":"3","ab":"1","é":"2"})");
}

TEST(CompactObject, EscapesKeysAndValuesByTheWritingRule) {
  EXPECT_EQ(compactObject({{"name", "R&D <lab>"}, {"k\"", "a\nb\xFF"}}),
            R"({"k\"":"a\nb\ufffd","name":"R\u0026D \u003clab\u003e"})");
}

struct NumberCase {
  double in;
  std::string want;
};

// Prints the wanted text because a stream's default six significant digits would show 0.1 + 0.2 as
// 0.3 and hide which row failed.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.want; }

class FormatNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(FormatNumberTest, ShortestRoundTripWithExponentOutsideTheWindow) {
  const std::string got = formatNumber(GetParam().in);
  EXPECT_EQ(got, GetParam().want);
  // Guards the table as well as the function, since a wanted text with too few digits would read
  // back as another double. It cannot tell -0 from 0, which compare equal; only the text
  // comparison above checks that sign.
  EXPECT_EQ(std::strtod(got.c_str(), nullptr), GetParam().in) << "does not read back";
}

// The rows sit on both edges of the plain notation: 0.0001 and 999999 stay plain, 1e-05 and 1e+06
// take an exponent of at least two digits. The size of the value decides, not the number of
// digits, so 123456.5 stays plain. 18446744073709551615.0 is already rounded to 2^64 as a double,
// hence the final 2 in its text.
INSTANTIATE_TEST_SUITE_P(
    Table, FormatNumberTest,
    ::testing::Values(
        NumberCase{0, "0"}, NumberCase{-0.0, "-0"}, NumberCase{1, "1"}, NumberCase{-2.5, "-2.5"},
        NumberCase{100, "100"}, NumberCase{0.1, "0.1"},
        NumberCase{0.1 + 0.2, "0.30000000000000004"}, NumberCase{123456, "123456"},
        NumberCase{999999, "999999"}, NumberCase{123456.5, "123456.5"},
        NumberCase{1e6, "1e+06"}, NumberCase{-1e6, "-1e+06"}, NumberCase{1234567, "1.234567e+06"},
        NumberCase{0.0001, "0.0001"}, NumberCase{0.00012, "0.00012"}, NumberCase{1e-5, "1e-05"},
        NumberCase{1.5e-5, "1.5e-05"}, NumberCase{-1e-7, "-1e-07"}, NumberCase{1e21, "1e+21"},
        NumberCase{1e100, "1e+100"}, NumberCase{9007199254740992.0, "9.007199254740992e+15"},
        NumberCase{5e-324, "5e-324"}, NumberCase{DBL_MAX, "1.7976931348623157e+308"},
        NumberCase{18446744073709551615.0, "1.8446744073709552e+19"}));

struct TextFormCase {
  std::string json;  // parsed with the library's own parser, integers kept
  std::string want;
};

void PrintTo(const TextFormCase& c, std::ostream* os) { *os << c.json; }

class TextFormTest : public ::testing::TestWithParam<TextFormCase> {};

TEST_P(TextFormTest, PrintsTheDefaultTextForm) {
  // Json::parse keeps integers as integers, unlike decodeJsonValue, so the row 1000000 shows that
  // an integer is printed as the equal double would be, 1e+06. The value needs a name because
  // textForm takes a pointer.
  const Json v = Json::parse(GetParam().json);
  EXPECT_EQ(textForm(&v), GetParam().want);
}

// Strings are printed bare, inside containers too, so the form cannot be read back: the single
// element "x y" looks like two. Keys are sorted by bytes at each level, which puts Z before a and
// é last.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFormTest,
    ::testing::Values(
        TextFormCase{"null", "<nil>"}, TextFormCase{R"("text")", "text"},
        TextFormCase{R"("a \"q\" \\ \n <&>")", "a \"q\" \\ \n <&>"}, TextFormCase{R"("")", ""},
        TextFormCase{"true", "true"}, TextFormCase{"false", "false"},
        TextFormCase{"1000000", "1e+06"}, TextFormCase{"-7", "-7"}, TextFormCase{"0.5", "0.5"},
        TextFormCase{"18446744073709551615", "1.8446744073709552e+19"},
        TextFormCase{"[]", "[]"}, TextFormCase{"{}", "map[]"},
        TextFormCase{R"(["a","b"])", "[a b]"}, TextFormCase{"[null]", "[<nil>]"},
        TextFormCase{R"([1,[2,[3,[]]],"x y"])", "[1 [2 [3 []]] x y]"},
        TextFormCase{R"({"b":1,"a":"x","Z":null})", "map[Z:<nil> a:x b:1]"},
        TextFormCase{R"({"é":1,"z":2,"_":3})", "map[_:3 z:2 é:1]"},
        TextFormCase{R"([{"k":"v","j":[true,false]},{}])", "[map[j:[true false] k:v] map[]]"},
        TextFormCase{R"({"m":{"n":{"o":1e-5}}})", "map[m:map[n:map[o:1e-05]]]"}));

// A null pointer stands for a value that is not there and prints the same as a JSON null.
TEST(TextForm, AbsentValuePrintsNil) { EXPECT_EQ(textForm(nullptr), "<nil>"); }

Json decodeOk(const std::string& body) {
  Json out;
  std::string error;
  // EXPECT and not ASSERT, because the ASSERT macros return without a value and so only compile in
  // void functions. After a failure the caller still goes on with whatever out holds.
  EXPECT_TRUE(decodeJsonValue(body, out, &error))
      << ::testing::PrintToString(body) << ": " << error;
  return out;
}

TEST(DecodeJsonValue, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(decodeOk("\"a\xFF" "b\"").get<std::string>(), "a" + kFFFD + "b");
  EXPECT_EQ(decodeOk("\"\xE4\xB8\"").get<std::string>(), kFFFD + kFFFD);
  EXPECT_EQ(decodeOk("\"\xED\xA0\x80\"").get<std::string>(), kFFFD + kFFFD + kFFFD);
  EXPECT_EQ(decodeOk("\"\xC0\xAF\"").get<std::string>(), kFFFD + kFFFD);
  const Json obj = decodeOk("{\"k\xFE\":\"\xF4\x90\x80\x80\"}");
  ASSERT_TRUE(obj.contains("k" + kFFFD));
  EXPECT_EQ(obj["k" + kFFFD], kFFFD + kFFFD + kFFFD + kFFFD);
  // Valid text, escaped or raw, is kept as it is.
  EXPECT_EQ(decodeOk(R"("\ud83d\ude00 \u4e2d 中")").get<std::string>(), "😀 中 中");
  // Long plain runs on either side, a bad byte at every offset within eight.
  for (size_t before = 0; before < 20; ++before) {
    const std::string left(before, 'a'), right(13, 'b');
    EXPECT_EQ(decodeOk("\"" + left + "\xFF" + right + "\"").get<std::string>(), left + kFFFD + right) << before;
    EXPECT_EQ(decodeOk("\"" + left + "中" + right + "\"").get<std::string>(), left + "中" + right) << before;
  }
}

TEST(DecodeJsonValue, LoneSurrogateEscapeIsRefusedOrReplaced) {
  // A high half alone, a low half followed by text, and a high half followed by an escape that is
  // not a low half.
  for (const char* body : {R"("\ud800")", R"("\udc00x")", R"("\ud83d\u0041")"}) {
    Json out;
    // Either outcome passes, but an accepted string must show the replacement character and a
    // refusal must leave null.
    if (decodeJsonValue(body, out)) {
      EXPECT_NE(out.get<std::string>().find(kFFFD), std::string::npos) << body;
    } else {
      EXPECT_TRUE(out.is_null()) << body;
    }
  }
}

TEST(DecodeJsonValue, BrokenBodiesFailAndLeaveNull) {
  // An empty or blank body counts as a failure, not as null. The last body has a raw tab inside a
  // string, which JSON allows only as an escape.
  const std::vector<std::string> bodies{
      "", "   \n", "{", "{\"a\":", "{\"a\":1", "[1,2", "\"abc", "tru", "nul", "-", "1e",
      "{\"a\" 1}", "{a:1}", "{'a':1}", "[1,]", "{\"a\":1,}", "NaN", "Infinity", "}",
      "\"tab\there\""};
  for (const std::string& body : bodies) {
    // Starts with old content so that a decoder which fails without resetting its output is
    // caught.
    Json out = Json::object({{"stale", true}});
    std::string error;
    EXPECT_FALSE(decodeJsonValue(body, out, &error)) << ::testing::PrintToString(body);
    EXPECT_TRUE(out.is_null()) << ::testing::PrintToString(body);
    EXPECT_FALSE(error.empty()) << ::testing::PrintToString(body);
  }
}

TEST(DecodeJsonValue, NumbersOutsideTheDoubleRangeFail) {
  // The largest double is about 1.8e308, so 1e309 is already too big. The last two bodies show
  // that one such number deep inside refuses the whole body.
  for (const char* body : {"1e400", "-1e400", R"({"n":1e309})", "[1,2,1e99999]"}) {
    Json out;
    EXPECT_FALSE(decodeJsonValue(body, out)) << body;
  }
  EXPECT_EQ(decodeOk("1e308").get<double>(), 1e308);
}

TEST(DecodeJsonValue, EveryNumberBecomesADouble) {
  // 18446744073709551615 is the largest unsigned 64-bit value and the next number no longer fits,
  // yet both must come out as the same type.
  for (const char* body : {"5", "-5", "18446744073709551615", "18446744073709551616", "0.5"}) {
    EXPECT_TRUE(decodeOk(body).is_number_float()) << body;
  }
  const Json big = decodeOk("18446744073709551615");
  EXPECT_EQ(textForm(&big), "1.8446744073709552e+19");
}

// Repeats open and then close depth times: nested(2, "[", "]") gives [[]].
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  s.reserve(depth * (open.size() + close.size()));
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(DecodeJsonValue, NestingIsBoundedByTheDepthLimit) {
  Json out;
  // The innermost empty array counts as a level, so exactly kMaxJsonDepth brackets pass and one
  // more fails. The second call reuses the filled out, which shows that a refusal clears it.
  EXPECT_TRUE(decodeJsonValue(nested(kMaxJsonDepth, "[", "]"), out));
  EXPECT_FALSE(decodeJsonValue(nested(kMaxJsonDepth + 1, "[", "]"), out));
  EXPECT_TRUE(out.is_null());
}

TEST(DecodeJsonValue, VeryDeepNestingFailsWithoutCrashing) {
  Json out;
  std::string error;
  EXPECT_FALSE(decodeJsonValue(nested(100000, "[", "]"), out, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(decodeJsonValue(nested(100000, R"({"a":)", "}"), out));
  // Opened and never closed: the partial tree is freed on the way out.
  EXPECT_FALSE(decodeJsonValue(std::string(100000, '['), out));
}

TEST(DecodeJsonValue, RepeatedKeyLastWins) {
  // The wanted side is written as 3.0 because decoding yields doubles.
  EXPECT_EQ(decodeOk(R"({"a":1,"b":2,"a":3})"), Json::parse(R"({"a":3.0,"b":2.0})"));
  // The later value replaces the earlier one whole, with no merging, and a later null keeps the
  // key with a null value.
  EXPECT_EQ(decodeOk(R"({"a":{"x":[1]},"a":"s"})"), Json::parse(R"({"a":"s"})"));
  EXPECT_EQ(decodeOk(R"({"a":"s","a":null})"), Json::parse(R"({"a":null})"));
}

TEST(DecodeJsonValue, OnlyTheFirstValueIsRead) {
  // What follows the first complete value is never looked at, garbage included.
  EXPECT_EQ(decodeOk(R"({"a":1} trailing garbage)"), Json::parse(R"({"a":1.0})"));
  EXPECT_EQ(decodeOk(R"({"a":1}{"b":2})"), Json::parse(R"({"a":1.0})"));
  EXPECT_EQ(decodeOk("[1] ]"), Json::parse("[1.0]"));
  EXPECT_EQ(decodeOk(" \r\n\t{}\n"), Json::object());
}

TEST(DecodeJsonValue, ErrorDescriptionNeverQuotesTheInput) {
  const std::string secret = "SECRETyW3MTkbd5Tq9e0ZcDzXQ8r";
  const std::vector<std::string> bodies{
      "{\"k\": \"" + secret + "\x01\"}",
      "{\"k\": \"" + secret,
      "{\"k\": \"" + secret + "\\q\"}",
      // the snippet holding what the library puts after it
      "{\"k\": \"a'; " + secret + "\x01\"}",
      "{\"k\": \"a'; expected " + secret + "\x02\"}",
      "[" + secret + "]",
      "{\"k\": 9e99999" + secret + "}",
  };
  for (const std::string& body : bodies) {
    Json out;
    std::string error;
    ASSERT_FALSE(decodeJsonValue(body, out, &error)) << body;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    EXPECT_EQ(error.find("99999"), std::string::npos) << error;
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace vexo
