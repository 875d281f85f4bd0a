// The parts of a control-plane URL a channel needs. Our own small parser:
// libcurl's would drag some thirty shared libraries into every start of the
// module for this one use.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace tarn::api {

struct UrlTarget {
  std::string scheme;  // lower case
  std::string host;    // as written; an IPv6 literal keeps its brackets
  std::string port;    // digits, or empty when the URL gives none
};

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]".
Result<UrlTarget> parse_url(std::string_view url);

// The gRPC target for a host and port: "ipv4:a.b.c.d:port" and
// "ipv6:[addr]:port" for address literals, "dns:///host:port" for any other
// host. Written with its scheme so that no host is taken as the name of
// another resolver ("unix:80" would be a Unix socket named 80).
std::string grpc_target(std::string_view host, std::string_view port);

}  // namespace tarn::api
