// Errors are values. An Error is one message plus an optional cause, so a chain
// reads outermost first ("Failed to create package" -> "Failed to upload" -> ...).
// `kind` names the area's enumeration variant ("TarnConfigError::MissingConfig")
// so callers can tell variants apart without parsing texts.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tarn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::string kind = {})
      : message_(std::move(message)), kind_(std::move(kind)) {}

  // A plain message error, as a context chain's innermost link.
  static Error msg(std::string message) { return Error(std::move(message)); }

  // Wraps this error as the cause of a new outer message.
  Error context(std::string outer) const& {
    Error e(std::move(outer));
    e.source_ = std::make_shared<Error>(*this);
    return e;
  }
  Error context(std::string outer) && {
    Error e(std::move(outer));
    e.source_ = std::make_shared<Error>(std::move(*this));
    return e;
  }

  // An enumeration variant that carries `inner`: its text is `prefix`
  // followed by inner's text, its debug form "<variant>(<inner's debug>)",
  // and `inner` is its source.
  static Error wrap(std::string kind, std::string_view variant, std::string_view prefix,
                    Error inner) {
    Error e(std::string(prefix) + inner.message(), std::move(kind));
    e.debug_ = std::string(variant) + "(" + inner.debug() + ")";
    e.source_ = std::make_shared<Error>(std::move(inner));
    return e;
  }

  // Attaches a cause to this error (for variants that expose their source).
  Error with_source(Error cause) && {
    source_ = std::make_shared<Error>(std::move(cause));
    return std::move(*this);
  }
  Error with_debug(std::string debug) && {
    debug_ = std::move(debug);
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  const std::string& kind() const { return kind_; }
  bool is(std::string_view kind) const { return kind_ == kind; }
  const Error* source() const { return source_.get(); }
  // Debug text: the variant's debug form where one was set, else the message.
  const std::string& debug() const { return debug_.empty() ? message_ : debug_; }

  // The outermost message followed by each cause, one per line.
  std::string report() const;

 private:
  std::string message_;
  std::string kind_;
  std::string debug_;
  std::shared_ptr<const Error> source_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tarn
