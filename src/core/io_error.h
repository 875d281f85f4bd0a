// Operating-system errors as values: "<strerror> (os error N)".
#pragma once

#include <string>

#include "core/error.h"

namespace tarn {

Error io_error(int errnum);

}  // namespace tarn
