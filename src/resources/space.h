// Spaces: named areas of an organization in which jobs run. Every operation
// that calls the control plane builds its own space client (which may run the
// browser login) and drops it before returning; nothing is cached.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/v1/common.pb.h"
#include "config/config.h"
#include "core/error.h"

namespace tarn::space {

// One listed space. Times are RFC 3339 texts ("2023-11-14T22:13:20Z").
struct SpaceInfo {
  std::string id;
  std::string name;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  bool operator==(const SpaceInfo&) const = default;
};

// One space in full. `created_by` is the creating user's identifier.
struct SpaceDetails {
  std::string id;
  std::string name;
  std::string organization_id;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  std::string created_by;
  bool operator==(const SpaceDetails&) const = default;
};

// SpaceError variants, as Error::kind(). Display texts:
//   CreateError   "Failed to create space: <status>"          (the status is the source)
//   ClientError   "Failed to create space client: <cause>"    (the cause is the source)
//   ListError     "Failed to list spaces: <status>"
//   GetError      "Failed to get space: <status>"
//   NotFound      "Space not found: <text>"
//   MissingOrganizationId
//                 "No organization ID configured: organization '<name>' has no identifier"
// A successful reply without a space is a CreateError or GetError with status
// Internal "No space in create response" / "No space in response".
inline constexpr const char* kCreateError = "SpaceError::CreateError";
inline constexpr const char* kClientError = "SpaceError::ClientError";
inline constexpr const char* kListError = "SpaceError::ListError";
inline constexpr const char* kGetError = "SpaceError::GetError";
inline constexpr const char* kNotFound = "SpaceError::NotFound";
inline constexpr const char* kMissingOrganizationId = "SpaceError::MissingOrganizationId";

// The organization's spaces in reply order. Needs the organization's `id`.
Result<std::vector<SpaceInfo>> list_spaces(const config::TarnServiceConfig& service,
                                           const config::OrganizationIdentifier& organization);

// Creates a space named `name` (sent as given). Its times are in the
// "%b %d, %Y %H:%M:%S UTC" form.
Result<SpaceDetails> create_space(const config::TarnServiceConfig& service,
                                  const config::OrganizationIdentifier& organization,
                                  const std::string& name);

// The space with this identifier; a failed call is GetError whatever its code.
Result<SpaceDetails> get_space(const config::TarnServiceConfig& service,
                               const std::string& space_id);

// The first listed space whose name equals `name` byte for byte, else
// NotFound "Space with name '<name>' not found".
Result<SpaceInfo> find_space_by_name(const config::TarnServiceConfig& service,
                                     const config::OrganizationIdentifier& organization,
                                     const std::string& name);

// get_space on `identifier`, or (by name) on the identifier found by
// find_space_by_name: then the space is read twice, with two clients.
Result<SpaceDetails> get_space_by_id_or_name(const config::TarnServiceConfig& service,
                                             const config::OrganizationIdentifier& organization,
                                             const std::string& identifier, bool by_name);

// The display records of an API record (exposed for tests).
SpaceInfo space_info(const common::v1::Space& space);
// Times as RFC 3339 texts, or, with `human_times`, by utils::format_timestamp.
SpaceDetails space_details(const common::v1::Space& space, bool human_times = false);

}  // namespace tarn::space
