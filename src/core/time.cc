/*
 * Formats Unix seconds as UTC date and time text: split_days gives whole days and the second of
 * the day, and civil_from_days turns the days into a date.
 */
#include "core/time.h"

#include <chrono>

#include <fmt/format.h>

namespace tarn {

CivilDate civil_from_days(int64_t z) {
  // Howard Hinnant's algorithm, in 64-bit arithmetic.
  z += 719468;
  // Floor division: subtracting 146096 first puts a negative z into the era before, since C++
  // division truncates toward zero.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // Months count from March, so January and February fall in the next year: day 0 gives doe
  // 135080, yoe 369, doy 306 and mp 10, hence m 1, d 1 and year 1970.
  return {y + (m <= 2 ? 1 : 0), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

std::string rfc3339_seconds(int64_t t) {
  const auto [days, rem] = split_days(t);
  const CivilDate c = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

int64_t unix_now() {
  // Floor, not truncation: a clock just before the epoch must read negative.
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tarn
