// The one text the system shows for creation times.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::utils {

// "%b %d, %Y %H:%M:%S UTC" in UTC, e.g. "Nov 14, 2023 22:13:20 UTC"; a leap
// second (nanos >= 1e9 on the 59th second) shows as :60. Instants outside
// the years -262143..262142, or with nanos outside 0..1999999999, give
// "Unknown date".
std::string format_timestamp(int64_t seconds, int32_t nanos);

}  // namespace tarn::utils

namespace tarn::deployment {
inline std::string format_timestamp(int64_t seconds, int32_t nanos) {
  return utils::format_timestamp(seconds, nanos);
}
}  // namespace tarn::deployment

namespace tarn::cluster {
inline std::string format_timestamp(int64_t seconds, int32_t nanos) {
  return utils::format_timestamp(seconds, nanos);
}
}  // namespace tarn::cluster
