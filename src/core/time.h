// Calendar arithmetic without gmtime/strftime: those depend on the locale and
// on time_t's range, and the log and timestamp texts must not.
#pragma once

#include <cstdint>
#include <string>

namespace tarn {

struct CivilDate {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to a proleptic Gregorian date (any 64-bit day count
// whose year fits in int64).
CivilDate civil_from_days(int64_t days);

// Seconds since the Unix epoch split by floor division into whole days and
// the second of the day (0..86399), also for instants before 1970.
struct DaySecond {
  int64_t days;
  int64_t second_of_day;
};
constexpr DaySecond split_days(int64_t unix_seconds) {
  int64_t days = unix_seconds / 86400;
  int64_t second = unix_seconds % 86400;
  if (second < 0) {
    second += 86400;
    days -= 1;
  }
  return {days, second};
}

// "YYYY-MM-DDTHH:MM:SSZ" for seconds since the Unix epoch.
std::string rfc3339_seconds(int64_t unix_seconds);

// Seconds since the Unix epoch, now.
int64_t unix_now();

}  // namespace tarn
