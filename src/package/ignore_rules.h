// One ignore file (.gitignore, .ignore, info/exclude, git's global excludes),
// parsed and matched with git's rules: blank lines and "#" comments are
// skipped, unescaped trailing spaces trimmed, "!" re-includes, a trailing "/"
// limits a pattern to folders, a pattern without an inner "/" matches the
// last component at any depth, any other pattern matches the whole path
// relative to the folder that holds the file. The last matching line wins.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "package/wildmatch.h"

namespace tarn {

enum class IgnoreMatch { None, Ignore, Whitelist };

class IgnoreRules {
 public:
  IgnoreRules() = default;
  static IgnoreRules parse(std::string_view text);

  bool empty() const { return patterns_.empty(); }

  // `path` is "/"-separated and relative to the rules' folder, without a
  // leading or trailing "/".
  IgnoreMatch match(std::string_view path, bool is_dir) const;

 private:
  struct Pattern {
    std::string text;    // without "!", trailing "/" and, for anchored patterns, leading "/"
    size_t literal_len;  // length of the leading part without wildcards
    WildPattern rest;    // the whole text for base names, else what follows the literal part
    bool negative;
    bool dir_only;
    bool base_name_only;  // no "/" inside: matched against the last component
  };
  std::vector<Pattern> patterns_;
};

}  // namespace tarn
