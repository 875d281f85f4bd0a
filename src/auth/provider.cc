/*
 * Assembles the two credential chains over the default cache location. The default chain tries the
 * cache before the browser login, and the login-only chain holds just the browser login. Either
 * one fails before building anything when no cache location is found.
 */
#include "auth/provider.h"

#include "auth/browser_login_provider.h"
#include "auth/cache.h"
#include "auth/chain.h"
#include "auth/local_provider.h"

namespace tarn::auth {

Result<Provider> build_default_interactive_local(const std::string& frontend_url) {
  auto cache = FileCache::default_location();
  if (!cache) return fail(std::move(cache).error());
  auto chain = std::make_unique<CredentialsProviderChain>();
  // The cache is copied here, so the browser login can still take the original.
  chain->push(std::make_unique<LocalCredentialsProvider>(*cache));
  chain->push(std::make_unique<BrowserLoginProvider>(std::move(*cache), frontend_url));
  return Provider(std::move(chain));
}

Result<Provider> build_interactive_login(const std::string& frontend_url) {
  auto cache = FileCache::default_location();
  if (!cache) return fail(std::move(cache).error());
  auto chain = std::make_unique<CredentialsProviderChain>();
  chain->push(std::make_unique<BrowserLoginProvider>(std::move(*cache), frontend_url));
  return Provider(std::move(chain));
}

}  // namespace tarn::auth
