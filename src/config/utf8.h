// UTF-8 checks for the configuration file: YAML text must be valid Unicode,
// and paths shown in log records may hold arbitrary bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::config {

// Decodes the code point at `text[pos]`, advancing `pos`. Returns -1 (and
// advances by one byte) for an invalid, overlong or surrogate sequence.
int32_t next_code_point(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// `text` with each invalid byte sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace tarn::config
