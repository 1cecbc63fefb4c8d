// Times and file sizes past 32 bits, on every target: a 32-bit ARM box
// reaches January 2038 within its service life.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "base/ticker.h"
#include "status/statusdoc.h"

namespace {

TEST(Time64, TheBuildKeepsTimeAndFileSizesIn64Bits) {
  EXPECT_EQ(sizeof(time_t), 8u);
  EXPECT_EQ(sizeof(off_t), 8u);
}

// The status file's and vexoctl's times, read back as written.
TEST(Time64, StatusTimesPast2038ReadBackAsWritten) {
  struct Case {
    int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {2147483647, "2038-01-19T03:14:07Z"},   // the last second of a 32-bit time_t
      {2147483648, "2038-01-19T03:14:08Z"},   // the first one past it
      {4294967296, "2106-02-07T06:28:16Z"},   // past 32 bits unsigned too
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vexo::formatUtc(c.seconds), c.text) << c.seconds;
    int64_t back = 0;
    EXPECT_TRUE(vexo::parseUtc(c.text, back)) << c.text;
    EXPECT_EQ(back, c.seconds) << c.text;
  }
  // Past four-digit years the C library formats (and nothing reads it back).
  EXPECT_EQ(vexo::formatUtc(253402300800), "10000-01-01T00:00:00Z");
}

TEST(Time64, TheClockIsTheSystemsRealTimeClock) {
  const int64_t before = static_cast<int64_t>(::time(nullptr));
  const int64_t now = vexo::unixNow();
  EXPECT_GE(now, before);
  EXPECT_LE(now, before + 2);
}

}  // namespace
