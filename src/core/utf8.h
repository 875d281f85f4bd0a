// UTF-8 checks and the lossy conversion used wherever bytes become display
// text (file names, paths): every maximal ill-formed subsequence becomes one
// U+FFFD, as the Unicode standard recommends.
#pragma once

#include <string>
#include <string_view>

namespace tarn::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values above U+10FFFF).
bool valid(std::string_view s);

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace tarn::utf8
