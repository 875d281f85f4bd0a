/*
 * Table test of format_timestamp covering the epoch, the leap-second rule, the nanos bounds, the
 * four-digit year edges and the calendar's outermost seconds.
 */
#include "resources/timestamp.h"

#include <gtest/gtest.h>

#include <limits>

namespace tarn::utils {
namespace {

// 58 s with 1.5e9 ns fails because only second 59 may become 60. 2e9 ns is above the accepted
// 1'999'999'999.
TEST(FormatTimestamp, Table) {
  // The int64 extremes lie far outside the calendar and must read Unknown date.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    int64_t seconds;
    int32_t nanos;
    const char* text;
  } cases[] = {
      {0, 0, "Jan 01, 1970 00:00:00 UTC"},
      {1'700'000'000, 0, "Nov 14, 2023 22:13:20 UTC"},
      {-1, 0, "Dec 31, 1969 23:59:59 UTC"},
      {59, 1'500'000'000, "Jan 01, 1970 00:00:60 UTC"},
      {58, 1'500'000'000, "Unknown date"},
      {59, 2'000'000'000, "Unknown date"},
      {1'700'000'000, -1, "Unknown date"},
      {951'782'400, 999'999'999, "Feb 29, 2000 00:00:00 UTC"},
      {253'402'300'799, 0, "Dec 31, 9999 23:59:59 UTC"},
      {253'402'300'800, 0, "Jan 01, +10000 00:00:00 UTC"},
      {-62'167'219'200, 0, "Jan 01, 0000 00:00:00 UTC"},
      {-62'167'219'201, 0, "Dec 31, -0001 23:59:59 UTC"},
      // The calendar's bounds: 262142-12-31T23:59:59 and -262143-01-01T00:00:00.
      {8'210'266'876'799, 0, "Dec 31, +262142 23:59:59 UTC"},
      {8'210'266'876'800, 0, "Unknown date"},
      {-8'334'601'228'800, 0, "Jan 01, -262143 00:00:00 UTC"},
      {-8'334'601'228'801, 0, "Unknown date"},
      {kMax, 0, "Unknown date"},
      {kMin, 0, "Unknown date"},
  };
  // Each failure names its seconds and nanos, since the rows carry no labels.
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp(c.seconds, c.nanos), c.text) << c.seconds << " " << c.nanos;
  }
}

}  // namespace
}  // namespace tarn::utils
