/*
 * Tests the browser login end to end through run_login. run_login gives the provider a pipe as its
 * console and plays the dashboard on a second thread: it reads the printed line and calls back on
 * the port at its end. The tests cover the stored file and its mode, an expiry in the past, server
 * errors that leave an existing cache untouched, a cache that cannot be written, and a console
 * that cannot be written.
 */
#include "auth/browser_login_provider.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "auth/local_provider.h"
#include "auth/test_support.h"
#include "core/time.h"

namespace tarn::auth {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;

constexpr std::string_view kLinePrefix = "To complete your login, open this address in your browser: ";

// Runs one login whose console is a pipe; a second thread reads the printed
// line and answers it as the dashboard would, with `query` (nothing when
// empty). Returns the login's result and the printed line.
struct Login {
  Result<Credentials> result;
  std::string line;
  int status = 0;  // the callback's answer
};

Login run_login(const FileCache& cache, const std::string& app_url, std::string query) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::FILE* out = ::fdopen(fds[1], "w");
  std::FILE* in = ::fdopen(fds[0], "r");
  Login login;
  auto dashboard = std::async(std::launch::async, [&] {
    char buf[4096] = {};
    if (std::fgets(buf, sizeof buf, in) == nullptr) return;
    login.line = buf;
    // With an empty query no callback is sent, so the login runs until the server's timeout.
    if (query.empty()) return;
    // The port is everything after the line's last '=', the callback_port value. stoi stops at the
    // trailing newline.
    auto port = login.line.substr(login.line.rfind('=') + 1);
    httplib::Client client("127.0.0.1", std::stoi(port));
    client.set_url_encode(false);
    if (auto res = client.Get("/?" + query)) login.status = res->status;
  });
  BrowserLoginProvider provider(cache, app_url, out);
  login.result = provider.provide_credentials();
  // Closing the write end lets fgets see end of file when nothing was printed, so dashboard.get()
  // cannot hang.
  std::fclose(out);
  dashboard.get();
  std::fclose(in);
  return login;
}

TEST(BrowserLogin, StoresTheCallbacksTokenInTheCache) {
  TempDir home;
  auto file = home.path() / ".tarn" / "auth_token.json";
  FileCache cache(file.string());
  // The expiry is an hour ahead of now, so the credentials are still valid when stored.
  uint64_t exp = static_cast<uint64_t>(unix_now()) + 3600;

  Login login = run_login(cache, "https://dash.example/", "token=a%2Bb+c&exp=" + std::to_string(exp));
  ASSERT_TRUE(login.result) << login.result.error().message();
  EXPECT_EQ(login.status, 200);
  // The trailing slash in the base is kept, hence the doubled slash before cli-login.
  EXPECT_TRUE(login.line.starts_with(std::string(kLinePrefix) +
                                     "https://dash.example//cli-login?callback_port="))
      << login.line;
  EXPECT_TRUE(login.line.ends_with("\n"));

  const Credentials& creds = *login.result;
  EXPECT_EQ(creds.access_token, "a+b c");
  ASSERT_TRUE(creds.expires_in_secs);
  // The retrieval time plus the stored lifetime gives back the callback's exp exactly.
  EXPECT_EQ(creds.retrieved_at_timestamp + *creds.expires_in_secs, exp);
  EXPECT_NEAR(static_cast<double>(*creds.expires_in_secs), 3600, 2);
  EXPECT_EQ(read_file(file), credentials_to_json(creds));
  // The cache file is created readable and writable by its owner only.
  EXPECT_EQ(mode_of(file), 0600u);
  // Reading the cache back with the local provider accepts the token as unexpired.
  EXPECT_TRUE(LocalCredentialsProvider(cache).provide_credentials());
}

TEST(BrowserLogin, AnExpiryInThePastIsStoredAndCountsAsExpired) {
  TempDir home;
  FileCache cache((home.path() / "auth_token.json").string());
  // exp=5 is long past, and the empty token is still accepted.
  Login login = run_login(cache, "http://localhost:3000", "token=&exp=5");
  ASSERT_TRUE(login.result) << login.result.error().message();
  EXPECT_EQ(login.result->access_token, "");
  EXPECT_EQ(login.result->retrieved_at_timestamp + *login.result->expires_in_secs, 5u);
  // exp minus now is negative, so the unsigned subtraction wraps past 2^63.
  EXPECT_GT(*login.result->expires_in_secs, uint64_t{1} << 63);  // wrapped

  auto local = LocalCredentialsProvider(cache).provide_credentials();
  ASSERT_FALSE(local);
  // The cache holds the expired token, but the local provider refuses it as not loaded.
  EXPECT_TRUE(local.error().is(kCredentialsNotLoaded));
}

TEST(BrowserLogin, FailuresEndTheLoginAndLeaveTheCacheAlone) {
  TempDir home;
  auto file = home.path() / "auth_token.json";
  testing::write_file(file, "kept");

  // Without exp the callback is answered 400 and the login fails before anything is stored.
  Login login = run_login(FileCache(file.string()), "http://localhost:3000", "token=t");
  EXPECT_EQ(login.status, 400);
  ASSERT_FALSE(login.result);
  EXPECT_TRUE(login.result.error().is(kProviderError));
  EXPECT_EQ(login.result.error().message(),
            "Credential provider encountered an error: error in callback server: no token "
            "provided in request");
  EXPECT_EQ(read_file(file), "kept");

  ::setenv("TARN_LOGIN_TIMEOUT_SECS", "1", 1);
  // An empty query sends no callback, so the one-second timeout ends the login.
  login = run_login(FileCache(file.string()), "http://localhost:3000", "");
  ::unsetenv("TARN_LOGIN_TIMEOUT_SECS");
  ASSERT_FALSE(login.result);
  EXPECT_EQ(login.result.error().message(),
            "Credential provider encountered an error: error in callback server: timeout waiting "
            "for token: deadline has elapsed");
  // The outer provider error's source is the CallbackServer-stage error wrapping the timeout.
  const Error* source = login.result.error().source();
  ASSERT_NE(source, nullptr);
  EXPECT_TRUE(source->is(kLoginCallbackServer));
  EXPECT_EQ(read_file(file), "kept");
}

TEST(BrowserLogin, ACacheThatCannotBeWrittenFailsWithTheIoError) {
  TempDir home;
  testing::write_file(home.path() / "plain", "x");
  // A plain file is used as the parent directory, so storing fails with ENOTDIR.
  FileCache cache((home.path() / "plain" / "auth_token.json").string());
  Login login = run_login(cache, "http://localhost:3000", "token=t&exp=99999999999");
  // The callback is still answered 200; the failure comes afterwards, when the token is stored.
  EXPECT_EQ(login.status, 200);
  ASSERT_FALSE(login.result);
  EXPECT_EQ(login.result.error().message(),
            "Credential provider encountered an error: Not a directory (os error 20)");
}

TEST(BrowserLogin, AConsoleThatCannotBeWrittenFailsBeforeWaiting) {
  TempDir home;
  // A stream opened only for reading makes the write fail, so the login ends before any callback
  // is awaited.
  std::FILE* read_only = std::fopen("/dev/null", "r");
  ASSERT_NE(read_only, nullptr);
  BrowserLoginProvider provider(FileCache((home.path() / "auth_token.json").string()),
                                "http://localhost:3000", read_only);
  auto result = provider.provide_credentials();
  std::fclose(read_only);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with(
      "Credential provider encountered an error: failed to write to console: "))
      << result.error().message();
  ASSERT_NE(result.error().source(), nullptr);
  EXPECT_TRUE(result.error().source()->is(kLoginConsole));
}

}  // namespace
}  // namespace tarn::auth
