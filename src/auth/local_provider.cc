#include "auth/local_provider.h"

#include "auth/error.h"
#include "core/time.h"

namespace tarn::auth {

bool credentials_valid_at(const Credentials& c, int64_t now) {
  if (!c.expires_in_secs || now < 0) return true;
  // The login stores exp - retrieved_at with the same wrap, so the sum gives
  // back the dashboard's expiry second exactly.
  uint64_t expires_at = c.retrieved_at_timestamp + *c.expires_in_secs;
  return static_cast<uint64_t>(now) <= expires_at;
}

Result<Credentials> LocalCredentialsProvider::provide_credentials() const {
  auto cached = cache_.get();
  if (!cached) return fail(std::move(cached).error());
  if (!*cached) return fail(credentials_not_loaded("Local credentials cache is not populated"));
  if (!credentials_valid_at(**cached, unix_now())) {
    return fail(credentials_not_loaded(
        "Credentials found in local credentials cache, but is likely expired"));
  }
  return std::move(**cached);
}

}  // namespace tarn::auth
