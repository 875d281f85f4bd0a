// Home and temporary folder lookup.
#pragma once

#include <optional>
#include <string>

namespace tarn {

// $HOME when set and not empty, else the home folder of the process's user
// account record when that is not empty.
std::optional<std::string> home_dir();

// $TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

}  // namespace tarn
