// Deployments: compute installations registered with the control plane, to
// which jobs are sent. Every operation that calls the control plane builds its
// own deployment client (which may run the browser login) and drops it before
// returning; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/v1/common.pb.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::deployment {

// One deployment as shown. `deployment_type` is "Unspecified", "Kubernetes",
// "Local" or "Unknown"; `status` is "Unspecified", "Online", "Offline" or
// "Unknown"; `created_at` is in the "%b %d, %Y %H:%M:%S UTC" form.
struct DeploymentInfo {
  std::string id;
  std::string name;
  std::string deployment_type;
  std::optional<std::string> created_at;
  std::string status;
  bool operator==(const DeploymentInfo&) const = default;
};

// What creation returns: the reply's identifier, time and status, with the
// name and type text as the caller passed them.
struct DeploymentCreationResult {
  std::string deployment_id;
  std::string name;
  std::string deployment_type;
  std::optional<std::string> created_at;
  std::optional<std::string> status;
  bool operator==(const DeploymentCreationResult&) const = default;
};

// DeploymentError variants, as Error::kind(). Display texts:
//   CreateError            "Failed to create deployment: <status>"        (status is the source)
//   ClientError            "Failed to create deployment client: <cause>"  (cause is the source)
//   ListError              "Failed to list deployments: <status>"
//   DeleteError            "Failed to delete deployment: <status>"
//   GetError               "Failed to get deployment: <status>"
//   NotFound               "Deployment not found: <text>"
//   InvalidDeploymentType  "Invalid deployment type: '<text>'. Allowed types: kubernetes"
inline constexpr const char* kCreateError = "DeploymentError::CreateError";
inline constexpr const char* kClientError = "DeploymentError::ClientError";
inline constexpr const char* kListError = "DeploymentError::ListError";
inline constexpr const char* kDeleteError = "DeploymentError::DeleteError";
inline constexpr const char* kGetError = "DeploymentError::GetError";
inline constexpr const char* kNotFound = "DeploymentError::NotFound";
inline constexpr const char* kInvalidDeploymentType = "DeploymentError::InvalidDeploymentType";

// True when `identifier` is taken as a deployment identifier as it stands:
// its first 7 bytes are "deploy-" (case-sensitive).
bool is_deployment_identifier(std::string_view identifier);

// The deployment identifier for `identifier`: itself when it is one (no call),
// else the identifier of the deployment of that name; an unknown name is
// NotFound "No deployment found with name '<name>'". `organization_id` is the
// configured organization's, absent for the personal account.
Result<std::string> resolve_deployment_identifier(const config::TarnServiceConfig& service,
                                                  const std::string& identifier,
                                                  const std::optional<std::string>& organization_id);

// The deployment of that name. NotFound (carrying the name) when the control
// plane answers NotFound or with no deployment.
Result<DeploymentInfo> get_deployment_by_name(const config::TarnServiceConfig& service,
                                              const std::string& name,
                                              const std::optional<std::string>& organization_id);

// The organization's deployments (all visible ones without an `id`), in reply order.
Result<std::vector<DeploymentInfo>> list_deployments(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization);

// Creates a deployment. The client is built before the type is checked.
Result<DeploymentCreationResult> create_deployment(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization,
    const std::string& name, const std::string& deployment_type);

Result<> delete_deployment(const config::TarnServiceConfig& service,
                           const std::string& deployment_id);

// NotFound (carrying the identifier) when the control plane answers NotFound
// or with no deployment.
Result<DeploymentInfo> get_deployment_details(const config::TarnServiceConfig& service,
                                              const std::string& deployment_id);

// "kubernetes" in any letter case is Kubernetes; anything else is
// InvalidDeploymentType carrying the text as given.
Result<common::v1::DeploymentType> parse_deployment_type(const std::string& text);

// Texts of the API's numbers (exposed for tests).
std::string deployment_type_text(int32_t type);
std::string status_text(int32_t status);
DeploymentInfo deployment_info(const common::v1::Deployment& deployment);

}  // namespace tarn::deployment
