// Credentials and the provider interface: a provider delivers credentials,
// says it has none (AuthError::CredentialsNotLoaded: try the next one), or
// fails (AuthError::Provider: the search ends).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.h"

namespace tarn::auth {

struct Credentials {
  std::string access_token;
  std::optional<uint64_t> expires_in_secs;  // absent: never expires
  uint64_t retrieved_at_timestamp = 0;      // seconds since the Unix epoch
  bool operator==(const Credentials&) const = default;
};

// AuthError variants, as Error::kind(). Display texts:
// "Credentials not loaded: <text>" and
// "Credential provider encountered an error: <cause>" (cause as source).
inline constexpr const char* kCredentialsNotLoaded = "AuthError::CredentialsNotLoaded";
inline constexpr const char* kProviderError = "AuthError::Provider";

class ProvideCredentials {
 public:
  virtual ~ProvideCredentials() = default;
  // Blocking; called from the command's thread.
  virtual Result<Credentials> provide_credentials() const = 0;
};

using Provider = std::unique_ptr<ProvideCredentials>;

// [credentials cache, browser login] for the dashboard at `frontend_url`.
// Fails (no provider) when there is no home folder to hold the cache.
Result<Provider> build_default_interactive_local(const std::string& frontend_url);

// The browser login alone, storing what it obtains in the cache.
Result<Provider> build_interactive_login(const std::string& frontend_url);

}  // namespace tarn::auth
