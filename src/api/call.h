// One call as the service clients make it: wait for the channel, let the
// interceptor set the bearer token, send the encoded request under the method
// path, and hand back the reply bytes or a status. Used by clients.h; other
// areas call the clients, not this.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <google/protobuf/message.h>

#include "api/channel.h"
#include "api/decode.h"
#include "api/status.h"
#include "core/error.h"

namespace tarn::api {

// Replies longer than this fail with OutOfRange.
inline constexpr size_t kMaxReplyBytes = 4'194'304;

// Adds "authorization: Bearer <token>" to every call of a client. gRPC aborts
// the process on a header value outside printable ASCII, so such a token fails
// each call before anything is sent.
class AuthInterceptor {
 public:
  explicit AuthInterceptor(std::string token) : token_(std::move(token)) {}
  const std::string& token() const { return token_; }

  // Sets the "authorization" entry of an outgoing call's metadata (replacing
  // any earlier value), or returns InvalidArgument "Failed to parse
  // authorization header".
  std::expected<void, Status> call(Metadata& metadata) const;

 private:
  std::string token_;
};

namespace detail {

// Encodes with map entries in key order (deterministic serialisation).
std::string encode(const google::protobuf::Message& message);

CallResult<std::string> unary_call(const Channel& channel, const AuthInterceptor& interceptor,
                                   const char* path, const std::string& request);

// Pulls request messages from `next` until it yields nothing; an error from
// `next` abandons the call (nothing more is sent) with status Cancelled.
using EncodedStream = std::function<Result<std::optional<std::string>>()>;
CallResult<std::string> client_streaming_call(const Channel& channel,
                                              const AuthInterceptor& interceptor,
                                              const char* path, const EncodedStream& next);

template <class T>
CallResult<T> decode_reply(CallResult<std::string> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  Reply<T> reply;
  reply.metadata = std::move(raw->metadata);
  if (auto failure = decode_into(reply.message, raw->message)) {
    return std::unexpected(Status{Code::Internal, std::move(*failure), {}, {}});
  }
  return reply;
}

}  // namespace detail
}  // namespace tarn::api
