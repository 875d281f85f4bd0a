/*
 * Formats an instant as the human UTC text after checking nanos and the calendar bounds. The
 * bounds are day numbers computed at compile time by days_from_civil.
 */
#include "resources/timestamp.h"

#include <fmt/format.h>

#include "core/time.h"

namespace tarn::utils {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Hinnant's algorithm).
constexpr int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  // The year is shifted to start in March so the leap day ends it, and era floors for negative
  // years. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097 + 135080 -
  // 719468 = 0.
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr int64_t kFirstDay = days_from_civil(-262143, 1, 1);
constexpr int64_t kLastDay = days_from_civil(262142, 12, 31);

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string format_timestamp(int64_t seconds, int32_t nanos) {
  if (nanos < 0 || nanos > 1'999'999'999) return "Unknown date";
  const auto [days, second_of_day] = split_days(seconds);
  if (days < kFirstDay || days > kLastDay) return "Unknown date";
  int64_t second = second_of_day % 60;
  // Nanos of 1e9 or more mark a leap second, accepted only on second 59, which then reads 60. The
  // fraction is otherwise never shown.
  if (nanos >= 1'000'000'000) {
    if (second != 59) return "Unknown date";
    second = 60;
  }
  const CivilDate date = civil_from_days(days);
  // Years outside 0..9999 get a sign and at least four digits: +10000, -0001.
  const std::string year = date.year >= 0 && date.year <= 9999
                               ? fmt::format("{:04}", date.year)
                               : fmt::format("{:+05}", date.year);
  return fmt::format("{} {:02}, {} {:02}:{:02}:{:02} UTC", kMonths[date.month - 1], date.day, year,
                     second_of_day / 3600, second_of_day / 60 % 60, second);
}

}  // namespace tarn::utils
