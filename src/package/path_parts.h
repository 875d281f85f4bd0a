// Lexical path operations on raw path bytes, with the component rules the
// package metadata search depends on: repeated separators and "." components
// inside a path are ignored, a leading "./" is a component of its own, and
// nothing is resolved against the file system. std::filesystem differs on
// exactly these points ("/" is its own parent, "a/" has an empty file name).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::path_parts {

// The path without its last component, as a prefix of `path` with trailing
// separators and "." components trimmed; nullopt for "", "/" and other paths
// that end in the root. "job.py" -> "", "./job.py" -> ".", "a//b/c" -> "a//b".
std::optional<std::string_view> parent(std::string_view path);

// Equality component by component: "a//b/" equals "a/b"; "./a" does not equal "a".
bool same(std::string_view a, std::string_view b);

// `dir` joined with the relative `name`: just `name` when `dir` is empty.
std::string join(std::string_view dir, std::string_view name);

// The last component when it is a name (not "..", the root or empty), without
// its last extension: "dir/my.job.py" -> "my.job", ".env" -> ".env".
std::optional<std::string_view> file_stem(std::string_view path);

}  // namespace tarn::path_parts
