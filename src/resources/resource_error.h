// Building the variants of the resource areas' error enumerations
// (SpaceError, DeploymentError, ClusterError). Each variant is an Error whose
// kind is "<Enum>::<Variant>", whose message is the variant's display text and
// whose debug text is "<Variant>(<the carried value's debug text>)".
#pragma once

#include <string>
#include <string_view>

#include "api/status.h"
#include "core/error.h"

namespace tarn::resources {

// A variant carrying a call status: "<words><status display>". With
// `status_is_source`, the status is also the error's cause.
Error status_variant(std::string_view enumeration, std::string_view variant, std::string_view words,
                     const api::Status& status, bool status_is_source = false);

// A variant carrying a context-chain error; the chain is its cause.
Error chain_variant(std::string_view enumeration, std::string_view variant, std::string_view words,
                    Error chain);

// A variant carrying a text, shown by the display template `before{}after`.
Error text_variant(std::string_view enumeration, std::string_view variant, std::string_view before,
                   const std::string& text, std::string_view after = {});

// A status made on this side, for replies that lack the record they should hold.
api::Status internal_status(std::string message);

}  // namespace tarn::resources
