// Clusters: named pools of compute nodes inside one deployment. Operations take
// a deployment identifier (resolve names with
// deployment::resolve_deployment_identifier first). Every operation that
// calls the control plane builds its own cluster client (which may run the
// browser login) and drops it before returning; nothing is cached.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/v1/common.pb.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::cluster {

// One cluster as shown. `nodes` is the spec's node count (0 without a spec);
// `created_at` is in the "%b %d, %Y %H:%M:%S UTC" form.
struct Cluster {
  std::string id;
  std::string name;
  std::string deployment_id;
  int32_t nodes = 0;
  std::optional<std::string> created_at;
  bool operator==(const Cluster&) const = default;
};

// ClusterError variants, as Error::kind(). Display texts:
//   CreateError            "Failed to create cluster: <status>"        (status is the source)
//   ClientError            "Failed to create cluster client: <cause>"  (cause is the source)
//   ListError              "Failed to list clusters: <status>"
//   DeleteError            "Failed to delete cluster: <status>"
//   GetError               "Failed to get cluster: <status>"
//   NotFound               "Cluster not found: <text>"
//   InvalidInstanceFamily  "Invalid instance family: '<text>'" (raised by no operation here)
inline constexpr const char* kCreateError = "ClusterError::CreateError";
inline constexpr const char* kClientError = "ClusterError::ClientError";
inline constexpr const char* kListError = "ClusterError::ListError";
inline constexpr const char* kDeleteError = "ClusterError::DeleteError";
inline constexpr const char* kGetError = "ClusterError::GetError";
inline constexpr const char* kNotFound = "ClusterError::NotFound";
inline constexpr const char* kInvalidInstanceFamily = "ClusterError::InvalidInstanceFamily";

Error invalid_instance_family(const std::string& text);

// True when `identifier` is taken as a cluster identifier as it stands:
// exactly 36 bytes holding exactly four "-", anywhere.
bool is_cluster_identifier(std::string_view identifier);

// The cluster identifier for `identifier`: itself when it is one (no call),
// else the identifier of the first cluster of the deployment with that name;
// no match is NotFound "No cluster found with name '<name>'".
Result<std::string> resolve_cluster_identifier(const config::TarnServiceConfig& service,
                                               const std::string& deployment_id,
                                               const std::string& identifier);

// The deployment's clusters in reply order.
Result<std::vector<Cluster>> list_clusters(const config::TarnServiceConfig& service,
                                           const std::string& deployment_id);

// Creates a cluster of `nodes` nodes (sent unchecked) whose spec carries the
// whole text of `pod_templates_file` (empty without one). An unreadable file
// is a ClientError "Failed to read pod templates file: <I/O error>".
Result<Cluster> create_cluster(const config::TarnServiceConfig& service,
                               const std::string& deployment_id, const std::string& name,
                               int32_t nodes,
                               const std::optional<std::string>& pod_templates_file);

Result<> delete_cluster(const config::TarnServiceConfig& service, const std::string& deployment_id,
                        const std::string& cluster_id);

// NotFound (carrying `cluster_id`) when the control plane answers NotFound.
Result<Cluster> get_cluster_details(const config::TarnServiceConfig& service,
                                    const std::string& deployment_id,
                                    const std::string& cluster_id);

// The display record of an API record (exposed for tests).
Cluster cluster_from(const common::v1::Cluster& cluster);

}  // namespace tarn::cluster
