/*
 * Reads and creates spaces through the control plane and turns the API records into display
 * records. Each public operation first builds a fresh space client with client_for. Where the
 * request is scoped by organization, it then resolves the organization id. It sends one request,
 * logs the reply at debug level and maps it with space_info or space_details. Failures become
 * SpaceError variants named under kEnum, carrying the call's status or the cause's error.
 * find_space_by_name and get_space_by_id_or_name are composed from list_spaces and get_space, so
 * they make more than one round trip.
 */
#include "resources/space.h"

#include "api/debug_text.h"
#include "auth/auth_client.h"
#include "core/log.h"
#include "resources/resource_error.h"
#include "resources/rfc3339.h"
#include "resources/timestamp.h"

namespace tarn::space {
namespace {

constexpr const char* kTarget = "tarn_sdk::internal::space";
// Family name handed to every resources::*_variant call below; the header's kind constants carry
// the same SpaceError prefix.
constexpr const char* kEnum = "SpaceError";

// An unset protobuf timestamp field reads as seconds 0. Without the presence check, an absent time
// would print as the epoch, 1970-01-01T00:00:00Z; instead it stays nullopt.
std::optional<std::string> time_text(bool present, const google::protobuf::Timestamp& t,
                                     bool human) {
  if (!present) return std::nullopt;
  return human ? utils::format_timestamp(t.seconds(), t.nanos())
               : utils::rfc3339_timestamp(t.seconds(), t.nanos());
}

// On failure the auth error is kept whole as the cause of a ClientError, behind the fixed prefix.
Result<api::SpaceServiceClient> client_for(const config::TarnServiceConfig& service) {
  auto client = auth_client::get_space_service_client(service);
  if (!client) {
    return fail(resources::chain_variant(kEnum, "ClientError", "Failed to create space client: ",
                                         std::move(client.error())));
  }
  return client;
}

// Listing and creation are scoped by the organization's identifier, which the
// personal account does not have.
Result<std::string> organization_id(const config::OrganizationIdentifier& organization) {
  if (organization.id) return *organization.id;
  return fail(resources::text_variant(kEnum, "MissingOrganizationId",
                                      "No organization ID configured: organization '",
                                      organization.name, "' has no identifier"));
}

template <class Reply>
void log_reply(const char* words, const Reply& reply) {
  // The enabled check comes first so the reply's debug_text is only built when debug logging is on
  // for this target.
  if (log::enabled(log::Level::Debug, kTarget)) {
    log::debug(kTarget, "{}{}", words, api::debug_text(reply));
  }
}

}  // namespace

// Listing times are RFC 3339 here, whatever form the details use.
SpaceInfo space_info(const common::v1::Space& space) {
  return {space.space_id(), space.name(),
          time_text(space.has_created_at(), space.created_at(), false),
          time_text(space.has_updated_at(), space.updated_at(), false)};
}

SpaceDetails space_details(const common::v1::Space& space, bool human_times) {
  return {space.space_id(),
          space.name(),
          space.organization_id(),
          time_text(space.has_created_at(), space.created_at(), human_times),
          time_text(space.has_updated_at(), space.updated_at(), human_times),
          space.clerk_user_id()};
}

Result<std::vector<SpaceInfo>> list_spaces(const config::TarnServiceConfig& service,
                                           const config::OrganizationIdentifier& organization) {
  // The client is built before the organization id is checked. So a client failure is reported
  // ahead of MissingOrganizationId, and a configuration without an id still builds a client.
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));
  auto org_id = organization_id(organization);
  if (!org_id) return fail(std::move(org_id.error()));

  api::space::ListSpacesRequest request;
  request.set_organization_id(*org_id);
  auto reply = client->list_spaces(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "ListError", "Failed to list spaces: ",
                                          reply.error()));
  }
  log_reply("Spaces listed: ", *reply);

  std::vector<SpaceInfo> spaces;
  // One SpaceInfo per returned space, in reply order; an empty reply gives an empty vector, not an
  // error.
  spaces.reserve(reply->message.spaces_size());
  for (const auto& s : reply->message.spaces()) spaces.push_back(space_info(s));
  return spaces;
}

Result<SpaceDetails> create_space(const config::TarnServiceConfig& service,
                                  const config::OrganizationIdentifier& organization,
                                  const std::string& name) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));
  auto org_id = organization_id(organization);
  if (!org_id) return fail(std::move(org_id.error()));

  api::space::CreateSpaceRequest request;
  request.set_name(name);
  request.set_organization_id(*org_id);
  auto reply = client->create_space(request);
  if (!reply) {
    return fail(resources::status_variant(kEnum, "CreateError", "Failed to create space: ",
                                          reply.error(), true));
  }
  log_reply("Space created: ", *reply);
  // A call that succeeds but carries no space is still a CreateError, over an Internal status made
  // here.
  if (!reply->message.has_space()) {
    return fail(resources::status_variant(kEnum, "CreateError", "Failed to create space: ",
                                          resources::internal_status("No space in create response"),
                                          true));
  }
  // Created spaces are shown with human times, unlike get_space, which keeps the RFC 3339 default.
  return space_details(reply->message.space(), true);
}

Result<SpaceDetails> get_space(const config::TarnServiceConfig& service,
                               const std::string& space_id) {
  auto client = client_for(service);
  if (!client) return fail(std::move(client.error()));

  api::space::GetSpaceRequest request;
  request.set_space_id(space_id);
  auto reply = client->get_space(request);
  if (!reply) {
    return fail(
        resources::status_variant(kEnum, "GetError", "Failed to get space: ", reply.error()));
  }
  log_reply("Space retrieved: ", *reply);
  // An empty successful reply becomes GetError over an Internal status made here.
  if (!reply->message.has_space()) {
    return fail(resources::status_variant(kEnum, "GetError", "Failed to get space: ",
                                          resources::internal_status("No space in response")));
  }
  return space_details(reply->message.space());
}

Result<SpaceInfo> find_space_by_name(const config::TarnServiceConfig& service,
                                     const config::OrganizationIdentifier& organization,
                                     const std::string& name) {
  auto spaces = list_spaces(service, organization);
  if (!spaces) return fail(std::move(spaces.error()));
  for (auto& s : *spaces) {
    // The first equal name wins; the match is moved out of the local list, which is dropped on
    // return.
    if (s.name == name) return std::move(s);
  }
  return fail(resources::text_variant(kEnum, "NotFound", "Space not found: ",
                                      "Space with name '" + name + "' not found"));
}

Result<SpaceDetails> get_space_by_id_or_name(const config::TarnServiceConfig& service,
                                             const config::OrganizationIdentifier& organization,
                                             const std::string& identifier, bool by_name) {
  // By name, the space is listed and then fetched again by its id with a second client. That way
  // the result has the full details rather than the listing's SpaceInfo.
  if (!by_name) return get_space(service, identifier);
  auto found = find_space_by_name(service, organization, identifier);
  if (!found) return fail(std::move(found.error()));
  return get_space(service, found->id);
}

}  // namespace tarn::space
