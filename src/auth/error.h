// AuthError values and the plain causes they carry. The variant kinds live in
// provider.h; these helpers give every AuthError the same display and debug
// form so callers never build one by hand.
#pragma once

#include <string>
#include <string_view>

#include "auth/provider.h"
#include "core/error.h"
#include "core/io_error.h"

namespace tarn::auth {

// "Credentials not loaded: <text>": the next provider in a chain may try.
Error credentials_not_loaded(std::string text);

// The text a CredentialsNotLoaded error was made with (its message without
// the fixed prefix).
std::string_view not_loaded_text(const Error& e);

// "Credential provider encountered an error: <cause>": ends a chain's search.
Error provider_error(Error cause);

}  // namespace tarn::auth
