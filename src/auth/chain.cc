/*
 * Asks each provider in turn and returns the first success or the first real error.
 */
#include "auth/chain.h"

#include "auth/error.h"
#include "core/log.h"

namespace tarn::auth {

Result<Credentials> CredentialsProviderChain::provide_credentials() const {
  for (const Provider& provider : providers_) {
    auto result = provider->provide_credentials();
    // Only CredentialsNotLoaded lets the loop go on; any other error stops the chain.
    if (result || !result.error().is(kCredentialsNotLoaded)) return result;
    log::debug("tarn_auth::chain", "Provider could not find credentials: {}",
               not_loaded_text(result.error()));
  }
  return fail(credentials_not_loaded("exhausted all providers in chain"));
}

}  // namespace tarn::auth
