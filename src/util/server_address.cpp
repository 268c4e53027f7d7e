/*
 * Takes URLs apart and puts them back together for the server-address helpers, and turns host
 * names into addresses. ParseUrl peels the text from the outside in: fragment, scheme, query,
 * opaque part, authority (userinfo, then the host through parseHost), and finally the path. Each
 * piece is checked with unescape and stored either decoded (the host) or in escaped form, and
 * ParsedUrl::String joins the pieces back together. shouldEscape is the one rule for which bytes
 * need escaping in each Encoding, and unescape, escape and validEncoded all share it. The Get*
 * helpers return plain text whenever parsing fails, and ResolvedIpv4OrVerbatim returns the name
 * when lookup fails.
 */
#include "util/server_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <memory>

#include "util/strings.h"

namespace qx {

namespace {

// What a percent-escape or escaping decision applies to.
enum class Encoding { Path, Host, Zone, UserPassword, Fragment };

// ASCII letters and digits only, whatever the locale, unlike std::isalnum.
bool isAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether c is one of the characters of set.
bool isOneOf(unsigned char c, std::string_view set) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// Whether byte c must be written as a percent-escape in the given part; the checks run in order
// and the first match decides. For example ':' stays plain in Host, Zone, Path and Fragment but is
// escaped in UserPassword, and a space falls through to true in every mode.
bool shouldEscape(unsigned char c, Encoding mode) {
  if (isAlnum(c)) return false;
  if ((mode == Encoding::Host || mode == Encoding::Zone) && isOneOf(c, "!$&'()*+,;=:[]<>\"")) return false;
  if (isOneOf(c, "-_.~")) return false;
  // Host and Zone reach the default case here and fall through to escaping, so '/', '?' and '@'
  // are escaped in a host.
  if (isOneOf(c, "$&+,/:;=?@")) {
    switch (mode) {
      case Encoding::Path: return c == '?';
      case Encoding::UserPassword: return c == '@' || c == '/' || c == '?' || c == ':';
      case Encoding::Fragment: return false;
      default: break;
    }
  }
  // Fragments also keep these four sub-delimiters plain.
  if (mode == Encoding::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Value of one hex digit, or -1 when c is not one; callers treat -1 as a bad escape.
int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent-escapes and, for Host and Zone, rejects what those parts may not hold; the first
// problem ends the call with an error that quotes the offending text.
Result<std::string> unescape(std::string_view s, Encoding mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // An escape needs two hex digits after the '%'; at the end of the text the quoted piece is
      // whatever is left, so "a%4" fails quoting "%4".
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, 3);
        return Fail("invalid URL escape \"" + std::string(bad) + "\"");
      }
      // In a host, an escaped byte whose first hex digit is 0 to 7, that is an ASCII byte, is
      // refused unless it is "%25": "%41" fails while "%C3" passes.
      if (mode == Encoding::Host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // In a zone the escape must be "%25", a space, or a byte Host mode would not escape: "%2D"
      // ('-') passes and "%2F" ('/') fails.
      if (mode == Encoding::Zone) {
        int v = unhex(s[i + 1]) << 4 | unhex(s[i + 2]);
        if (s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(static_cast<unsigned char>(v), Encoding::Host)) {
          return Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
        }
      }
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 2;
      continue;
    }
    // Plain ASCII that Host mode would escape, such as '/' or a space, is refused in a host or
    // zone; bytes of 0x80 and above pass unchecked.
    if ((mode == Encoding::Host || mode == Encoding::Zone) && c < 0x80 && shouldEscape(c, mode)) {
      return Fail("invalid character \"" + std::string(1, static_cast<char>(c)) + "\" in host name");
    }
    out += static_cast<char>(c);
  }
  return out;
}

// Percent-encodes each byte that shouldEscape marks, using upper-case hex, so a space becomes
// "%20"; Host and Zone leave bytes of 0x80 and above as they are.
std::string escape(std::string_view s, Encoding mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool escapeIt = shouldEscape(c, mode);
    if ((mode == Encoding::Host || mode == Encoding::Zone) && c >= 0x80) escapeIt = false;
    if (escapeIt) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// True when s can stand as already escaped text: each byte is either in the listed set, which
// holds '%' so existing escapes count, or one the mode does not escape. The digits after a '%' are
// not checked here; ParseUrl has already run unescape on the same text.
bool validEncoded(std::string_view s, Encoding mode) {
  for (unsigned char c : s) {
    if (!isOneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, mode)) return false;
  }
  return true;
}

// Accepts empty text or ':' followed only by digits, so ":" alone is a valid empty port.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The escaped form of a text written as raw and decoded: the raw text when
// it is a valid encoding, else a fresh escape of the decoded text.
std::string escapedForm(std::string_view raw, const std::string& decoded, Encoding mode) {
  return validEncoded(raw, mode) ? std::string(raw) : escape(decoded, mode);
}

// Splits a decoded host into name and port the way the port is read: after
// the last ":" when only digits follow; brackets are removed from the name.
std::pair<std::string, std::string> splitHostPort(std::string_view hostPort) {
  // "[::1]:8080" gives ("::1", "8080"); "[::1]" gives ("::1", "") because ":1]" is not a port.
  std::string_view host = hostPort;
  std::string_view port;
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {std::string(host), std::string(port)};
}

// Checks and decodes the authority's host, keeping the brackets and the port. A bracketed literal
// may carry a zone after "%25", which is decoded in Zone mode between the Host-mode parts before
// and after it: "[fe80::1%25en0]:80" yields "[fe80::1%en0]:80".
Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // The last ']' ends the literal, and any text after it must be an optional port.
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    auto colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port \"" + std::string(colonPort) + "\" after host");
    }
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), Encoding::Host);
      if (!h1) return h1;
      auto h2 = unescape(host.substr(zone, close - zone), Encoding::Zone);
      if (!h2) return h2;
      auto h3 = unescape(host.substr(close), Encoding::Host);
      if (!h3) return h3;
      return *h1 + *h2 + *h3;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    auto colonPort = host.substr(colon);
    if (!validOptionalPort(colonPort)) {
      return Fail("invalid port \"" + std::string(colonPort) + "\" after host");
    }
  }
  return unescape(host, Encoding::Host);
}

// Only unreserved characters, sub-delimiters, ':', '%' and '@' may appear; a space, for example,
// fails the parse.
bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !isOneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

}  // namespace

// HostName and Port both split the stored host afresh on every call.
std::string ParsedUrl::HostName() const { return splitHostPort(host).first; }

std::string ParsedUrl::Port() const { return splitHostPort(host).second; }

// Rebuilds the text from the parts; an opaque part takes the place of both the authority and the
// path.
std::string ParsedUrl::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || hasUserinfo) {
      bool omitHost = !hasAuthority && !path.empty() && path[0] == '/';
      if (!(omitHost && host.empty() && !hasUserinfo)) {
        if (!host.empty() || !path.empty() || hasUserinfo) out += "//";
        if (hasUserinfo) out += userinfo + "@";
        // The host is stored decoded, so it is escaped again here.
        out += escape(host, Encoding::Host);
      }
    }
    // Keeps a relative path from running into the host name.
    if (!path.empty() && path[0] != '/' && !host.empty()) out += '/';
    // With no scheme and no authority, a ':' in the first path segment would read back as a
    // scheme, so a path "a:b" is written as "./a:b".
    if (out.empty()) {
      auto segment = path.substr(0, path.find('/'));
      if (segment.find(':') != std::string::npos) out += "./";
    }
    out += path;
  }
  // forceQuery brings back a trailing "?" whose query was empty.
  if (forceQuery || !query.empty()) out += "?" + query;
  // An empty fragment is dropped, so "x#" comes back as "x".
  if (hasFragment && !fragment.empty()) out += "#" + fragment;
  return out;
}

Result<ParsedUrl> ParseUrl(std::string_view text) {
  ParsedUrl url;
  std::string_view rest = text;
  std::string_view fragment;
  // The fragment is cut at the first '#' before anything else, so a later '?' or '/' belongs to
  // the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    url.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  // Bytes below 0x20 and DEL before the fragment fail the parse.
  for (unsigned char c : rest) {
    if (c < 0x20 || c == 0x7f) return Fail("invalid control character in URL");
  }

  for (std::size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      url.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }

  // A single '?' as the very last character marks a present but empty query; otherwise the first
  // '?' splits off the query, so "/p?a=1?" has query "a=1?".
  if (!rest.empty() && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  // After a scheme, text that does not start with '/' is opaque and the parse returns at once:
  // "mailto:a@b" has opaque "a@b". Without a scheme, a colon in the first segment would read as
  // one, so it fails.
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    auto segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }

  // "//" opens an authority that runs to the next '/'; without a scheme "///x" is read as a path
  // instead.
  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (auto slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    url.hasAuthority = true;
    // The last '@' separates the userinfo, so "a@b:p@h" has host "h" and userinfo "a@b:p".
    auto at = authority.rfind('@');
    auto host = TRY(parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1)));
    if (at != std::string_view::npos) {
      auto userinfo = authority.substr(0, at);
      if (!validUserinfo(userinfo)) return Fail("net/url: invalid userinfo");
      // User and password split at the first ':' and are each decoded and re-escaped, so in that
      // example the user is stored as "a%40b".
      auto colon = userinfo.find(':');
      auto user = TRY(unescape(userinfo.substr(0, colon), Encoding::UserPassword));
      url.userinfo = escape(user, Encoding::UserPassword);
      if (colon != std::string_view::npos) {
        auto password = TRY(unescape(userinfo.substr(colon + 1), Encoding::UserPassword));
        url.userinfo += ':';
        url.userinfo += escape(password, Encoding::UserPassword);
      }
      url.hasUserinfo = true;
    }
    url.host = std::move(host);
  }

  // The path is decoded only to check its escapes; it is kept as written when validly escaped, so
  // "/a%20b" stays as it is and "/a b" becomes "/a%20b".
  auto path = TRY(unescape(rest, Encoding::Path));
  url.path = escapedForm(rest, path, Encoding::Path);
  if (url.hasFragment) {
    auto decoded = TRY(unescape(fragment, Encoding::Fragment));
    url.fragment = escapedForm(fragment, decoded, Encoding::Fragment);
  }
  return url;
}

std::string GetApiUrlFromHostName(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    if (auto url = ParseUrl(text)) return url->String();
  }
  return "wss://" + std::string(text) + "/api/current";
}

std::string GetHostNameFromApiUrl(std::string_view text) {
  if (text.find("://") != std::string_view::npos) {
    if (auto url = ParseUrl(text)) {
      std::string name = url->HostName();
      if (auto port = url->Port(); !port.empty()) name += ":" + port;
      return name;
    }
  }
  return std::string(text);
}

std::string ResolvedIpv4OrVerbatim(std::string_view name) {
  int dots = 0;
  int digits = 0;
  for (char c : name) {
    if (c >= '0' && c <= '9') {
      ++digits;
      if (dots == 3) return std::string(name);
    } else if (c == '.') {
      if (digits == 0) break;
      ++dots;
      digits = 0;
    } else {
      break;
    }
  }

  std::string host(name);
  addrinfo hints{};
  // Any address family is requested, so the first result may be IPv6 and is then returned as IPv6
  // text; a lookup error returns the name.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return host;
  // The guard frees the result list on every return below.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  char text[INET6_ADDRSTRLEN] = {};
  const void* address = nullptr;
  if (found->ai_family == AF_INET) {
    address = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  } else if (found->ai_family == AF_INET6) {
    address = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
  }
  if (!address || !inet_ntop(found->ai_family, address, text, sizeof text)) return host;
  return text;
}

}  // namespace qx
