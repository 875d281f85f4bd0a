#include "cli/auth_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "auth/provider.h"
#include "config/config.h"
#include "core/log.h"

namespace tarn::cli {

Result<> handle_login() {
  log::info("tarn_cli::cli", "Starting authentication process...");
  // The login needs no configuration: any failure to load one (missing,
  // unreadable, unparsable) falls back to the production dashboard.
  // TODO(config): take service.frontend_url from config::TarnCLIConfig::load()
  // once the configuration file is on main.
  std::string frontend_url = config::kProductionFrontendUrl;

  auto provider = auth::build_interactive_login(frontend_url);
  if (!provider) return fail(std::move(provider).error());
  auto creds = (*provider)->provide_credentials();
  if (!creds) return fail(std::move(creds).error());

  errno = 0;
  bool written = std::fputs("You are now logged in!\n", stdout) >= 0;
  if (std::fflush(stdout) != 0 || !written) {
    return fail(Error(std::strerror(errno != 0 ? errno : EIO), "io"));
  }
  return {};
}

}  // namespace tarn::cli
