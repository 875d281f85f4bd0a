/*
 * Runs the cluster operations against the control plane: each public call builds a fresh cluster
 * client through client_for, sends one request and turns a failed or empty reply into a
 * ClusterError variant made by the resources helpers. cluster_from turns API records into display
 * records for the list, create and get paths alike. resolve_cluster_identifier is built on
 * list_clusters, so a name costs one list call while an identifier-shaped value costs none. A
 * failure to build a client becomes ClientError, with the cause kept as its source.
 */
#include "resources/cluster.h"

#include <algorithm>

#include "auth/auth_client.h"
#include "core/io_error.h"
#include "core/log.h"
#include "resources/resource_error.h"
#include "resources/timestamp.h"

namespace tarn::cluster {
namespace {

constexpr const char* kTarget = "tarn_sdk::internal::cluster";
constexpr const char* kEnum = "ClusterError";

// Also used by create_cluster for an unreadable pod templates file, so that failure reports as
// ClientError even though no client call failed.
Error client_error(Error cause) {
  return resources::chain_variant(kEnum, "ClientError", "Failed to create cluster client: ",
                                  std::move(cause));
}

// Every call gets a new client; an error from the auth layer is wrapped as ClientError and no
// client is reused between operations.
Result<api::ClusterServiceClient> client_for(const config::TarnServiceConfig& service) {
  auto client = auth_client::get_cluster_service_client(service);
  if (!client) return fail(client_error(std::move(client.error())));
  return client;
}

}  // namespace

Error invalid_instance_family(const std::string& text) {
  return resources::text_variant(kEnum, "InvalidInstanceFamily", "Invalid instance family: '",
                                 text, "'");
}

// Only the shape is checked, not hex digits or dash positions: a cluster name that happens to be
// 36 bytes with four dashes is taken as an identifier and never looked up.
bool is_cluster_identifier(std::string_view identifier) {
  return identifier.size() == 36 && std::count(identifier.begin(), identifier.end(), '-') == 4;
}

Cluster cluster_from(const common::v1::Cluster& c) {
  // A cluster without a spec shows 0 nodes, and created_at stays empty when the record has no
  // timestamp.
  Cluster out{c.cluster_id(), c.cluster_name(), c.deployment_id(),
              c.has_spec() ? c.spec().num_nodes() : 0, std::nullopt};
  if (c.has_created_at()) {
    out.created_at = format_timestamp(c.created_at().seconds(), c.created_at().nanos());
  }
  return out;
}

Result<std::string> resolve_cluster_identifier(const config::TarnServiceConfig& service,
                                               const std::string& deployment_id,
                                               const std::string& identifier) {
  if (is_cluster_identifier(identifier)) return identifier;
  log::debug(kTarget, "Looking up cluster ID for name: {}", identifier);
  // A list failure is returned as it stands, so a name lookup can fail with ListError or
  // ClientError rather than NotFound.
  auto clusters = list_clusters(service, deployment_id);
  if (!clusters) return fail(std::move(clusters.error()));
  // The first cluster in reply order with an equal name wins; later clusters with the same name
  // are never chosen.
  for (auto& c : *clusters) {
    if (c.name == identifier) return std::move(c.id);
  }
  return fail(resources::text_variant(kEnum, "NotFound", "Cluster not found: ",
                                      "No cluster found with name '" + identifier + "'"));
}

Result<std::vector<Cluster>> list_clusters(const config::TarnServiceConfig& service,
                                           const std::string& deployment_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::cluster::ListClustersRequest request;
  request.set_deployment_id(deployment_id);
  auto reply = client->list_clusters(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "ListError", "Failed to list clusters: ",
                                          reply.error()));
  }
  std::vector<Cluster> clusters;
  // The vector is sized from the reply's count, so each record is appended without reallocation.
  clusters.reserve(reply->message.clusters_size());
  for (const auto& c : reply->message.clusters()) clusters.push_back(cluster_from(c));
  return clusters;
}

Result<Cluster> create_cluster(const config::TarnServiceConfig& service,
                               const std::string& deployment_id, const std::string& name,
                               int32_t nodes,
                               const std::optional<std::string>& pod_templates_file) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  std::string pod_templates;
  // Without a file the spec carries an empty pod templates string; the file is read before any
  // request is sent.
  if (pod_templates_file) {
    auto text = read_text_file(*pod_templates_file);
    if (!text) {
      log::error(kTarget, "Failed to read pod templates file: {}", text.error().message());
      return fail(client_error(
          Error::msg("Failed to read pod templates file: " + text.error().message())));
    }
    log::debug(kTarget, "Read pod templates from file: {}", *pod_templates_file);
    pod_templates = std::move(*text);
  }

  api::cluster::CreateClusterRequest request;
  request.set_deployment_id(deployment_id);
  request.set_name(name);
  auto* spec = request.mutable_spec();
  spec->set_num_nodes(nodes);
  // The name goes both on the request and in the spec.
  spec->set_cluster_name(name);
  spec->set_pod_templates(std::move(pod_templates));
  auto reply = client->create_cluster(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "CreateError", "Failed to create cluster: ",
                                          reply.error(), true));
  }
  // A successful status without a cluster still fails, as CreateError with an internal status,
  // since there is no record to return.
  if (!reply->message.has_cluster()) {
    return fail(resources::status_variant(
        kEnum, "CreateError", "Failed to create cluster: ",
        resources::internal_status("No cluster in create response"), true));
  }
  return cluster_from(reply->message.cluster());
}

Result<> delete_cluster(const config::TarnServiceConfig& service, const std::string& deployment_id,
                        const std::string& cluster_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::cluster::DeleteClusterRequest request;
  request.set_deployment_id(deployment_id);
  request.set_cluster_id(cluster_id);
  auto reply = client->delete_cluster(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "DeleteError", "Failed to delete cluster: ",
                                          reply.error()));
  }
  // Success is judged by the status alone; the reply body is not read.
  log::debug(kTarget, "Cluster {} permanently deleted", cluster_id);
  return {};
}

Result<Cluster> get_cluster_details(const config::TarnServiceConfig& service,
                                    const std::string& deployment_id,
                                    const std::string& cluster_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::cluster::GetClusterRequest request;
  request.set_deployment_id(deployment_id);
  request.set_cluster_id(cluster_id);
  auto reply = client->get_cluster(request);
  if (!reply) {
    // Only the NotFound code maps to NotFound, carrying the identifier asked for; every other code
    // is logged in detail and becomes GetError.
    if (reply.error().code == api::Code::NotFound) {
      return fail(resources::text_variant(kEnum, "NotFound", "Cluster not found: ", cluster_id));
    }
    log::debug(kTarget, "Error fetching cluster: {}", reply.error().debug());
    return fail(resources::status_variant(kEnum, "GetError", "Failed to get cluster: ",
                                          reply.error()));
  }
  // As with create, an OK reply without a cluster is an error rather than an empty record.
  if (!reply->message.has_cluster()) {
    return fail(resources::status_variant(kEnum, "GetError", "Failed to get cluster: ",
                                          resources::internal_status("No cluster in response")));
  }
  return cluster_from(reply->message.cluster());
}

}  // namespace tarn::cluster
