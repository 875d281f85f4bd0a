// One constructor per control-plane service. Each builds the default
// credentials chain for `service.frontend_url` (cached token, else browser
// login), takes one token from it, takes the channel to
// `service.controlplane_url` (shared by all clients of the process) and
// returns the client with the token fixed for its life. A credentials failure
// comes back with the chain's own text as the outermost message; a channel
// failure as get_channel reports it.
#pragma once

#include "api/clients.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::auth_client {

Result<api::JobServiceClient> get_job_service_client(const config::TarnServiceConfig& service);
Result<api::DeploymentServiceClient> get_deployment_service_client(const config::TarnServiceConfig& service);
Result<api::SpaceServiceClient> get_space_service_client(const config::TarnServiceConfig& service);
Result<api::ClusterServiceClient> get_cluster_service_client(const config::TarnServiceConfig& service);
Result<api::PackageServiceClient> get_package_service_client(const config::TarnServiceConfig& service);
Result<api::UserServiceClient> get_user_service_client(const config::TarnServiceConfig& service);
Result<api::AuthServiceClient> get_auth_service_client(const config::TarnServiceConfig& service);
Result<api::ArtifactServiceClient> get_artifact_service_client(const config::TarnServiceConfig& service);
Result<api::EnvironmentServiceClient> get_environment_service_client(const config::TarnServiceConfig& service);

}  // namespace tarn::auth_client
