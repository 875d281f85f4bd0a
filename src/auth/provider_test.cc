/*
 * Exercises the default chain against a cache file written under a temporary HOME, capturing
 * stdout to tell whether a browser login started. A fresh token ends the search silently. An
 * unreadable cache stops it as a provider error. An expired token falls through to a login that
 * times out.
 */
#include "auth/provider.h"

#include <gtest/gtest.h>

#include "auth/cache.h"
#include "auth/test_support.h"
#include "core/time.h"

namespace tarn::auth {
namespace {

using testing::ScopedHome;
using testing::TempDir;
using testing::write_file;

TEST(DefaultChain, AValidCachedTokenEndsTheSearchWithoutALogin) {
  TempDir home;
  ScopedHome scoped(home.path());
  // Retrieved now with a one-hour lifetime, so the record stays valid for the test's duration.
  uint64_t now = static_cast<uint64_t>(unix_now());
  write_file(home.path() / ".tarn" / "auth_token.json",
             credentials_to_json({"cached", 3600, now}));

  auto chain = build_default_interactive_local("http://127.0.0.1:1");
  ASSERT_TRUE(chain);
  ::testing::internal::CaptureStdout();
  auto creds = (*chain)->provide_credentials();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(*creds, (Credentials{"cached", 3600, now}));
}

TEST(DefaultChain, ABrokenCacheStopsTheSearchWithoutALogin) {
  TempDir home;
  ScopedHome scoped(home.path());
  // An empty file and one with a duplicated key. Both are expected to end as AuthError::Provider
  // rather than CredentialsNotLoaded, because only the latter would let the chain go on to the
  // login.
  for (const char* text : {"", R"({"access_token":"a","access_token":"b","retrieved_at_timestamp":1})"}) {
    write_file(home.path() / ".tarn" / "auth_token.json", text);
    auto chain = build_default_interactive_local("http://127.0.0.1:1");
    ASSERT_TRUE(chain);
    ::testing::internal::CaptureStdout();
    auto creds = (*chain)->provide_credentials();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << "a login was started";
    ASSERT_FALSE(creds);
    EXPECT_TRUE(creds.error().is(kProviderError));
    EXPECT_TRUE(creds.error().message().starts_with("Credential provider encountered an error: "));
  }
}

TEST(DefaultChain, AnExpiredTokenLeadsToTheBrowserLogin) {
  TempDir home;
  ScopedHome scoped(home.path());
  ::setenv("TARN_LOGIN_TIMEOUT_SECS", "1", 1);
  // Retrieved at second 5 with a one-second lifetime, so it expires at second 6 on any current
  // clock.
  write_file(home.path() / ".tarn" / "auth_token.json", credentials_to_json({"old", 1, 5}));

  auto chain = build_default_interactive_local("https://dash.example");
  ASSERT_TRUE(chain);
  ::testing::internal::CaptureStdout();
  auto creds = (*chain)->provide_credentials();
  std::string out = ::testing::internal::GetCapturedStdout();
  ::unsetenv("TARN_LOGIN_TIMEOUT_SECS");
  EXPECT_TRUE(out.starts_with("To complete your login, open this address in your browser: "
                              "https://dash.example/cli-login?callback_port="))
      << out;
  ASSERT_FALSE(creds);
  EXPECT_EQ(creds.error().message(),
            "Credential provider encountered an error: error in callback server: timeout waiting "
            "for token: deadline has elapsed");
  // The cache keeps what it held.
  EXPECT_EQ(testing::read_file(home.path() / ".tarn" / "auth_token.json"),
            credentials_to_json({"old", 1, 5}));
}

}  // namespace
}  // namespace tarn::auth
