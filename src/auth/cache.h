// The credentials cache: ~/.tarn/auth_token.json, one compact JSON object
//   {"access_token":"...","expires_in_secs":3600,"retrieved_at_timestamp":1700000000}
// ("expires_in_secs" null when the token never expires), no trailing newline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "auth/provider.h"
#include "core/error.h"

namespace tarn::auth {

// The exact file text for `c`.
std::string credentials_to_json(const Credentials& c);

// Reads the file text strictly: the three keys in any order (unknown keys
// skipped, a key twice refused), integers 0..2^64-1 only (no sign, fraction
// or exponent), "expires_in_secs" missing or null meaning no expiry, nothing
// but white space around the value (no byte-order mark, no NUL byte); or an
// array of the three values in field order. The error is a plain message.
Result<Credentials> parse_credentials(std::string_view text);

class FileCache {
 public:
  explicit FileCache(std::string path) : path_(std::move(path)) {}

  // $HOME/.tarn/auth_token.json (or the account's home). AuthError::Provider
  // when there is no home folder.
  static Result<FileCache> default_location();

  // Empty when `path` is not an existing regular file. Errors are
  // AuthError::Provider (unreadable, not UTF-8, not valid credentials JSON).
  Result<std::optional<Credentials>> get() const;

  // Replaces the file atomically: missing folders are created 0700, the text
  // goes to a fresh 0600 file beside the target, which is then renamed over
  // it, so a reader never sees half a token and no other user can read it.
  Result<> put(const Credentials& c) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace tarn::auth
