// The shared text helpers: trimming by a set of characters, joining, and
// whole decimal numbers, whose callers (the route settings, DNS, the path
// watch's dump, the control socket's reading) each rely on an exact edge.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"

namespace {

using vexo::joinTexts;
using vexo::parseDigits;
using vexo::trimChars;
using vexo::trimSpace;

TEST(TrimChars, TakesOnlyTheGivenCharactersFromBothEnds) {
  struct Case {
    std::string_view in, chars, out;
  } cases[] = {
      {" \t10.0.0.0/8\t ", " \t", "10.0.0.0/8"},
      {"\r a b \r", " \t", "\r a b \r"},  // \r is not a blank here
      {"\r a b \r", " \t\r", "a b"},
      {"  ", " \t", ""},
      {"", " \t", ""},
      {"x", "", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(trimChars(c.in, c.chars), c.out) << '"' << c.in << '"';
}

TEST(TrimSpace, TakesEveryKindOfWhiteSpace) {
  EXPECT_EQ(trimSpace(" \t\n\v\f\rid\n"), "id");
  EXPECT_EQ(trimSpace("a b"), "a b");
  EXPECT_EQ(trimSpace("\n\n"), "");
}

TEST(JoinTexts, PutsTheSeparatorBetweenEachTwo) {
  EXPECT_EQ(joinTexts({}, ", "), "");
  EXPECT_EQ(joinTexts({"a"}, ", "), "a");
  EXPECT_EQ(joinTexts({"a", "b", "c"}, ","), "a,b,c");
  EXPECT_EQ(joinTexts({"", "b"}, ","), ",b");
}

TEST(ParseDigits, AcceptsOnlyAWholeNumberThatFits) {
  struct Case {
    std::string_view in;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"51820", true, 51820},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},  // one past
      {"", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
  };
  for (const Case& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(parseDigits(c.in, v), c.ok) << '"' << c.in << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << '"' << c.in << '"';
    }
  }
  uint16_t port = 0;
  EXPECT_FALSE(parseDigits("65536", port));
  EXPECT_TRUE(parseDigits("65535", port));
  EXPECT_EQ(port, 65535);
}

}  // namespace
