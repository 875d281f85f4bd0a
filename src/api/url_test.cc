/*
 * Table tests for parse_url and grpc_target. Parts checks the lower-cased scheme, host and port of
 * each accepted URL. Refusals checks that each rejected URL fails with the context line naming it.
 * GrpcTarget checks that resolver-like names stay dns targets and only full address literals
 * become ipv4 or ipv6.
 */
#include "api/url.h"

#include <gtest/gtest.h>

namespace tarn::api {
namespace {

TEST(ParseUrl, Parts) {
  struct Case {
    const char* url;
    const char* scheme;
    const char* host;
    const char* port;
  } cases[] = {
      {"http://localhost:50051", "http", "localhost", "50051"},
      {"HTTPS://api.sorvane.cloud", "https", "api.sorvane.cloud", ""},
      {"https://user:pw@host.example:8443/path?q=1#f", "https", "host.example", "8443"},
      {"http://[::1]:9000/", "http", "[::1]", "9000"},
      {"http://[::1]", "http", "[::1]", ""},
      {"unix:///tmp/sock", "unix", "", ""},
      {"http://127.0.0.1:", "http", "127.0.0.1", ""},
  };
  for (const Case& c : cases) {
    auto t = parse_url(c.url);
    // ASSERT ends the test here, since t-> below would need a value.
    ASSERT_TRUE(t) << c.url << ": " << t.error().report();
    EXPECT_EQ(t->scheme, c.scheme) << c.url;
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
  }
}

TEST(ParseUrl, Refusals) {
  for (const char* url : {"localhost:50051", "://x", "1http://x", "http://[::1", "http://h:99999",
                          "http://h:12a", "http://bad host", "http://", "https:///x"}) {
    auto t = parse_url(url);
    ASSERT_FALSE(t) << url;
    // Only the outer message is compared, so the specific reason may change without breaking this.
    EXPECT_EQ(t.error().message(), std::string("Failed to create channel at path ") + url);
  }
}

TEST(GrpcTarget, EveryHostIsANameOrAnAddress) {
  struct Case {
    const char* host;
    const char* target;
  } cases[] = {
      {"localhost", "dns:///localhost:80"},
      {"unix", "dns:///unix:80"},
      {"unix-abstract", "dns:///unix-abstract:80"},
      {"vsock", "dns:///vsock:80"},
      {"127.0.0.1", "ipv4:127.0.0.1:80"},
      {"127.1", "dns:///127.1:80"},
      {"[::1]", "ipv6:[::1]:80"},
      {"[::ffff:10.0.0.1]", "ipv6:[::ffff:10.0.0.1]:80"},
  };
  // Port "80" throughout; only the host's form decides the target's scheme.
  for (const Case& c : cases) EXPECT_EQ(grpc_target(c.host, "80"), c.target) << c.host;
}

}  // namespace
}  // namespace tarn::api
