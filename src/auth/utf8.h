// UTF-8 checks for text that arrives from outside (the cache file, the login
// callback's query).
#pragma once

#include <string>
#include <string_view>

namespace tarn::auth {

bool is_valid_utf8(std::string_view bytes);

// Each maximal ill-formed subsequence becomes U+FFFD, as browsers and most
// URL decoders do.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tarn::auth
