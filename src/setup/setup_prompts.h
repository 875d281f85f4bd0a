// The questions of the interactive setup: the service endpoints, then the
// default organization, deployment, space and cluster. Each of the last four
// first offers to keep the value of the existing configuration; otherwise it
// lists the candidates on the control plane and lets the user pick one.
//
// Nothing to pick (a failed or empty listing, a failed space creation, no
// deployment to list clusters for) is no error for the deployment, space and
// cluster prompts: they print why, name the command that would help, and
// return nothing. A failed terminal prompt is InteractiveConfigError. Ctrl-C,
// at a prompt or during a control-plane call, comes back as
// prompts::kInterrupted, unwrapped.
//
// Names from the control plane are cleaned of control characters in the
// texts printed on a terminal (never in the values returned).
#pragma once

#include <optional>

#include "config/config.h"
#include "core/error.h"

namespace tarn::setup {

// The built-in production endpoints, without asking. For tests only,
// TARN_INIT_CONTROLPLANE_URL replaces the control-plane URL.
config::TarnServiceConfig prompt_service();

// Asks whether to use the local endpoints; otherwise asks for both URLs,
// offering the local ones as defaults. Answers are taken as typed.
Result<config::TarnServiceConfig> prompt_service_dev();

// Always an organization (at worst the personal account, offered last).
// Reaching the user service is the one failure besides the terminal's:
// ContextChainError "Failed to get user service client" or "Failed to get
// organizations", with the cause beneath.
Result<config::OrganizationIdentifier> prompt_organization(
    const config::TarnServiceConfig& service, const config::TarnCLIConfig* existing);

// Only Kubernetes deployments are offered.
Result<std::optional<config::DeploymentIdentifier>> prompt_default_deployment(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization,
    const config::TarnCLIConfig* existing);

// An organization without spaces gets one, named by the user.
Result<std::optional<config::SpaceIdentifier>> prompt_default_space(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization,
    const config::TarnCLIConfig* existing);

// The existing cluster is offered even when no deployment is given.
Result<std::optional<config::ClusterIdentifier>> prompt_default_cluster(
    const config::TarnServiceConfig& service, const config::TarnCLIConfig* existing,
    const config::DeploymentIdentifier* deployment);

// A failed terminal prompt as the setup reports it.
Error setup_prompt_error(Error prompt_error);

}  // namespace tarn::setup
