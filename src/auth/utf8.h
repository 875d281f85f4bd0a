// Whether the credentials cache's bytes are UTF-8 at all (a separate failure
// from malformed JSON).
#pragma once

#include <string_view>

namespace tarn::auth {

bool is_valid_utf8(std::string_view bytes);

}  // namespace tarn::auth
