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

}  // namespace tarn::api
