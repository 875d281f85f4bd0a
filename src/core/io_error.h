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

// The same for a file the user named, where nothing there is an error too:
// the one its lookup gave ("No such file or directory", a folder on the way
// that cannot be searched, a dangling link).
Result<std::string> read_named_regular_file(const std::string& path);

// The same, as UTF-8 text: other bytes are an IoError "stream did not contain
// valid UTF-8".
Result<std::string> read_text_file(const std::string& path);

}  // namespace tarn
