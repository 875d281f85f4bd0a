// The provider that reads the credentials cache and hands out a token that
// has not expired yet.
#pragma once

#include "auth/cache.h"
#include "auth/provider.h"

namespace tarn::auth {

class LocalCredentialsProvider : public ProvideCredentials {
 public:
  explicit LocalCredentialsProvider(FileCache cache) : cache_(std::move(cache)) {}

  // The cached record, or CredentialsNotLoaded when the file is missing or
  // the token expired; cache errors (AuthError::Provider) pass through.
  Result<Credentials> provide_credentials() const override;

 private:
  FileCache cache_;
};

// Whether `c` still counts as valid at `now` (seconds since the epoch): no
// expiry, or now <= retrieved_at + expires_in, the sum wrapping modulo 2^64.
// A clock before the epoch (now < 0) trusts the record.
bool credentials_valid_at(const Credentials& c, int64_t now);

}  // namespace tarn::auth
