// Lookups in the process environment: home and temporary folders, variables,
// the user.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn {

// $HOME when set and not empty, else the home folder of the process's user
// account record when that is not empty.
std::optional<std::string> home_dir();

// $TMPDIR when set and not empty, else "/tmp".
std::string temp_dir();

// The path's debug text: in double quotes, with quotes, backslashes, control
// characters and invalid UTF-8 escaped.
std::string path_debug(std::string_view path);

// An I/O error met making a folder under the temporary folder, naming what
// was being made: the system's text, then ` at path <path_debug(path)>`.
Error temp_folder_error(int errnum, std::string_view path);

// A variable's value; fails when it is not set or not valid UTF-8.
Result<std::string> env_var(const char* name);

// The user a job is started for: $USER (even empty), else $USERNAME; fails
// with "No user ID found in environment variables USER or USERNAME)" over
// USERNAME's lookup error.
Result<std::string> user_id_from_environment();

}  // namespace tarn
