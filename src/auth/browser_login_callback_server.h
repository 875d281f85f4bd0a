// The loopback HTTP server that receives the token from the dashboard's login
// page: GET http://127.0.0.1:<port>/?token=...&exp=<unix seconds>.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn::auth {

struct TokenData {
  std::string token;
  uint64_t exp = 0;  // expiry, seconds since the Unix epoch
  bool operator==(const TokenData&) const = default;
};

// BrowserCallbackServerError variants, as Error::kind(). Display texts:
// "timeout waiting for token: deadline has elapsed",
// "error in callback server: <io error>", "no token provided in request".
inline constexpr const char* kCallbackServerTimeout =
    "BrowserCallbackServerError::CallbackServerTimeout";
inline constexpr const char* kCallbackServerIo = "BrowserCallbackServerError::CallbackServer";
inline constexpr const char* kNoTokenProvided = "BrowserCallbackServerError::NoTokenProvided";

// application/x-www-form-urlencoded query text to a map: '&'-separated
// pairs, '+' is a blank, %XX decoded (a stray '%' kept), invalid UTF-8
// replaced by U+FFFD, the last of repeated keys winning.
std::map<std::string, std::string> parse_query(std::string_view query);

// Decimal u64 with an optional leading '+'; nothing else (no blanks, sign,
// fraction, or value above 2^64-1).
std::optional<uint64_t> parse_exp(std::string_view text);

// The callback's TokenData: "token" present (may be empty) and "exp" readable.
std::optional<TokenData> token_from_query(std::string_view query);

class BrowserLoginCallbackServer {
 public:
  // Binds 127.0.0.1 on a port the system picks and starts serving on threads
  // of its own (a listening one and a few for the connections); a thread the
  // system refuses fails the call with CallbackServer over the system's
  // error, leaving nothing running. The wait in receive() is 30 seconds, or
  // TARN_LOGIN_TIMEOUT_SECS when that holds a positive number (so tests need
  // not wait that long).
  static Result<BrowserLoginCallbackServer> create();

  BrowserLoginCallbackServer(BrowserLoginCallbackServer&&) noexcept;
  BrowserLoginCallbackServer& operator=(BrowserLoginCallbackServer&&) noexcept;
  // Stops the server and joins its thread.
  ~BrowserLoginCallbackServer();

  uint16_t port() const;
  std::chrono::seconds timeout() const;

  // Waits for the first request that reaches the route, then stops the
  // server. A request without a usable token gives NoTokenProvided. When the
  // calling thread's operation is cancelled (its token), the wait ends at
  // once (within kCancelPollInterval for a polled token) with CallbackServer
  // holding ECANCELED.
  Result<TokenData> receive() &&;

 private:
  struct State;
  explicit BrowserLoginCallbackServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn::auth
