/*
 * Builds the two AuthError kinds with fixed message prefixes, and recovers a not-loaded error's
 * original text by stripping that prefix, so building and stripping share one constant.
 */
#include "auth/error.h"

#include <fmt/format.h>

namespace tarn::auth {
namespace {
constexpr std::string_view kNotLoadedPrefix = "Credentials not loaded: ";
}

Error credentials_not_loaded(std::string text) {
  std::string debug = fmt::format("CredentialsNotLoaded({:?})", text);
  return Error(std::string(kNotLoadedPrefix) + text, kCredentialsNotLoaded)
      .with_debug(std::move(debug));
}

std::string_view not_loaded_text(const Error& e) {
  std::string_view m = e.message();
  // A message without the prefix comes back whole.
  if (m.starts_with(kNotLoadedPrefix)) m.remove_prefix(kNotLoadedPrefix.size());
  return m;
}

Error provider_error(Error cause) {
  return Error::wrap(kProviderError, "Provider",
                     "Credential provider encountered an error: ", std::move(cause));
}

}  // namespace tarn::auth
