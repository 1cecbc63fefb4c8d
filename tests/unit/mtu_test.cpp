// VEXO_MTU's values: what the interface gets, and what ends the start.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "wg/mtu.h"

namespace vexo {
namespace {

// Runs each text through parseMtu as a test of its own, with the row saying which number or which
// refusal must come back. A want of 0 can mark a refusal because 0 is itself out of range.
struct MtuCase {
  const char* text;
  int want;  // 0: refused
  const char* why = "";
};

// GoogleTest finds this by argument type, so it must stay in the struct's namespace; failures then
// show the quoted text.
void PrintTo(const MtuCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ParseMtu : public ::testing::TestWithParam<MtuCase> {};

TEST_P(ParseMtu, Table) {
  const MtuCase& c = GetParam();
  // No accepted value is -1, so a refusal that writes to the output is noticed.
  int got = -1;
  std::string why;
  const bool ok = parseMtu(c.text, got, why);
  if (c.want != 0) {
    EXPECT_TRUE(ok) << c.text << ": " << why;
    EXPECT_EQ(got, c.want) << c.text;
  } else {
    EXPECT_FALSE(ok) << c.text << " taken as " << got;
    EXPECT_EQ(why, c.why) << c.text;
    EXPECT_EQ(got, -1) << c.text << ": the output was changed on a refusal";
  }
}

// The limits 1280 and 9000 are themselves accepted. Twenty nines overflow an int but are all
// digits, so they must be reported as out of range.
INSTANTIATE_TEST_SUITE_P(
    Values, ParseMtu,
    ::testing::Values(MtuCase{"1280", 1280}, MtuCase{"9000", 9000}, MtuCase{"1420", 1420},
                      MtuCase{"01400", 1400},  // leading zeros are still the number
                      MtuCase{"1279", 0, "out of range"}, MtuCase{"9001", 0, "out of range"},
                      MtuCase{"0", 0, "out of range"}, MtuCase{"99999999999999999999", 0, "out of range"},
                      MtuCase{"", 0, "not a whole number"}, MtuCase{"-1500", 0, "not a whole number"},
                      MtuCase{"+1500", 0, "not a whole number"}, MtuCase{" 1500", 0, "not a whole number"},
                      MtuCase{"1500 ", 0, "not a whole number"}, MtuCase{"1500\n", 0, "not a whole number"},
                      MtuCase{"1500.0", 0, "not a whole number"}, MtuCase{"1.5e3", 0, "not a whole number"},
                      MtuCase{"0x500", 0, "not a whole number"}, MtuCase{"auto", 0, "not a whole number"}));

}  // namespace
}  // namespace vexo
