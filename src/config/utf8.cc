/*
 * Decodes UTF-8 one code point at a time; is_valid_utf8 and utf8_lossy both walk text through
 * next_code_point, which steps a single byte past any bad sequence so scanning resumes right after
 * it.
 */
#include "config/utf8.h"

namespace tarn::config {

int32_t next_code_point(std::string_view text, size_t& pos) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  // The caller must keep pos below text.size().
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  size_t len;
  int32_t cp;
  int32_t min;
  if ((lead & 0xE0) == 0xC0) {
    len = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return -1;
  }
  // A sequence cut off by the end of text fails before reading past it.
  if (pos + len > text.size()) {
    ++pos;
    return -1;
  }
  for (size_t i = 1; i < len; ++i) {
    const unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) {
      ++pos;
      return -1;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms fail here, e.g. C0 80 decodes to 0, below min 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++pos;
    return -1;
  }
  pos += len;
  return cp;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t pos = 0; pos < text.size();) {
    if (next_code_point(text, pos) < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    if (next_code_point(text, pos) < 0) {
      // Each failing byte gets its own U+FFFD: three stray continuation bytes give three.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace tarn::config
