#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "util/strings.h"

namespace qx::net {

namespace {

// A scheme starts with a letter, and later characters may also be digits, '+', '-' or '.'.
bool validSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

bool hasControlOrBlank(std::string_view text) {
  // Rejects space, every ASCII control character and DEL; bytes of 0x80 and above pass.
  return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "ws" || scheme == "http") return 80;
  if (scheme == "wss" || scheme == "https") return 443;
  return 0;
}

bool IsIpLiteral(std::string_view host) {
  // The copy provides the NUL terminator inet_pton needs; 16 bytes holds an IPv6 address.
  std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

Result<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Two characters must follow '%', so "%4" at the end fails.
    if (i + 2 >= text.size()) return Fail("invalid URL escape \"" + std::string(text.substr(i)) + "\"");
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    // The pointer check requires both characters to be hex digits, so "%4G" fails instead of
    // decoding "%4".
    if (ec != std::errc() || ptr != text.data() + i + 3) {
      return Fail("invalid URL escape \"" + std::string(text.substr(i, 3)) + "\"");
    }
    // The value is at most 255, and "%00" yields a NUL byte.
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// A parsed host keeps no port, so any colon means an IPv6 address.
std::string Url::HostText() const { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

std::string Url::Authority() const { return explicitPort ? HostText() + ":" + std::to_string(port) : HostText(); }

std::string Url::HostPort() const { return HostText() + ":" + std::to_string(port); }

std::string Url::Text() const { return scheme + "://" + Authority() + target; }

Result<Url> ParseUrl(std::string_view text) {
  if (hasControlOrBlank(text)) return Fail("parse \"" + std::string(text) + "\": invalid character in URL");
  std::size_t colon = text.find("://");
  // colon == 0 is an empty scheme, as in "://host".
  if (colon == std::string_view::npos || colon == 0) {
    return Fail("parse \"" + std::string(text) + "\": missing scheme");
  }
  for (std::size_t i = 0; i < colon; ++i) {
    if (!validSchemeChar(text[i], i == 0)) return Fail("parse \"" + std::string(text) + "\": invalid scheme");
  }
  Url url;
  url.scheme = ToLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 3);
  std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (std::size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  url.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);

  // The last '@' separates userinfo, so "a@b@host" gives userinfo "a@b".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("parse \"" + std::string(text) + "\": missing ']' in host");
    hostPart = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("parse \"" + std::string(text) + "\": invalid port after host");
      portPart = after.substr(1);
      url.explicitPort = true;
    }
    unsigned char buf[16];
    // Bracketed text must be a plain IPv6 literal; inet_pton rejects zone suffixes and IPv4
    // addresses.
    if (inet_pton(AF_INET6, std::string(hostPart).c_str(), buf) != 1) {
      return Fail("parse \"" + std::string(text) + "\": invalid IPv6 address");
    }
  } else if (std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
    // The last colon starts the port, so "host:8080" splits into "host" and "8080".
    hostPart = authority.substr(0, c);
    portPart = authority.substr(c + 1);
    url.explicitPort = true;
  }
  if (hostPart.empty()) return Fail("parse \"" + std::string(text) + "\": missing host");
  url.host = ToLower(TRY(WithContext("parse \"" + std::string(text) + "\": ", PercentDecode(hostPart))));
  // Checked after decoding, so an escaped "%2F" or "%40" in the host is rejected too.
  if (url.host.find_first_of("/\\@ ") != std::string::npos) {
    return Fail("parse \"" + std::string(text) + "\": invalid host");
  }
  if (url.explicitPort) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(portPart.data(), portPart.data() + portPart.size(), value);
    // Rejects "host:", "80x", "0" and "65536": the port must be all digits and between 1 and
    // 65535.
    if (portPart.empty() || ec != std::errc() || ptr != portPart.data() + portPart.size() || value == 0 ||
        value > 65535) {
      return Fail("parse \"" + std::string(text) + "\": invalid port \":" + std::string(portPart) + "\" after host");
    }
    url.port = static_cast<std::uint16_t>(value);
  } else {
    // An unknown scheme without a port gets 0.
    url.port = DefaultPort(url.scheme);
  }
  return url;
}

}  // namespace qx::net
