/*
 * Finds the home and temporary folders from the environment with fallbacks, reads environment
 * variables as UTF-8 text, and finds the user from USER or USERNAME. It also renders a path as
 * quoted, escaped debug text. temp_folder_error joins that text with the system's message for an
 * error number.
 */
#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  // A size that is not positive means the system suggests none, so a fixed buffer size is used
  // instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r can return 0 with `found` still null when the user has no account record, so both
  // are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

std::string temp_dir() {
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
  return "/tmp";
}

std::string path_debug(std::string_view path) {
  std::string out = "\"";
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t start = pos;
    const int32_t cp = utf8::next_code_point(path, pos);
    // A negative result marks bytes that do not decode. The byte at `start` is written as \x and
    // two lowercase hex digits, so 0xff becomes \xff.
    if (cp < 0) {
      static constexpr char kHex[] = "0123456789abcdef";
      const auto byte = static_cast<unsigned char>(path[start]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          // Printable code points are copied as their original UTF-8 bytes.
          out.append(path.substr(start, pos - start));
        }
    }
  }
  out += "\"";
  return out;
}

Error temp_folder_error(int errnum, std::string_view path) {
  const Error io = io_error(errnum);
  // The kind comes from io_error unchanged, so callers that match on the kind still match.
  return Error(fmt::format("{} at path {}", io.message(), path_debug(path)), io.kind());
}

Result<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fail("environment variable not found");
  std::string text(value);
  if (!utf8::valid(text)) {
    return fail(fmt::format("environment variable was not valid unicode: {:?}", text));
  }
  return text;
}

Result<std::string> user_id_from_environment() {
  // A set USER wins even when it is empty, and its lookup error is dropped when it is not set.
  if (auto user = env_var("USER")) return user;
  auto username = env_var("USERNAME");
  if (username) return username;
  // Only USERNAME's error is kept, with the context wrapped around it.
  return fail(std::move(username.error())
                  .context("No user ID found in environment variables USER or USERNAME)"));
}

}  // namespace tarn
