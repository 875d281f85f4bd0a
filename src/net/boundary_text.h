// Texts handed from the network layer to the module across its C boundary:
// malloc'd and NUL-terminated, for the module to release with free().
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

namespace tarn::net {

inline char* copy_text(const std::string& text) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

}  // namespace tarn::net
