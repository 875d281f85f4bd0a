/*
 * Checks rfc3339_timestamp against fixed texts: the protobuf JSON forms with 3, 6 or 9 digit
 * fractions, nanoseconds carried into the seconds, and the extreme int64 seconds. For those
 * extremes only the sign and the closing Z are checked, and saturation is shown by comparing two
 * calls.
 */
#include "resources/rfc3339.h"

#include <limits>

#include <gtest/gtest.h>

namespace tarn::utils {
namespace {

struct Case {
  int64_t seconds;
  int32_t nanos;
  const char* text;
};

TEST(Rfc3339Timestamp, FormsOfTheProtobufJsonMapping) {
  // 120'000 ns needs six digits because it is not a whole number of milliseconds, while
  // 500'000'000 fits in three. The last rows cross the four-digit year bounds and give +10000 and
  // -0001.
  const Case cases[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'700'000'000, 0, "2023-11-14T22:13:20Z"},
      {1'700'000'000, 500'000'000, "2023-11-14T22:13:20.500Z"},
      {1'700'000'000, 1'000, "2023-11-14T22:13:20.000001Z"},
      {1'700'000'000, 120'000, "2023-11-14T22:13:20.000120Z"},
      {1'700'000'000, 1, "2023-11-14T22:13:20.000000001Z"},
      {1'700'000'000, 999'999'999, "2023-11-14T22:13:20.999999999Z"},
      {-1, 0, "1969-12-31T23:59:59Z"},
      {951'782'400, 0, "2000-02-29T00:00:00Z"},
      {-62'135'596'800, 0, "0001-01-01T00:00:00Z"},
      {253'402'300'799, 0, "9999-12-31T23:59:59Z"},
      {253'402'300'800, 0, "+10000-01-01T00:00:00Z"},
      {-62'167'219'200, 0, "0000-01-01T00:00:00Z"},
      {-62'167'219'201, 0, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rfc3339_timestamp(c.seconds, c.nanos), c.text) << c.seconds << " " << c.nanos;
  }
}

TEST(Rfc3339Timestamp, NanosOutsideASecondCarryIntoTheSeconds) {
  EXPECT_EQ(rfc3339_timestamp(0, -1), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(rfc3339_timestamp(59, 1'500'000'000), "1970-01-01T00:01:00.500Z");
  // -2'000'000'000 ns is exactly -2 s, so 10 s becomes 8 s with no fraction left to print.
  EXPECT_EQ(rfc3339_timestamp(10, -2'000'000'000), "1970-01-01T00:00:08Z");
}

TEST(Rfc3339Timestamp, ExtremeInstantsGiveATextInsteadOfCrashing) {
  constexpr auto kMax = std::numeric_limits<int64_t>::max();
  constexpr auto kMin = std::numeric_limits<int64_t>::min();
  constexpr auto kMaxNanos = std::numeric_limits<int32_t>::max();
  constexpr auto kMinNanos = std::numeric_limits<int32_t>::min();
  for (int64_t s : {kMax, kMin}) {
    for (int32_t n : {0, -1, kMaxNanos, kMinNanos}) {
      const std::string text = rfc3339_timestamp(s, n);
      EXPECT_EQ(text.back(), 'Z') << text;
      EXPECT_EQ(text[0], s > 0 ? '+' : '-') << text;
    }
  }
  // kMaxNanos is just over 2 s, so carrying it would pass the int64 maximum. The seconds saturate,
  // and the text equals that of the maximum second's last nanosecond.
  EXPECT_EQ(rfc3339_timestamp(kMax, kMaxNanos), rfc3339_timestamp(kMax, 999'999'999));
  // kMinNanos is a little under -2.1 s. At the int64 minimum the carry saturates to the minimum
  // second with no fraction.
  EXPECT_EQ(rfc3339_timestamp(kMin, kMinNanos), rfc3339_timestamp(kMin, 0));
}

}  // namespace
}  // namespace tarn::utils
