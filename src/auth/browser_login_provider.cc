/*
 * Runs one browser login. It starts the callback server, prints the login address with the
 * server's port, waits for the callback, then turns its token and expiry into Credentials relative
 * to the current time and stores them in the cache. Errors from the server, console and clock are
 * wrapped by login_error into provider errors naming their stage. A cache error is returned as put
 * gives it.
 */
#include "auth/browser_login_provider.h"

#include <cerrno>

#include "auth/browser_login_callback_server.h"
#include "auth/error.h"
#include "core/time.h"

namespace tarn::auth {
namespace {

// The cause is wrapped first in the stage's kind with its display prefix, then in the provider
// error.
Error login_error(const char* kind, std::string_view prefix, std::string_view variant, Error cause) {
  return provider_error(Error::wrap(kind, variant, prefix, std::move(cause)));
}

Result<> write_line(std::FILE* out, const std::string& line) {
  // errno is cleared so a stale value is not reported. A failure that sets no errno is reported as
  // EIO.
  errno = 0;
  bool ok = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  // The flush runs even after a short write, so the line reaches the console before the long wait.
  // ok keeps both results.
  ok = std::fflush(out) == 0 && ok;
  if (!ok) return fail(io_error(errno != 0 ? errno : EIO));
  return {};
}

}  // namespace

Result<Credentials> BrowserLoginProvider::get_creds() const {
  auto server = BrowserLoginCallbackServer::create();
  if (!server) {
    return fail(login_error(kLoginCallbackServer, "error in callback server: ", "CallbackServer",
                            std::move(server).error()));
  }
  // app_url_ is used as given, so a trailing slash in it yields "//cli-login".
  std::string address = app_url_ + "/cli-login?callback_port=" + std::to_string(server->port());
  if (auto written = write_line(
          console_, "To complete your login, open this address in your browser: " + address + "\n");
      !written) {
    return fail(login_error(kLoginConsole, "failed to write to console: ", "Console",
                            std::move(written).error()));
  }

  auto token = std::move(*server).receive();
  if (!token) {
    return fail(login_error(kLoginCallbackServer, "error in callback server: ", "CallbackServer",
                            std::move(token).error()));
  }

  // A negative clock reading means the time is before the epoch and cannot give an age.
  int64_t now = unix_now();
  if (now < 0) {
    return fail(login_error(kLoginTime, "error calculating system time: ", "Time",
                            Error("second time provided was later than self", "SystemTimeError")));
  }
  Credentials creds{
      .access_token = std::move(token->token),
      .expires_in_secs = token->exp - static_cast<uint64_t>(now),  // wraps for a past exp
      .retrieved_at_timestamp = static_cast<uint64_t>(now),
  };
  if (auto stored = cache_.put(creds); !stored) return fail(std::move(stored).error());
  return creds;
}

}  // namespace tarn::auth
