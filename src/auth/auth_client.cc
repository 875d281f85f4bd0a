/*
 * Gives each control-plane service client a constructor, all through one template. It builds the
 * default interactive credentials chain for the frontend URL and takes one access token from it.
 * Only then does it connect to the control-plane URL with that token. Errors from the chain or the
 * credentials are returned unchanged; connection errors come back as connect_with_token reports
 * them.
 */
#include "auth/auth_client.h"

#include "auth/provider.h"

namespace tarn::auth_client {
namespace {

// The token first, then the channel: without a cached token the browser
// login runs even when the control plane turns out to be unreachable.
template <class Client>
Result<Client> make_client(const config::TarnServiceConfig& service) {
  std::string token;
  {
    // The inner block ends the chain's life before connecting; only the token string leaves it.
    auto chain = auth::build_default_interactive_local(service.frontend_url);
    if (!chain) return std::unexpected(std::move(chain.error()));
    auto credentials = (*chain)->provide_credentials();
    if (!credentials) return std::unexpected(std::move(credentials.error()));
    token = std::move(credentials->access_token);
  }
  // The token is moved into the client, which keeps it for its whole life; no refresh happens
  // here.
  return connect_with_token<Client>(service.controlplane_url, std::move(token));
}

}  // namespace

Result<api::JobServiceClient> get_job_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::JobServiceClient>(service);
}
Result<api::DeploymentServiceClient> get_deployment_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::DeploymentServiceClient>(service);
}
Result<api::SpaceServiceClient> get_space_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::SpaceServiceClient>(service);
}
Result<api::ClusterServiceClient> get_cluster_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::ClusterServiceClient>(service);
}
Result<api::PackageServiceClient> get_package_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::PackageServiceClient>(service);
}
Result<api::UserServiceClient> get_user_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::UserServiceClient>(service);
}
Result<api::AuthServiceClient> get_auth_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::AuthServiceClient>(service);
}
Result<api::ArtifactServiceClient> get_artifact_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::ArtifactServiceClient>(service);
}
Result<api::EnvironmentServiceClient> get_environment_service_client(const config::TarnServiceConfig& service) {
  return make_client<api::EnvironmentServiceClient>(service);
}

}  // namespace tarn::auth_client
