// The nine control-plane service clients. Each wraps one authenticated
// channel; each operation makes one call under the method's full path and
// returns the reply (message and metadata) or a status. Copies share the
// channel and the token. Calls block the calling thread; a client may be used
// from several threads at once. Cancelling the thread's cancel token
// (core/cancel.h) cancels the call it waits for at once (a token with a poll
// function is polled a few times a second): it fails with status Cancelled.
//
// Besides the control plane's own statuses a call can fail with:
//   Unknown "Service was not ready: ..."      the channel cannot take requests
//   Cancelled "Call cancelled"                the thread's cancel token said stop
//   InvalidArgument "Failed to parse authorization header"   unsendable token
//   Internal "Missing response message."      a reply without a message
//   Internal "failed to decode Protobuf message: ..."        a malformed reply
//   OutOfRange "Error, decoded message length too large: ..." over 4,194,304 bytes
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "api/call.h"
#include "api/channel.h"
#include "api/status.h"
#include "public/artifact/v1/artifact.pb.h"
#include "public/auth/v1/auth.pb.h"
#include "public/cluster/v1/cluster.pb.h"
#include "public/deployment/v1/deployment.pb.h"
#include "public/environment/v1/environment.pb.h"
#include "public/job/v1/job.pb.h"
#include "public/space/v1/space.pb.h"
#include "public/tarnpackage/v1/tarnpackage.pb.h"
#include "public/user/v1/user.pb.h"

namespace tarn::api {

class ServiceClient {
 public:
  ServiceClient(Channel channel, AuthInterceptor interceptor)
      : channel_(std::move(channel)), interceptor_(std::move(interceptor)) {}
  const AuthInterceptor& interceptor() const { return interceptor_; }

 protected:
  template <class Response, class Request>
  CallResult<Response> unary(const char* path, const Request& request) const {
    return detail::decode_reply<Response>(
        detail::unary_call(channel_, interceptor_, path, detail::encode(request)));
  }

  Channel channel_;
  AuthInterceptor interceptor_;
};

namespace auth = public_::auth::v1;
namespace user = public_::user::v1;
namespace space = public_::space::v1;
namespace deployment = public_::deployment::v1;
namespace cluster = public_::cluster::v1;
namespace tarnpackage = public_::tarnpackage::v1;
namespace environment = public_::environment::v1;
namespace artifact = public_::artifact::v1;
namespace job = public_::job::v1;

class AuthServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<auth::GetAgentAuthTokenResponse> get_agent_auth_token(
      const auth::GetAgentAuthTokenRequest& request) const {
    return unary<auth::GetAgentAuthTokenResponse>("/public.auth.v1.AuthService/GetAgentAuthToken", request);
  }
};

class UserServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<user::ListOrganizationsResponse> list_organizations(
      const user::ListOrganizationsRequest& request) const {
    return unary<user::ListOrganizationsResponse>("/public.user.v1.UserService/ListOrganizations", request);
  }
};

class SpaceServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<space::ListSpacesResponse> list_spaces(const space::ListSpacesRequest& request) const {
    return unary<space::ListSpacesResponse>("/public.space.v1.SpaceService/ListSpaces", request);
  }
  CallResult<space::CreateSpaceResponse> create_space(const space::CreateSpaceRequest& request) const {
    return unary<space::CreateSpaceResponse>("/public.space.v1.SpaceService/CreateSpace", request);
  }
  CallResult<space::GetSpaceResponse> get_space(const space::GetSpaceRequest& request) const {
    return unary<space::GetSpaceResponse>("/public.space.v1.SpaceService/GetSpace", request);
  }
};

class DeploymentServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<deployment::GetDeploymentResponse> get_deployment(
      const deployment::GetDeploymentRequest& request) const {
    return unary<deployment::GetDeploymentResponse>(
        "/public.deployment.v1.DeploymentService/GetDeployment", request);
  }
  CallResult<deployment::ListDeploymentsResponse> list_deployments(
      const deployment::ListDeploymentsRequest& request) const {
    return unary<deployment::ListDeploymentsResponse>(
        "/public.deployment.v1.DeploymentService/ListDeployments", request);
  }
  CallResult<deployment::CreateDeploymentResponse> create_deployment(
      const deployment::CreateDeploymentRequest& request) const {
    return unary<deployment::CreateDeploymentResponse>(
        "/public.deployment.v1.DeploymentService/CreateDeployment", request);
  }
  CallResult<deployment::DeleteDeploymentResponse> delete_deployment(
      const deployment::DeleteDeploymentRequest& request) const {
    return unary<deployment::DeleteDeploymentResponse>(
        "/public.deployment.v1.DeploymentService/DeleteDeployment", request);
  }
  // Answers like get_deployment.
  CallResult<deployment::GetDeploymentResponse> get_deployment_by_name(
      const deployment::GetDeploymentByNameRequest& request) const {
    return unary<deployment::GetDeploymentResponse>(
        "/public.deployment.v1.DeploymentService/GetDeploymentByName", request);
  }
};

class ClusterServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<cluster::GetClusterResponse> get_cluster(const cluster::GetClusterRequest& request) const {
    return unary<cluster::GetClusterResponse>("/public.cluster.v1.ClusterService/GetCluster", request);
  }
  CallResult<cluster::ListClustersResponse> list_clusters(const cluster::ListClustersRequest& request) const {
    return unary<cluster::ListClustersResponse>("/public.cluster.v1.ClusterService/ListClusters", request);
  }
  CallResult<cluster::CreateClusterResponse> create_cluster(
      const cluster::CreateClusterRequest& request) const {
    return unary<cluster::CreateClusterResponse>("/public.cluster.v1.ClusterService/CreateCluster", request);
  }
  CallResult<cluster::DeleteClusterResponse> delete_cluster(
      const cluster::DeleteClusterRequest& request) const {
    return unary<cluster::DeleteClusterResponse>("/public.cluster.v1.ClusterService/DeleteCluster", request);
  }
};

// The upload's request messages, pulled one at a time while the call runs:
// the next message, std::nullopt at the end, or an error that abandons the
// call (no further message is sent; the call fails with status Cancelled and
// the caller reports its own error).
using UploadStream = std::function<Result<std::optional<tarnpackage::UploadPackageDataRequest>>()>;

class PackageServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<tarnpackage::CreatePackageResponse> create_package(
      const tarnpackage::CreatePackageRequest& request) const {
    return unary<tarnpackage::CreatePackageResponse>(
        "/public.tarnpackage.v1.PackageService/CreatePackage", request);
  }
  CallResult<tarnpackage::UploadPackageDataResponse> upload_package_data(const UploadStream& stream) const {
    const detail::EncodedStream encoded = [&stream]() -> Result<std::optional<std::string>> {
      auto item = stream();
      if (!item) return std::unexpected(std::move(item.error()));
      if (!*item) return std::optional<std::string>();
      return std::optional<std::string>(detail::encode(**item));
    };
    return detail::decode_reply<tarnpackage::UploadPackageDataResponse>(detail::client_streaming_call(
        channel_, interceptor_, "/public.tarnpackage.v1.PackageService/UploadPackageData", encoded));
  }
};

class EnvironmentServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<environment::CreateEnvironmentResponse> create_environment(
      const environment::CreateEnvironmentRequest& request) const {
    return unary<environment::CreateEnvironmentResponse>(
        "/public.environment.v1.EnvironmentService/CreateEnvironment", request);
  }
};

class ArtifactServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<artifact::GetArtifactUploadUrlsResponse> get_artifact_upload_urls(
      const artifact::GetArtifactUploadUrlsRequest& request) const {
    return unary<artifact::GetArtifactUploadUrlsResponse>(
        "/public.artifact.v1.ArtifactService/GetArtifactUploadUrls", request);
  }
};

class JobServiceClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;
  CallResult<job::CreateJobResponse> create_job(const job::CreateJobRequest& request) const {
    return unary<job::CreateJobResponse>("/public.job.v1.JobService/CreateJob", request);
  }
};

}  // namespace tarn::api

namespace tarn::auth_client {

// A client over the channel to `controlplane_url` with `token` fixed in its
// interceptor: the client constructors' last step, once a token is known.
template <class Client>
Result<Client> connect_with_token(std::string_view controlplane_url, std::string token) {
  auto channel = get_channel(controlplane_url);
  if (!channel) return std::unexpected(std::move(channel.error()));
  return Client(std::move(*channel), api::AuthInterceptor(std::move(token)));
}

}  // namespace tarn::auth_client
