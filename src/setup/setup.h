// The guided setup behind `tarn init` and `tarn init-dev`: service endpoints,
// organization, default deployment and space, default cluster, with the
// configuration file written after each step, so an interrupted setup leaves
// the choices made so far on disk.
//
// Started from an existing configuration, its values are offered for keeping;
// once a step's choice differs from the existing one, the existing values of
// the later steps are no longer offered (and an info record says so).
//
// Ctrl-C at any point ends the setup with prompts::kInterrupted: nothing more
// is asked or saved, and the file keeps the last snapshot written.
#pragma once

#include <functional>
#include <optional>

#include "config/config.h"
#include "core/error.h"

namespace tarn::setup {

using config::ClusterIdentifier;
using config::DeploymentIdentifier;
using config::OrganizationIdentifier;
using config::SpaceIdentifier;
using config::TarnCLIConfig;
using config::TarnServiceConfig;

// The production setup: the built-in endpoints, then organization,
// deployment, space and cluster. Returns the last configuration saved.
Result<TarnCLIConfig> create_interactive(const TarnCLIConfig* existing);

// The development setup: local or typed endpoints, then organization, space,
// deployment and cluster.
Result<TarnCLIConfig> create_interactive_dev(const TarnCLIConfig* existing);

// The steps the setup runs, replaceable so that tests can drive the flow
// without a terminal or a control plane.
struct SetupSteps {
  std::function<Result<TarnServiceConfig>()> service;
  std::function<Result<OrganizationIdentifier>(const TarnServiceConfig&, const TarnCLIConfig*)>
      organization;
  std::function<Result<std::optional<DeploymentIdentifier>>(
      const TarnServiceConfig&, const OrganizationIdentifier&, const TarnCLIConfig*)>
      deployment;
  std::function<Result<std::optional<SpaceIdentifier>>(
      const TarnServiceConfig&, const OrganizationIdentifier&, const TarnCLIConfig*)>
      space;
  std::function<Result<std::optional<ClusterIdentifier>>(
      const TarnServiceConfig&, const TarnCLIConfig*, const DeploymentIdentifier*)>
      cluster;
};

// The terminal prompts and the control plane.
SetupSteps interactive_steps(bool dev);

Result<TarnCLIConfig> run_setup(bool dev, const TarnCLIConfig* existing,
                                const SetupSteps& steps);

}  // namespace tarn::setup
