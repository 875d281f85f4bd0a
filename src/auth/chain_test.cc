/*
 * Tests the local credentials provider and the provider chain. credentials_valid_at is checked at
 * the exact second of expiry, including sums that wrap past 2^64. LocalCredentialsProvider is
 * checked against an empty cache, an expired token, one with no expiry, and a broken file. A
 * counting Scripted provider shows that the chain stops at the first success or real error and
 * logs each provider that had nothing.
 */
#include "auth/chain.h"

#include <gtest/gtest.h>

#include <limits>

#include "auth/error.h"
#include "auth/local_provider.h"
#include "auth/test_support.h"
#include "core/log_capture_for_test.h"
#include "core/time.h"

namespace tarn::auth {
namespace {

using testing::TempDir;
using testing::write_file;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// The cases expect validity up to and including retrieved plus expires, with the sum taken in
// unsigned 64-bit arithmetic. A negative clock is still treated as valid.
TEST(LocalCredentials, ExpiryFallsOnTheExactSecond) {
  struct Case {
    Credentials creds;
    int64_t now;
    bool valid;
  } cases[] = {
      {{"t", 100, 1000}, 1100, true},
      {{"t", 100, 1000}, 1101, false},
      {{"t", 0, 1000}, 1000, true},
      {{"t", std::nullopt, 0}, std::numeric_limits<int64_t>::max(), true},
      {{"t", kMax, 5}, 4, true},  // 5 + (2^64 - 1) wraps to 4
      {{"t", kMax, 5}, 5, false},
      {{"t", 1, kMax}, 0, true},  // wraps to 0
      {{"t", 1, kMax}, 1, false},
      {{"t", 0, 1000}, -1, true},  // clock before the epoch: trusted
  };
  for (const Case& c : cases) {
    EXPECT_EQ(credentials_valid_at(c.creds, c.now), c.valid)
        << c.creds.retrieved_at_timestamp << "+" << c.creds.expires_in_secs.value_or(0)
        << " at " << c.now;
  }
}

TEST(LocalCredentials, ReadsTheCacheFile) {
  TempDir dir;
  auto file = dir.path() / "auth_token.json";
  LocalCredentialsProvider provider{FileCache(file.string())};

  auto got = provider.provide_credentials();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kCredentialsNotLoaded));
  EXPECT_EQ(got.error().message(), "Credentials not loaded: Local credentials cache is not populated");

  uint64_t now = static_cast<uint64_t>(unix_now());
  // A 10-second token from an hour ago is already past its expiry, so it reads as not loaded
  // rather than as an error.
  write_file(file, credentials_to_json({"old", 10, now - 3600}));
  got = provider.provide_credentials();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kCredentialsNotLoaded));
  EXPECT_EQ(got.error().message(),
            "Credentials not loaded: Credentials found in local credentials cache, but is likely "
            "expired");

  // Without the key, as with null, the token never expires.
  write_file(file, R"({"access_token":"forever","retrieved_at_timestamp":0})");
  got = provider.provide_credentials();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->access_token, "forever");

  // Broken cache text is a provider error, not CredentialsNotLoaded, so a chain would stop at this
  // provider.
  write_file(file, R"({"access_token":"a","retrieved_at_timestamp":0} trailing)");
  got = provider.provide_credentials();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(kProviderError));
}

// Hands out a scripted result and counts its calls.
class Scripted : public ProvideCredentials {
 public:
  // calls points at a counter owned by the test, so the count can be read after the chain has
  // taken ownership of the provider.
  Scripted(Result<Credentials> result, int* calls) : result_(std::move(result)), calls_(calls) {}
  Result<Credentials> provide_credentials() const override {
    ++*calls_;
    return result_;
  }

 private:
  Result<Credentials> result_;
  int* calls_;
};

TEST(CredentialsProviderChain, TriesProvidersInOrder) {
  log::LogCapture& log = log::LogCapture::get();
  ASSERT_TRUE(log.installed());
  const Credentials creds{"tok", std::nullopt, 1};
  // none lets the chain move on; broken stops it, as the fifth case checks.
  const Result<Credentials> none = fail(credentials_not_loaded("nothing here"));
  const Result<Credentials> broken = fail(provider_error(Error("disk on fire")));

  struct Case {
    std::vector<Result<Credentials>> results;
    std::vector<int> expected_calls;
    const char* expected_message;  // empty: success
    size_t debug_records;
  } cases[] = {
      {{}, {}, "Credentials not loaded: exhausted all providers in chain", 0},
      {{none, none}, {1, 1}, "Credentials not loaded: exhausted all providers in chain", 2},
      {{none, creds, none}, {1, 1, 0}, "", 1},
      {{creds, none}, {1, 0}, "", 0},
      {{none, broken, creds}, {1, 1, 0},
       "Credential provider encountered an error: disk on fire", 1},
  };
  for (const Case& c : cases) {
    log.reset();
    // calls is sized before any push, so the pointers handed to Scripted stay valid while the
    // chain runs.
    std::vector<int> calls(c.results.size(), 0);
    CredentialsProviderChain chain;
    for (size_t i = 0; i < c.results.size(); ++i) {
      chain.push(std::make_unique<Scripted>(c.results[i], &calls[i]));
    }
    auto got = chain.provide_credentials();
    EXPECT_EQ(calls, c.expected_calls);
    // An empty expected message marks a case that must succeed.
    if (*c.expected_message == '\0') {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, creds);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.expected_message);
    }
    auto records = log.records();
    // Only CredentialsNotLoaded results are logged, so the count equals the number of "none"
    // results tried before the chain stopped.
    ASSERT_EQ(records.size(), c.debug_records);
    for (const auto& r : records) {
      EXPECT_EQ(r.level, log::Level::Debug);
      EXPECT_EQ(r.target, "tarn_auth::chain");
      EXPECT_EQ(r.message, "Provider could not find credentials: nothing here");
    }
  }
}

}  // namespace
}  // namespace tarn::auth
