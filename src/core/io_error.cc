#include "core/io_error.h"

#include <cstring>

#include <fmt/format.h>

namespace tarn {

Error io_error(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may not be in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(fmt::format("{} (os error {})", text, errnum), "IoError");
}

}  // namespace tarn
