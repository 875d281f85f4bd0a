// The outcome of a control-plane call as callers see it: a plain status
// (code, message, details, metadata) or the reply with its metadata. No gRPC
// types here, so every area can carry a status inside its own errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "core/error.h"

namespace tarn::api {

// Numbered as on the wire.
enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", "InvalidArgument", ...
std::string_view code_name(Code code);
// A number the control plane sent; numbers it has no name for are Unknown.
Code code_from_int(int value);

// Metadata entries in the order received; "-bin" values hold raw bytes.
using Metadata = std::vector<std::pair<std::string, std::string>>;

struct Status {
  Code code = Code::Unknown;
  std::string message;
  std::string details;  // raw bytes of grpc-status-details-bin
  Metadata metadata;

  // "status: NotFound, message: \"...\", details: [], metadata: MetadataMap { headers: {} }",
  // the text that error messages append after their own words.
  std::string display() const;
  // "Status { code: NotFound, message: \"...\", source: None }", for debug records.
  std::string debug() const;
};

template <class T>
struct Reply {
  T message;
  Metadata metadata;  // the reply's initial metadata
};

template <class T>
using CallResult = std::expected<Reply<T>, Status>;

// Debug forms shared by the status and the records' debug texts.
// A text in double quotes with quotes, backslashes and control characters
// (C0, DEL and C1) escaped.
std::string quote(std::string_view text);
// Bytes as a list of decimal numbers: "[1, 2, 3]".
std::string bytes_list(std::string_view bytes);
// "MetadataMap { headers: {\"key\": \"value\"} }".
std::string metadata_debug(const Metadata& metadata);

}  // namespace tarn::api

namespace tarn::api {
// A failed call as the cause in an error chain: its display text, with the
// status's debug form as the error's debug text.
inline Error status_error(const Status& status) {
  return Error(status.display()).with_debug(status.debug());
}
}  // namespace tarn::api
