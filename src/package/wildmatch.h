// Shell-style matching with git's rules for ignore patterns:
//   ?        one character (not "/" in path mode)
//   *        any run of characters (not "/" in path mode)
//   **       in path mode, when it stands for a whole component ("**/x",
//            "x/**", "a/**/b"): any run of components, including none;
//            elsewhere the same as "*"
//   [...]    a set: ranges a-z, negation with ! or ^, classes such as
//            [:alpha:], "]" first stands for itself; never "/" in path mode
//   \c       the character c itself
// Matching is byte-wise and case-sensitive.
#pragma once

#include <string_view>

namespace tarn {

enum class WildFlags { None = 0, PathName = 1 };

bool wildmatch(std::string_view pattern, std::string_view text, WildFlags flags);

}  // namespace tarn
