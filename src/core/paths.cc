#include "core/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/io_error.h"
#include "core/utf8.h"

namespace tarn {

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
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

Error temp_folder_error(int errnum, std::string_view path) {
  std::string quoted;
  for (const char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  const Error io = io_error(errnum);
  return Error(fmt::format("{} at path \"{}\"", io.message(), utf8::escape_controls(quoted)),
               io.kind());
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
  if (auto user = env_var("USER")) return user;
  auto username = env_var("USERNAME");
  if (username) return username;
  return fail(std::move(username.error())
                  .context("No user ID found in environment variables USER or USERNAME)"));
}

}  // namespace tarn
