/*
 * Turns a control-plane status and its parts into text: code names looked up by wire number,
 * quoted messages, decimal byte lists and metadata maps. display() always prints all four parts,
 * while debug() leaves out an empty message, details or metadata and always ends with a fixed
 * source field. Metadata keys go through quote(), and values through the narrower header_value().
 */
#include "api/status.h"

#include <array>

#include <fmt/format.h>

namespace tarn::api {
namespace {

// Indexed by the wire number of Code, so the order must match the enum: 17 names cover 0 to 16.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "Ok",          "Cancelled",        "Unknown",           "InvalidArgument",
    "DeadlineExceeded", "NotFound",    "AlreadyExists",     "PermissionDenied",
    "ResourceExhausted", "FailedPrecondition", "Aborted",   "OutOfRange",
    "Unimplemented", "Internal",       "Unavailable",       "DataLoss",
    "Unauthenticated",
};

// Header values: visible ASCII as is, everything else as \xNN.
std::string header_value(std::string_view value) {
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if ((c >= 0x20 && c < 0x7f) || c == '\t') {
      out += static_cast<char>(c);
    } else {
      // Lower-case hex with no padding, so byte 0x07 becomes "\x7" and 0xe9 becomes "\xe9".
      out += fmt::format("\\x{:x}", c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string_view code_name(Code code) {
  const auto i = static_cast<size_t>(code);
  // A Code outside 0 to 16 (an int cast without code_from_int) prints as "Unknown" instead of
  // reading past the table.
  return i < kCodeNames.size() ? kCodeNames[i] : "Unknown";
}

Code code_from_int(int value) {
  // 16 is Unauthenticated, the last name; 17 or -1 both give Unknown.
  return value >= 0 && value <= 16 ? static_cast<Code>(value) : Code::Unknown;
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xc2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) < 0xa0) {
          // A C1 control (U+0080 to U+009F): one character that a terminal
          // may take as the start of an escape sequence.
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
        } else {
          // Other bytes, including the rest of UTF-8, pass unchanged, so multibyte characters stay
          // whole; a 0xc2 followed by a byte outside 0x80 to 0x9f passes as is.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string bytes_list(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Cast to unsigned first, so byte 0xff prints 255, not -1.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  out += ']';
  return out;
}

std::string metadata_debug(const Metadata& metadata) {
  std::string out = "MetadataMap { headers: {";
  for (size_t i = 0; i < metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += quote(metadata[i].first);
    out += ": ";
    out += header_value(metadata[i].second);
  }
  out += "} }";
  return out;
}

// All fields appear even when empty, e.g. "details: []" and "MetadataMap { headers: {} }".
std::string Status::display() const {
  return fmt::format("status: {}, message: {}, details: {}, metadata: {}", code_name(code),
                     quote(message), bytes_list(details), metadata_debug(metadata));
}

std::string Status::debug() const {
  std::string out = fmt::format("Status {{ code: {}", code_name(code));
  if (!message.empty()) out += fmt::format(", message: {}", quote(message));
  if (!details.empty()) out += fmt::format(", details: {}", bytes_list(details));
  if (!metadata.empty()) out += fmt::format(", metadata: {}", metadata_debug(metadata));
  // Printed as a fixed text: a Status carries no source error.
  out += ", source: None }";
  return out;
}

}  // namespace tarn::api
