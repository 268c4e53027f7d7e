#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/url.h"
#include "util/error.h"

namespace qx::net {

// An HTTP proxy reached with CONNECT, with the credentials of its URL.
struct ProxyTarget {
  std::string host;  // an IPv6 address without brackets
  std::uint16_t port = 0;
  std::string username;  // percent-decoded; empty when the URL has none
  std::string password;
  bool hasCredentials = false;
};

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> ProcessEnv(const char* name);

// The proxy for a ws:// or wss:// URL, read from the environment the way curl
// reads it: the scheme's variable in lower case first, then in upper case
// (wss: https_proxy, HTTPS_PROXY; ws: http_proxy only, as the upper-case form
// can be set from a CGI request header), then all_proxy and ALL_PROXY. An
// empty variable counts as unset. no_proxy (then NO_PROXY) exempts hosts.
// nullopt means a direct connection. Fails on a proxy URL that cannot be used.
Result<std::optional<ProxyTarget>> ProxyForUrl(const Url& url, const EnvLookup& env);

// True when a no_proxy list exempts host:port. Entries are separated by commas
// or blanks; "*" exempts everything; a name matches itself and its
// subdomains at a label boundary (a leading dot is ignored); an IP address
// or CIDR range matches literal addresses only; an entry with ":port"
// matches that port only. Nothing is resolved, and loopback is not exempt
// unless listed.
bool NoProxyMatches(std::string_view noProxy, std::string_view host, std::uint16_t port);

// Reads a proxy URL ("host:port", "http://user:pass@host:port"); the default
// port is 1080. Only http proxies are supported.
Result<ProxyTarget> ParseProxyUrl(std::string_view text);

}  // namespace qx::net
