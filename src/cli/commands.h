// Command bodies the dispatcher routes to. Each returns the command's result:
// failures a command reports itself (an error line) end it with success.
#pragma once

#include <string>

#include "cli/command.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::cli {

Result<> handle_login();
Result<> handle_init_command(bool dev);
Result<> handle_run(const commands::Run& run, const config::TarnCLIConfig& config);
Result<> handle_spaces(const commands::Spaces& command, const config::TarnCLIConfig& config);
Result<> handle_deployments(const commands::Deployments& command,
                            const config::TarnCLIConfig& config);
Result<> handle_clusters(const commands::Clusters& command, const config::TarnCLIConfig& config);

namespace examples {
Result<> main(const std::string& folder);
}

}  // namespace tarn::cli
