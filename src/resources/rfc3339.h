// The RFC 3339 text of a protobuf timestamp, as the protobuf JSON mapping
// writes it: "2023-11-14T22:13:20Z", with ".500Z"-style fractions of 3, 6 or 9
// digits (the fewest that hold the nanoseconds exactly) when they are not 0.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::utils {

// Never fails. The nanoseconds are first carried into the seconds (so -1 ns is
// the last nanosecond of the previous second), saturating at the ends of the
// seconds' range. Years past 9999 read "+" and all their digits; years before
// year 0 read "-" and at least four digits.
std::string rfc3339_timestamp(int64_t seconds, int32_t nanos);

}  // namespace tarn::utils
