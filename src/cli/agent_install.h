// How to install the platform's agent into the user's own Kubernetes cluster,
// printed at the end of `tarn deployments create`.
#pragma once

#include <string>

#include "config/config.h"
#include "core/error.h"
#include "core/terminal.h"

namespace tarn::cli {

// The Helm chart of the agent.
inline constexpr const char* kAgentChartReference = "oci://registry.sorvane.cloud/charts/sorvane";

// What stands in for the agent token when it cannot be fetched.
inline constexpr const char* kTokenPlaceholder = "FAILED_TO_FETCH_TOKEN";

// Fetches the deployment's agent token and prints the installation steps with
// it. A failed fetch prints an error line and the steps with the placeholder;
// only a failed write is an error.
Result<> print_agent_installation(const Terminal& term, const config::TarnCLIConfig& config,
                                  const std::string& deployment_id);

}  // namespace tarn::cli
