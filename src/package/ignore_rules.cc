/*
 * Turns an ignore file's text into patterns kept in file order, and answers a path by scanning
 * them from the last. A pattern containing "/" is split in two: a head without wildcards, compared
 * byte for byte, and a path-aware wildcard pattern for the rest. A pattern without "/" keeps its
 * whole text as one wildcard pattern.
 */
#include "package/ignore_rules.h"

#include "package/wildmatch.h"

namespace tarn {
namespace {

bool is_special(char c) { return c == '*' || c == '?' || c == '[' || c == '\\'; }

size_t literal_prefix(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && !is_special(s[n])) ++n;
  return n;
}

// Drops trailing spaces that are not escaped with a backslash.
std::string_view trim_trailing_spaces(std::string_view line) {
  size_t keep = line.size();
  bool in_spaces = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == ' ') {
      if (!in_spaces) keep = i;
      in_spaces = true;
    } else if (line[i] == '\\') {
      if (++i >= line.size()) return line;  // a lone trailing backslash keeps everything
      in_spaces = false;
    } else {
      in_spaces = false;
    }
  }
  return in_spaces ? line.substr(0, keep) : line;
}

}  // namespace

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  // The byte order mark goes first, so that a first line starting with "#" after it is still a
  // comment.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The skip happens before trimming, so a line of spaces, a bare "!" or a bare "/" becomes a
    // pattern with empty text.
    if (line.empty() || line[0] == '#') continue;
    line = trim_trailing_spaces(line);

    bool negative = false, dir_only = false;
    if (!line.empty() && line[0] == '!') {
      negative = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      dir_only = true;
      line.remove_suffix(1);
    }
    const bool base_name_only = line.find('/') == std::string_view::npos;
    // Only a pattern containing "/" is anchored, so "/top.txt" becomes "top.txt" and matches at
    // the top alone. line[0] exists here because the text holds a "/".
    if (!base_name_only && line[0] == '/') line.remove_prefix(1);
    const size_t literal_len = literal_prefix(line);
    WildPattern rest = base_name_only ? WildPattern(line, WildFlags::None)
                                      : WildPattern(line.substr(literal_len), WildFlags::PathName);
    rules.patterns_.push_back(Pattern{std::string(line), literal_len, std::move(rest), negative,
                                      dir_only, base_name_only});
  }
  return rules;
}

IgnoreMatch IgnoreRules::match(std::string_view path, bool is_dir) const {
  const size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const Pattern& p = *it;
    if (p.dir_only && !is_dir) continue;
    bool hit;
    if (p.base_name_only) {
      hit = p.rest.matches(base);
    } else {
      // The literal head is compared as is; the rest is matched on its own,
      // so a "**" right after the head counts as a whole component.
      const std::string_view text = p.text;
      const size_t n = p.literal_len;
      hit = path.size() >= n && path.substr(0, n) == text.substr(0, n) &&
            (n == text.size() ? path.size() == n
                              : p.rest.matches(path.substr(n)));
    }
    if (hit) return p.negative ? IgnoreMatch::Whitelist : IgnoreMatch::Ignore;
  }
  return IgnoreMatch::None;
}

}  // namespace tarn
