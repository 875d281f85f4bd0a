/*
 * Checks timestamp text at the epoch, just before it, on a leap day and at the last second of a
 * four-digit year, and a date in an earlier era.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

TEST(Time, Rfc3339Seconds) {
  EXPECT_EQ(rfc3339_seconds(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(rfc3339_seconds(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(rfc3339_seconds(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(rfc3339_seconds(253402300799), "9999-12-31T23:59:59Z");
}

TEST(Time, CivilFromDaysAcrossEras) {
  const CivilDate d = civil_from_days(-719468);  // 0000-03-01
  EXPECT_EQ(d.year, 0);
  EXPECT_EQ(d.month, 3u);
  EXPECT_EQ(d.day, 1u);
}

}  // namespace
}  // namespace tarn
