// TarnError, the kit's root error: one variant per kind of wrapped error, its
// text a fixed prefix and the wrapped error's text. The first four prefixes
// open a parenthesis that the text never closes. No kit operation returns
// one; the Python module's error can carry one.
#pragma once

#include <string>

#include "core/error.h"

namespace tarn::job {

enum class TarnErrorKind { ConfigError, JobError, IoError, SystemTimeError, Unknown };

// The variant holding `inner`, with `inner` as its source.
inline Error tarn_error(TarnErrorKind kind, Error inner) {
  switch (kind) {
    case TarnErrorKind::ConfigError:
      return Error::wrap("TarnError::ConfigError", "ConfigError", "TarnError::ConfigError(", std::move(inner));
    case TarnErrorKind::JobError:
      return Error::wrap("TarnError::JobError", "JobError", "TarnError::JobError(", std::move(inner));
    case TarnErrorKind::IoError:
      return Error::wrap("TarnError::IoError", "IoError", "TarnError::IoError(", std::move(inner));
    case TarnErrorKind::SystemTimeError:
      return Error::wrap("TarnError::SystemTimeError", "SystemTimeError", "TarnError::SystemTimeError(",
                         std::move(inner));
    case TarnErrorKind::Unknown:
      break;
  }
  return Error::wrap("TarnError::Unknown", "Unknown", "Unknown error: ", std::move(inner));
}

}  // namespace tarn::job
