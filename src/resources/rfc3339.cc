/*
 * Formats a protobuf-style pair of seconds and nanos as an RFC 3339 UTC time. normalize first
 * brings the pair into range, and the date and time of day come from core/time. The fraction is
 * then cut to 3, 6 or 9 digits, or dropped when it is zero.
 */
#include "resources/rfc3339.h"

#include <limits>

#include <fmt/format.h>

#include "core/time.h"

namespace tarn::utils {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Brings nanos into 0..999,999,999 by moving whole seconds into `seconds`.
// At the ends of int64 the instant saturates rather than wrapping.
void normalize(int64_t& seconds, int64_t& nanos) {
  // nanos comes from an int32, so at most two whole seconds are carried; for example,
  // 2,500,000,000 adds 2 to seconds and leaves 500,000,000.
  if (nanos <= -kNanosPerSecond || nanos >= kNanosPerSecond) {
    int64_t carried;
    if (!__builtin_add_overflow(seconds, nanos / kNanosPerSecond, &carried)) {
      seconds = carried;
      nanos %= kNanosPerSecond;
    } else if (nanos < 0) {
      seconds = std::numeric_limits<int64_t>::min();
      nanos = 0;
    } else {
      seconds = std::numeric_limits<int64_t>::max();
      nanos = kNanosPerSecond - 1;
    }
  }
  // A negative remainder borrows one second: (10, -1) becomes (9, 999,999,999).
  if (nanos < 0) {
    if (seconds == std::numeric_limits<int64_t>::min()) {
      nanos = 0;
    } else {
      seconds -= 1;
      nanos += kNanosPerSecond;
    }
  }
}

}  // namespace

std::string rfc3339_timestamp(int64_t seconds, int32_t nanos_in) {
  int64_t nanos = nanos_in;
  normalize(seconds, nanos);

  const auto [days, second_of_day] = split_days(seconds);
  const CivilDate date = civil_from_days(days);

  std::string out;
  // Years past 9999 get a leading "+", and negative years are padded to five places, so -1 gives
  // "-0001".
  if (date.year > 9999) {
    out = fmt::format("+{}", date.year);
  } else if (date.year < 0) {
    out = fmt::format("{:05}", date.year);  // the sign counts towards the width
  } else {
    out = fmt::format("{:04}", date.year);
  }
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", date.month, date.day, second_of_day / 3600,
                     second_of_day / 60 % 60, second_of_day % 60);
  // Fraction length follows the trailing zeros: 500,000,000 gives ".500Z", 1,000 gives ".000001Z",
  // and 1,500 needs all nine digits, ".000001500Z".
  if (nanos == 0) {
    out += 'Z';
  } else if (nanos % 1'000'000 == 0) {
    out += fmt::format(".{:03}Z", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    out += fmt::format(".{:06}Z", nanos / 1'000);
  } else {
    out += fmt::format(".{:09}Z", nanos);
  }
  return out;
}

}  // namespace tarn::utils
