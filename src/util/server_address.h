#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx {

// A URL taken apart the way the server-address helpers need it.
struct ParsedUrl {
  std::string scheme;    // lower case
  std::string userinfo;  // as written, without the "@"
  bool hasUserinfo = false;
  std::string host;  // decoded, brackets of an IPv6 literal and ":port" included
  bool hasAuthority = false;
  std::string opaque;  // text after "scheme:" when it does not start with "/"
  std::string path;    // escaped: as written when validly escaped
  std::string query;   // without the "?"
  bool forceQuery = false;
  std::string fragment;  // escaped, without the "#"
  bool hasFragment = false;

  // The host without its port and without the brackets of an IPv6 literal.
  std::string HostName() const;
  // The digits after the host's last ":" (empty when none).
  std::string Port() const;
  // The normalised text form.
  std::string String() const;
};

// Parses an absolute or relative URL; fails on control characters, bad
// escapes, a bad port, a missing scheme before "://" or a colon in a
// relative path's first segment.
Result<ParsedUrl> ParseUrl(std::string_view text);

// The server's API URL: a text with "://" that parses, normalised; otherwise
// "wss://" + text + "/api/current".
std::string GetApiUrlFromHostName(std::string_view text);

// The host name of a URL text (with ":port" when it has a port); any other
// text unchanged.
std::string GetHostNameFromApiUrl(std::string_view text);

// A dotted IPv4 text unchanged; otherwise the first address the name
// resolves to, or the name itself when it does not resolve.
std::string ResolvedIpv4OrVerbatim(std::string_view name);

}  // namespace qx
