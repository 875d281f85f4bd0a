/*
 * Assembles resource error variants as Error values: kind_of builds the kind and debug_of the
 * debug text. The three public builders differ only in what they carry and whether it becomes the
 * cause.
 */
#include "resources/resource_error.h"

namespace tarn::resources {
namespace {

// ("DeploymentError", "NotFound") gives "DeploymentError::NotFound", the form the header constants
// are compared against through Error::is.
std::string kind_of(std::string_view enumeration, std::string_view variant) {
  std::string kind(enumeration);
  kind += "::";
  kind += variant;
  return kind;
}

std::string debug_of(std::string_view variant, std::string_view carried) {
  std::string debug(variant);
  debug += '(';
  debug += carried;
  debug += ')';
  return debug;
}

}  // namespace

Error status_variant(std::string_view enumeration, std::string_view variant, std::string_view words,
                     const api::Status& status, bool status_is_source) {
  const std::string shown = status.display();
  Error e = Error(std::string(words) + shown, kind_of(enumeration, variant))
                .with_debug(debug_of(variant, status.debug()));
  // The cause is a second Error made from the same status, so its message equals the status
  // display without the leading words.
  if (status_is_source) e = std::move(e).with_source(api::status_error(status));
  return e;
}

Error chain_variant(std::string_view enumeration, std::string_view variant, std::string_view words,
                    Error chain) {
  return Error::wrap(kind_of(enumeration, variant), variant, words, std::move(chain));
}

Error text_variant(std::string_view enumeration, std::string_view variant, std::string_view before,
                   const std::string& text, std::string_view after) {
  std::string message(before);
  message += text;
  message += after;
  // The text is quoted for the debug form, so a double quote inside it appears escaped, as in
  // NotFound("a\"b").
  return Error(std::move(message), kind_of(enumeration, variant))
      .with_debug(debug_of(variant, api::quote(text)));
}

api::Status internal_status(std::string message) {
  // Code Internal, with the two trailing fields left empty.
  return api::Status{api::Code::Internal, std::move(message), {}, {}};
}

}  // namespace tarn::resources
