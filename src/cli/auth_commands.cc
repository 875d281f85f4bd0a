#include "cli/commands.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "auth/provider.h"
#include "config/config.h"
#include "core/io_error.h"
#include "core/log.h"

namespace tarn::cli {

Result<> handle_login() {
  log::info("tarn_cli::cli", "Starting authentication process...");
  // The login needs no configuration: any failure to load one (missing,
  // unreadable, unparsable) falls back to the production dashboard, silently.
  std::string frontend_url = config::kProductionFrontendUrl;
  if (auto config = config::TarnCLIConfig::load()) frontend_url = config->service.frontend_url;

  auto provider = auth::build_interactive_login(frontend_url);
  if (!provider) return fail(std::move(provider).error());
  auto creds = (*provider)->provide_credentials();
  if (!creds) return fail(std::move(creds).error());

  errno = 0;
  bool written = std::fputs("You are now logged in!\n", stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written) {
    return fail(io_error(errno != 0 ? errno : EIO));
  }
  return {};
}

}  // namespace tarn::cli
