// UTF-8 decoding and terminal display width, for table layout and for
// showing outside text safely.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::utf8 {

// Decodes `s`; each invalid byte sequence yields one U+FFFD.
std::vector<char32_t> decode(std::string_view s);
void append(std::string& out, char32_t cp);

// Columns a code point takes on a terminal: 0 (combining, zero-width),
// 2 (East Asian wide, emoji) or 1.
int char_width(char32_t cp);
// Columns a text takes (no control characters expected).
size_t width(std::string_view s);

// Valid UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy(std::string_view s);

// C0 controls, DEL and C1 controls: what moves a cursor or starts an escape.
inline bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// `s` with every control character and invalid sequence replaced by U+FFFD,
// so that outside text shown on a terminal cannot drive it. With
// `keep_lines`, line feeds and tabs stay (a multi-line report keeps its shape).
std::string without_controls(std::string_view s, bool keep_lines = false);

// `s` as valid UTF-8 (invalid sequences replaced by U+FFFD) with every
// control character escaped as a debug text writes it: "\n", "\r", "\t",
// "\0", else "\u{1b}". Outside text that enters an error message this way can
// neither drive a terminal nor start a line of its own; text escaped once is
// left as it is.
std::string escape_controls(std::string_view s);

// True when `s` is well-formed UTF-8: no overlong forms, surrogates, values
// above U+10FFFF or truncated sequences.
bool valid(std::string_view s);

// Decodes the code point at `text[pos]`, advancing `pos`. Returns -1 (and
// advances by one byte) for an invalid, overlong or surrogate sequence.
int32_t next_code_point(std::string_view text, size_t& pos);

}  // namespace tarn::utf8
