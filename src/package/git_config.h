// A reader of git's configuration files, just enough to find one setting the
// way git itself finds it: the file syntax (sections and keys case-insensitive,
// quoted values, backslash escapes, "#" and ";" comments, continued lines),
// "~" in path values, and `[include] path` followed in place, relative to the
// including file. `includeIf` is not evaluated: its files are never read.
//
// Git refuses to run on a malformed file; we cannot stop the user's command
// for that, so a malformed file is skipped whole, like a missing one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarn {

struct GitConfigEntry {
  // "section.name" or "section.subsection.name": section and name lower-cased,
  // a quoted subsection as written.
  std::string key;
  // Unset for a bare `name` line, which git reads as boolean true.
  std::optional<std::string> value;
  bool operator==(const GitConfigEntry&) const = default;
};

// The entries of one configuration text in file order, or nullopt when git
// would refuse the text.
std::optional<std::vector<GitConfigEntry>> parse_git_config(std::string_view text);

// A path value as git expands it: a leading "~" (alone or before "/") becomes
// `home`, "~user" that account's home folder. Nullopt when there is no such
// home to use.
std::optional<std::string> expand_git_path(std::string_view value, std::string_view home);

// The value of `key` (lower-case, as GitConfigEntry::key) that git would use
// after reading `files` in order, each with its includes (at most 10 deep, as
// in git): the last one set wins. Missing, unreadable and malformed files are
// skipped; a bare `name` without a value is passed over.
std::optional<std::string> git_config_value(const std::vector<std::string>& files,
                                            std::string_view key, std::string_view home);

}  // namespace tarn
