/*
 * Turns the control plane's deployment calls into Results that carry DeploymentError variants and
 * display records. Each public call that talks to the service first builds a fresh client through
 * client_for, then fills a request. A failed reply is mapped to a variant built by the resources
 * helpers, and a reply missing its deployment becomes NotFound or CreateError. Deployments in
 * replies pass through deployment_info, which turns the type number, the status number and the
 * creation time into texts. resolve_deployment_identifier sits on top of get_deployment_by_name,
 * and create_deployment relies on parse_deployment_type, which accepts only the Kubernetes type.
 */
#include "resources/deployment.h"

#include "api/debug_text.h"
#include "auth/auth_client.h"
#include "core/log.h"
#include "core/utf8.h"
#include "resources/resource_error.h"
#include "resources/timestamp.h"

namespace tarn::deployment {
namespace {

// Log target shared by every log::debug call in this file.
constexpr const char* kTarget = "tarn_sdk::internal::deployment";
// Enumeration name passed to the resources helpers; joined with a variant it forms kinds such as
// "DeploymentError::NotFound", which match the constants in the header.
constexpr const char* kEnum = "DeploymentError";
// Prefix tested by is_deployment_identifier; a text that is exactly "deploy-" already counts.
constexpr std::string_view kIdentifierPrefix = "deploy-";

// Any failure to build the client, including one raised inside auth_client, becomes a ClientError
// whose cause is the original error chain.
Result<api::DeploymentServiceClient> client_for(const config::TarnServiceConfig& service) {
  auto client = auth_client::get_deployment_service_client(service);
  if (!client) {
    return fail(resources::chain_variant(kEnum, "ClientError",
                                         "Failed to create deployment client: ",
                                         std::move(client.error())));
  }
  return client;
}

// The message is "Deployment not found: " followed by text; callers pass the bare name or
// identifier, or a whole sentence as resolve_deployment_identifier does.
Error not_found(const std::string& text) {
  return resources::text_variant(kEnum, "NotFound", "Deployment not found: ", text);
}

// An unset creation time yields nullopt rather than the epoch; a set one goes through
// format_timestamp, so 1,700,000,000 seconds reads "Nov 14, 2023 22:13:20 UTC".
std::optional<std::string> created_at_text(const common::v1::Deployment& d) {
  if (!d.has_created_at()) return std::nullopt;
  return format_timestamp(d.created_at().seconds(), d.created_at().nanos());
}

}  // namespace

std::string deployment_type_text(int32_t type) {
  // Compared unsigned, so negative numbers are out of range too.
  switch (static_cast<uint32_t>(type)) {
    case 0: return "Unspecified";
    case 1: return "Kubernetes";
    case 2: return "Local";
    default: return "Unknown";
  }
}

std::string status_text(int32_t status) {
  // Takes the signed number directly; -1 still reaches the default branch and reads "Unknown".
  switch (status) {
    case 0: return "Unspecified";
    case 1: return "Online";
    case 2: return "Offline";
    default: return "Unknown";
  }
}

// Field order follows DeploymentInfo: id, name, type text, optional creation time, status text.
DeploymentInfo deployment_info(const common::v1::Deployment& d) {
  return {d.deployment_id(), d.deployment_name(), deployment_type_text(d.deployment_type()),
          created_at_text(d), status_text(d.status())};
}

// A pure prefix test with no call to the service, so texts such as "deploy" or "Deploy-1" are
// treated as names.
bool is_deployment_identifier(std::string_view identifier) {
  return identifier.starts_with(kIdentifierPrefix);
}

Result<common::v1::DeploymentType> parse_deployment_type(const std::string& text) {
  // Full Unicode lower-casing maps only A-Z and the Kelvin sign onto the
  // ASCII letters of "kubernetes"; every other code point stays unequal.
  std::u32string lowered;
  for (char32_t cp : utf8::decode(text)) {
    // ASCII capitals fold one code point at a time, so "KUBERNETES" becomes "kubernetes".
    if (cp >= U'A' && cp <= U'Z') cp = cp - U'A' + U'a';
    // U+212A, the Kelvin sign, folds to 'k'; other non-ASCII code points such as 'é' are kept, so
    // "kubernetés" is refused.
    if (cp == U'\u212A') cp = U'k';
    lowered += cp;
  }
  // The comparison is exact after folding, so surrounding spaces, "k8s" or "local" fail; the error
  // quotes the text as given, not the folded form.
  if (lowered == U"kubernetes") return common::v1::DEPLOYMENT_TYPE_KUBERNETES;
  return fail(resources::text_variant(kEnum, "InvalidDeploymentType", "Invalid deployment type: '",
                                      text, "'. Allowed types: kubernetes"));
}

Result<DeploymentInfo> get_deployment_by_name(const config::TarnServiceConfig& service,
                                              const std::string& name,
                                              const std::optional<std::string>& organization_id) {
  // A fresh client for this call; a failure to build it is passed on unchanged as ClientError.
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::deployment::GetDeploymentByNameRequest request;
  request.set_name(name);
  // Without an organization the field is left unset rather than sent empty.
  if (organization_id) request.set_organization_id(*organization_id);
  auto reply = client->get_deployment_by_name(request);
  if (!reply) {
    // A NotFound status becomes the NotFound variant carrying the name, which
    // resolve_deployment_identifier tests for; any other status is logged with its debug text and
    // becomes GetError.
    if (reply.error().code == api::Code::NotFound) return fail(not_found(name));
    log::debug(kTarget, "Error fetching deployment by name: {}", reply.error().debug());
    return fail(resources::status_variant(kEnum, "GetError", "Failed to get deployment: ",
                                          reply.error()));
  }
  // A successful reply with no deployment is treated like NotFound.
  if (!reply->message.has_deployment()) {
    log::debug(kTarget, "Deployment field was null in response");
    return fail(not_found(name));
  }
  return deployment_info(reply->message.deployment());
}

Result<std::string> resolve_deployment_identifier(
    const config::TarnServiceConfig& service, const std::string& identifier,
    const std::optional<std::string>& organization_id) {
  // An identifier is returned without contacting the service, so an unknown "deploy-..." value is
  // not checked here.
  if (is_deployment_identifier(identifier)) return identifier;
  log::debug(kTarget, "Looking up deployment ID for name: {}", identifier);
  auto found = get_deployment_by_name(service, identifier, organization_id);
  if (found) return std::move(found->id);
  // The lookup's NotFound is replaced so that the message reads "Deployment not found: No
  // deployment found with name 'x'"; every other error, client errors included, passes through
  // unchanged.
  if (found.error().is(kNotFound)) {
    return fail(not_found("No deployment found with name '" + identifier + "'"));
  }
  return fail(std::move(found.error()));
}

Result<std::vector<DeploymentInfo>> list_deployments(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::deployment::ListDeploymentsRequest request;
  // Without an organization id the request carries no organization, and the reply alone decides
  // which deployments are listed.
  if (organization.id) request.set_organization_id(*organization.id);
  auto reply = client->list_deployments(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "ListError", "Failed to list deployments: ",
                                          reply.error()));
  }
  std::vector<DeploymentInfo> deployments;
  // Records keep the reply's order; an empty reply gives an empty vector.
  deployments.reserve(reply->message.deployments_size());
  for (const auto& d : reply->message.deployments()) deployments.push_back(deployment_info(d));
  return deployments;
}

Result<DeploymentCreationResult> create_deployment(
    const config::TarnServiceConfig& service, const config::OrganizationIdentifier& organization,
    const std::string& name, const std::string& deployment_type) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));
  // The type is parsed only after the client exists, so a bad type is reported only once client
  // creation has succeeded.
  auto type = parse_deployment_type(deployment_type);
  if (!type) return fail(std::move(type.error()));

  api::deployment::CreateDeploymentRequest request;
  request.set_name(name);
  request.set_deployment_type(*type);
  if (organization.id) request.set_organization_id(*organization.id);
  auto reply = client->create_deployment(request);
  if (!reply) {
    // Among the status-carrying variants in this file, only CreateError passes true, so only here
    // is the status also the error's cause.
    return fail(resources::status_variant(kEnum, "CreateError", "Failed to create deployment: ",
                                          reply.error(), true));
  }
  if (!reply->message.has_deployment()) {
    // A reply without a deployment becomes CreateError wrapping a locally made Internal status,
    // not NotFound.
    return fail(resources::status_variant(
        kEnum, "CreateError", "Failed to create deployment: ",
        resources::internal_status("No deployment in create response"), true));
  }
  const auto& d = reply->message.deployment();
  // Name and type are echoed from the arguments, so a type passed as "KUBERNETES" keeps that
  // spelling; status is set on this path even though the field is optional.
  DeploymentCreationResult result{d.deployment_id(), name, deployment_type, created_at_text(d),
                                  status_text(d.status())};
  log::debug(kTarget, "Deployment created successfully!");
  log::debug(kTarget, "Deployment ID: {}", d.deployment_id());
  log::debug(kTarget, "Name: {}", d.deployment_name());
  // The type is logged as its raw number, not through deployment_type_text.
  log::debug(kTarget, "Type: {}", static_cast<int32_t>(d.deployment_type()));
  if (result.created_at) log::debug(kTarget, "Created At: {}", *result.created_at);
  log::debug(kTarget, "Status: {}", *result.status);
  return result;
}

Result<> delete_deployment(const config::TarnServiceConfig& service,
                           const std::string& deployment_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::deployment::DeleteDeploymentRequest request;
  request.set_deployment_id(deployment_id);
  // Success is judged only by the status; the reply body is not read.
  auto reply = client->delete_deployment(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "DeleteError", "Failed to delete deployment: ",
                                          reply.error()));
  }
  log::debug(kTarget, "Deployment {} deleted successfully", deployment_id);
  return {};
}

Result<DeploymentInfo> get_deployment_details(const config::TarnServiceConfig& service,
                                              const std::string& deployment_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::deployment::GetDeploymentRequest request;
  request.set_deployment_id(deployment_id);
  auto reply = client->get_deployment(request);
  if (!reply) {
    // Same mapping as get_deployment_by_name, with the identifier as the NotFound text.
    if (reply.error().code == api::Code::NotFound) return fail(not_found(deployment_id));
    log::debug(kTarget, "Error fetching deployment: {}", reply.error().debug());
    return fail(resources::status_variant(kEnum, "GetError", "Failed to get deployment: ",
                                          reply.error()));
  }
  if (!reply->message.has_deployment()) {
    log::debug(kTarget, "Deployment field was null in response");
    return fail(not_found(deployment_id));
  }
  return deployment_info(reply->message.deployment());
}

}  // namespace tarn::deployment
