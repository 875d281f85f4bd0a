/*
 * Splits a control-plane URL into scheme, host and port, and turns a host and port into a gRPC
 * target. parse_url works left to right: scheme up to "://", authority up to the first '/', '?' or
 * '#', userinfo dropped, then host and an optional port. Each refusal gives its reason inside the
 * same context line naming the whole URL. grpc_target chooses ipv4, ipv6 or dns by whether the
 * host parses as an address literal.
 */
#include "api/url.h"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace tarn::api {
namespace {

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Error bad_url(std::string_view url, std::string_view why) {
  // The context becomes the error's outer message, so every refusal reads the same at the top and
  // differs only in the reason beneath.
  return Error(std::string(why)).context(fmt::format("Failed to create channel at path {}", url));
}

}  // namespace

Result<UrlTarget> parse_url(std::string_view url) {
  const size_t sep = url.find("://");
  // sep == 0 covers an empty scheme, as in "://x".
  if (sep == std::string_view::npos || sep == 0) return fail(bad_url(url, "Bad scheme"));
  UrlTarget t;
  for (size_t i = 0; i < sep; ++i) {
    const char c = url[i];
    if (!scheme_char(c, i == 0)) return fail(bad_url(url, "Bad scheme"));
    t.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail(bad_url(url, "Bad IPv6 address"));
    t.host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(bad_url(url, "Bad IPv6 address"));
      port = after.substr(1);
    }
  } else {
    const size_t colon = authority.rfind(':');
    t.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  // Web schemes need a host; other schemes (a Unix socket path) may omit it.
  if (t.host.empty() && (t.scheme == "http" || t.scheme == "https" || rest.empty())) {
    return fail(bad_url(url, "No host part in the URL"));
  }
  for (char c : t.host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '"' || c == '<' || c == '>' ||
        c == '^' || c == '`' || c == '{' || c == '|' || c == '}') {
      return fail(bad_url(url, "Bad hostname"));
    }
  }
  if (!port.empty()) {
    // The length check comes first so stoul never sees a number too large for it; "99999" then
    // fails the range test and "12a" the digit test.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) > 65535) {
      return fail(bad_url(url, "Port number was not a decimal number between 0 and 65535"));
    }
    t.port = std::string(port);
  }
  return t;
}

std::string grpc_target(std::string_view host, std::string_view port) {
  const std::string h(host);
  unsigned char address[16];
  if (inet_pton(AF_INET, h.c_str(), address) == 1) return fmt::format("ipv4:{}:{}", h, port);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']' &&
      inet_pton(AF_INET6, h.substr(1, h.size() - 2).c_str(), address) == 1) {
    return fmt::format("ipv6:{}:{}", h, port);
  }
  // Any other host, even "unix" or "127.1" (which inet_pton does not take as IPv4), becomes a dns
  // target.
  return fmt::format("dns:///{}:{}", h, port);
}

}  // namespace tarn::api
