// Git's own character classes: ASCII only, whatever the locale, as git's
// ctype table has them. Its space is narrower than C's (no \v, no \f), so
// anything that must read ignore patterns or git's configuration as git does
// uses these rather than <cctype>.
#pragma once

namespace tarn::git_ctype {

inline bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_blank(int c) { return c == ' ' || c == '\t'; }
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
inline bool is_upper(int c) { return c >= 'A' && c <= 'Z'; }
inline bool is_lower(int c) { return c >= 'a' && c <= 'z'; }
inline bool is_alpha(int c) { return is_upper(c) || is_lower(c); }
inline bool is_alnum(int c) { return is_alpha(c) || is_digit(c); }
inline bool is_xdigit(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline bool is_cntrl(int c) { return (c >= 0 && c < 0x20) || c == 0x7f; }
inline bool is_print(int c) { return c >= 0x20 && c <= 0x7e; }
inline bool is_graph(int c) { return c > 0x20 && c <= 0x7e; }
inline bool is_punct(int c) { return is_graph(c) && !is_alnum(c); }

}  // namespace tarn::git_ctype
