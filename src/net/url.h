#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx::net {

// The parts of an absolute URL such as wss://host:8443/api/current?x=1.
struct Url {
  std::string scheme;      // lower case, for example "wss"
  std::string userinfo;    // the text before "@" in the authority, percent-encoded
  std::string host;        // lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;  // the given port, or the scheme's default one
  bool explicitPort = false;
  std::string target;  // path and query; "/" when the URL has no path

  // The host as it appears in a URL: IPv6 addresses in brackets.
  std::string HostText() const;
  // host[:port], the port only when the URL gave one (the Host header).
  std::string Authority() const;
  // host:port with the effective port (the CONNECT target).
  std::string HostPort() const;
  // The normalised text form: scheme://authority/target, without userinfo.
  std::string Text() const;
};

// The port a scheme uses when the URL gives none: 80 for ws and http, 443 for
// wss and https; 0 for other schemes.
std::uint16_t DefaultPort(std::string_view scheme);

// Splits an absolute URL into its parts. Fails on a missing scheme or host, a
// bad port or characters that cannot appear in a URL.
Result<Url> ParseUrl(std::string_view text);

// Decodes %XX escapes; fails on a malformed escape.
Result<std::string> PercentDecode(std::string_view text);

// True when the text is a literal IPv4 or IPv6 address.
bool IsIpLiteral(std::string_view host);

}  // namespace qx::net
