// Decoding of reply messages with the wire checks the control plane's replies
// are held to: a known field in the wrong wire type, a text that is not UTF-8
// or nesting beyond 100 levels fails the whole reply, with a text that names
// the fields it sits in ("failed to decode Protobuf message: Space.name:
// GetSpaceResponse.space: invalid string value: data is not UTF-8 encoded").
// Unknown fields are skipped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace tarn::api {

// The failure text for `bytes` as a `type` message, or nothing when it decodes.
std::optional<std::string> decode_failure(const google::protobuf::Descriptor* type,
                                          std::string_view bytes);

// Checks and parses; the failure text on error.
std::optional<std::string> decode_into(google::protobuf::Message& message, std::string_view bytes);

// Links the descriptors of every API message now. Protobuf links them
// lazily, under a lock of its generated pool, on their first use by
// reflection (decoding, debug texts); a thread holding that lock when the
// process forks would leave it held in the child for good. Called once at
// start, before any other thread uses the messages.
void link_message_types();

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(std::string_view text);

}  // namespace tarn::api
