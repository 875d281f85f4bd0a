// The remote run of a script: "Resolve deployment and cluster", "Create
// Package" and "Start Remote Job", each followed by its information lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "api/clients.h"
#include "config/config.h"
#include "core/error.h"
#include "package/script_metadata.h"

namespace tarn::remote_runner {

enum class ExecutorKind { Ec2, Docker, Ray };

// RemoteJobRunError variants with fixed texts, as Error::kind(). The others
// carry the wrapped error's own text: "Failed to create package" over a
// CreatePackageError, a DeploymentError or ClusterError as returned by the
// lookups, and context chains ("Failed to create job", ...).
inline constexpr const char* kCreatePackageError = "RemoteJobRunError::CreatePackageError";
inline constexpr const char* kNoDeploymentProvided = "RemoteJobRunError::NoDeploymentProvided";
inline constexpr const char* kNoClusterProvided = "RemoteJobRunError::NoClusterProvided";
inline constexpr const char* kNoSpaceProvided = "RemoteJobRunError::NoSpaceProvided";
inline constexpr const char* kDeploymentError = "RemoteJobRunError::DeploymentError";
inline constexpr const char* kClusterError = "RemoteJobRunError::ClusterError";

struct RemoteJobRunState {
  std::optional<api::tarnpackage::Package> package;
  std::optional<api::job::Job> job;
  config::TarnCLIConfig config;
  std::vector<std::string> entrypoint_args;
  TarnPackageMetadata metadata;
  std::optional<std::string> deployment_arg;
  std::optional<std::string> cluster_arg;
  std::optional<config::DeploymentIdentifier> deployment;
  std::optional<config::ClusterIdentifier> cluster;
  std::optional<config::SpaceIdentifier> space;
};

// Runs the three steps, printing one result line per step and the
// information lines after each; the failing step's error otherwise.
Result<> run_job_remotely(const config::TarnCLIConfig& config, const TarnPackageMetadata& metadata,
                          const std::optional<std::string>& deployment,
                          const std::optional<std::string>& cluster,
                          const std::vector<std::string>& entrypoint_args,
                          ExecutorKind remote_executor);

// The steps' actions, exposed for tests.
Result<RemoteJobRunState> resolve_deployment_and_cluster(RemoteJobRunState state);
Result<RemoteJobRunState> start_remote_job(RemoteJobRunState state, ExecutorKind remote_executor);

}  // namespace tarn::remote_runner
