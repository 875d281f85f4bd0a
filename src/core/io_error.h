// Operating-system errors as values: "<strerror> (os error N)", and the two
// whole-descriptor loops that report them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn {

Error io_error(int errnum);

// Writes all of `data` to a file descriptor; an I/O error on failure.
Result<> write_all(int fd, std::string_view data);

// The whole content of the regular file at `path` (links followed); nullopt
// when nothing is there (missing, a dangling link). Anything else that is not
// a regular file is an error and never opened, so a named pipe cannot block.
Result<std::optional<std::string>> read_regular_file(const std::string& path);

}  // namespace tarn
