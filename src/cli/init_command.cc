// `tarn init` and `tarn init-dev`: log in, ask before replacing an existing
// configuration, run the interactive setup, then show the configuration as it
// stands in the file.
#include "auth/provider.h"
#include "cli/commands.h"
#include "config/config.h"
#include "core/terminal.h"
#include "setup/prompts.h"
#include "setup/setup.h"

namespace tarn::cli {

Result<> handle_init_command(bool dev) {
  // The setup's calls find the token in the cache that this login fills.
  {
    auto provider = auth::build_default_interactive_local(dev ? config::kDevFrontendUrl
                                                              : config::kProductionFrontendUrl);
    if (!provider) return fail(std::move(provider).error());
    auto credentials = (*provider)->provide_credentials();
    if (!credentials) return fail(std::move(credentials).error());
  }

  const Terminal out;
  if (dev) {
    if (auto r = out.write_line("Configuring development environment..."); !r) return r;
  }

  std::optional<config::TarnCLIConfig> existing;
  bool run_setup = true;
  if (auto loaded = config::TarnCLIConfig::load(); loaded) {
    if (auto r = out.write_line("Existing config detected"); !r) return r;
    auto override_it = prompts::confirm("Would you like to override it?");
    if (!override_it) return fail(std::move(override_it.error()));
    if (*override_it) {
      existing = std::move(*loaded);
    } else {
      run_setup = false;
    }
  } else if (!loaded.error().is(config::kMissingConfig)) {
    if (auto r = out.write_line("Could not retrieve config (" + loaded.error().message() + ")"); !r) {
      return r;
    }
  }

  if (run_setup) {
    const config::TarnCLIConfig* offered = existing ? &*existing : nullptr;
    auto configured =
        dev ? setup::create_interactive_dev(offered) : setup::create_interactive(offered);
    if (!configured) return fail(std::move(configured.error()));
  }

  auto config = config::TarnCLIConfig::load();
  if (!config) return fail(std::move(config.error()));
  // The names came from the control plane: on a terminal they must not drive it.
  return out.write_line((dev ? "Development configuration:\n" : "Configuration:\n") +
                        config->display([&](std::string_view v) { return out.outside(v); }));
}

}  // namespace tarn::cli
