// Growing a string buffer that the caller is about to overwrite, without
// filling it first.
#pragma once

#include <cstddef>
#include <string>

namespace tarn {

// Sets the size of `buf` to exactly `n`; the bytes past its old size are
// left unset. GCC 12's library may hand resize_and_overwrite's callback the
// new capacity in place of the length asked for, so the length returned is
// always the one meant here, never the one handed over.
inline void resize_uninitialized(std::string& buf, size_t n) {
  buf.resize_and_overwrite(n, [n](char*, size_t) { return n; });
}

}  // namespace tarn
