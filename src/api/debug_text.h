// Debug texts of the API records, as the log records print them:
//   Space { space_id: "s1", created_at: Some(Timestamp { seconds: 1, nanos: 0 }), ... }
// Fields in declaration order; optional texts and records as Some(..) or None;
// lists in brackets; maps in braces in key order; enumeration fields by value
// name ("Succeeded") when defined, else as the bare number.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "api/status.h"
#include "common/v1/common.pb.h"
#include "public/job/v1/job.pb.h"

namespace tarn::api {

std::string debug_text(const google::protobuf::Message& message);

// "Response { metadata: MetadataMap { .. }, message: ListSpacesResponse { .. }, extensions: Extensions }"
template <class T>
std::string debug_text(const Reply<T>& reply) {
  return "Response { metadata: " + metadata_debug(reply.metadata) +
         ", message: " + debug_text(static_cast<const google::protobuf::Message&>(reply.message)) +
         ", extensions: Extensions }";
}

// The enumerations: a defined value from its number, and a value's name
// ("Kubernetes", "PreparingResources", "RemoteRay").
std::optional<common::v1::DeploymentType> deployment_type_from_i32(int32_t value);
std::optional<public_::job::v1::JobStatus> job_status_from_i32(int32_t value);
std::optional<public_::job::v1::ExecutionLocation> execution_location_from_i32(int32_t value);
std::string value_name(common::v1::DeploymentType value);
std::string value_name(public_::job::v1::JobStatus value);
std::string value_name(public_::job::v1::ExecutionLocation value);

}  // namespace tarn::api
