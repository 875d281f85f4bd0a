// The login through the web dashboard: print the login page address with
// the callback server's port, wait for the dashboard to call back with the
// token, store it in the cache and hand it out.
#pragma once

#include <cstdio>
#include <string>

#include "auth/cache.h"
#include "auth/provider.h"

namespace tarn::auth {

// browser_login_provider::Error variants, as Error::kind(). Display texts:
// "error in callback server: <server error>", "failed to write to console:
// <io error>", "error calculating system time: <clock error>".
inline constexpr const char* kLoginCallbackServer = "browser_login_provider::Error::CallbackServer";
inline constexpr const char* kLoginConsole = "browser_login_provider::Error::Console";
inline constexpr const char* kLoginTime = "browser_login_provider::Error::Time";

class BrowserLoginProvider : public ProvideCredentials {
 public:
  // `app_url` is the dashboard base, used as given. The login line goes to
  // `console` (standard output; a test may pass its own stream).
  BrowserLoginProvider(FileCache cache, std::string app_url, std::FILE* console = stdout)
      : cache_(std::move(cache)), app_url_(std::move(app_url)), console_(console) {}

  Result<Credentials> provide_credentials() const override { return get_creds(); }

  // Runs one login; errors are AuthError::Provider. The stored expiry is
  // exp - now modulo 2^64, so the cache's expiry check lands on exp exactly.
  Result<Credentials> get_creds() const;

 private:
  FileCache cache_;
  std::string app_url_;
  std::FILE* console_;
};

}  // namespace tarn::auth
