// Providers tried in order: the first to deliver credentials or to fail ends
// the search; one that has none (CredentialsNotLoaded) hands on to the next.
#pragma once

#include <vector>

#include "auth/provider.h"

namespace tarn::auth {

class CredentialsProviderChain : public ProvideCredentials {
 public:
  CredentialsProviderChain() = default;

  CredentialsProviderChain& push(Provider provider) {
    providers_.push_back(std::move(provider));
    return *this;
  }

  // Each CredentialsNotLoaded is logged at debug level (target
  // tarn_auth::chain); when none is left: CredentialsNotLoaded
  // "exhausted all providers in chain".
  Result<Credentials> provide_credentials() const override;

 private:
  std::vector<Provider> providers_;
};

}  // namespace tarn::auth
