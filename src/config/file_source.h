// config.yaml as a source of the settings reader.
#pragma once

#include <string>

#include "config/settings.h"
#include "core/error.h"

namespace tarn::config {

struct TarnConfigFileSource {
  std::string path;
  bool required = true;  // a missing file is an error rather than an empty source

  // The file's top-level keys and values, unchanged. Logs a warning for each
  // top-level key that the record does not know (exact, case-sensitive).
  Result<SettingsEntries> collect() const;
  std::string debug() const;
};

}  // namespace tarn::config
