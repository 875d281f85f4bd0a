/*
 * Checks the errors get_channel gives for URLs that cannot become a channel and for a process with
 * no root certificates, and that the default certificate bundle loads. ScopedEnv changes an
 * environment variable for one test and puts it back when the test's scope ends.
 */
#include "api/channel.h"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace tarn::auth_client {
namespace {

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  // The old value is saved before it is changed; a null `value` unsets the variable instead of
  // setting it.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  // A variable that had no value before the test is unset again rather than set to an empty
  // string.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GetChannel, RefusesWhatCannotBeAChannel) {
  struct Case {
    const char* url;
    const char* outer;
  };
  const Case cases[] = {
      {"", "Failed to create channel at path "},
      {"://x", "Failed to create channel at path ://x"},
      {"unix:///run/cp.sock", "cannot apply TLS config for unix domain socket"},
      {"http://", "Failed to create channel at path http://"},
      {"gopher://127.0.0.1:1", "Failed to connect to endpoint gopher://127.0.0.1:1"},
      {"http://127.0.0.1:1", "Failed to connect to endpoint http://127.0.0.1:1"},
  };
  // Only the outermost message is compared, so a case passes whatever transport or parser error it
  // wraps.
  for (const Case& c : cases) {
    auto channel = get_channel(c.url);
    ASSERT_FALSE(channel) << c.url;
    EXPECT_EQ(channel.error().message(), c.outer) << c.url;
  }
}

// Even a plain-text URL fails once neither certificate variable points at anything.
TEST(GetChannel, NeedsRootCertificatesEvenForHttp) {
  ScopedEnv file("SSL_CERT_FILE", "/nonexistent/roots.pem");
  ScopedEnv dir("SSL_CERT_DIR", "/nonexistent");
  auto channel = get_channel("http://127.0.0.1:1");
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().message(), "no native root CA certificates found");
  // The TLS set-up's error is reported alone, wrapping no other error.
  EXPECT_EQ(channel.error().source(), nullptr);
}

TEST(RootCertificates, DefaultBundleLoads) {
  // With both variables unset, loading falls back to the default bundle, which must yield PEM
  // text.
  ScopedEnv file("SSL_CERT_FILE", nullptr);
  ScopedEnv dir("SSL_CERT_DIR", nullptr);
  auto pem = api::load_root_certificates();
  ASSERT_TRUE(pem) << pem.error().message();
  EXPECT_TRUE(pem->starts_with("-----BEGIN CERTIFICATE-----"));
}

}  // namespace
}  // namespace tarn::auth_client
