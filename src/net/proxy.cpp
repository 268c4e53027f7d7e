#include "net/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "util/strings.h"

namespace qx::net {

namespace {

constexpr std::uint16_t kDefaultProxyPort = 1080;

std::optional<std::string> nonEmpty(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

// An address as bytes: 4 for IPv4, 16 for IPv6.
struct Address {
  std::array<unsigned char, 16> bytes{};
  int family = 0;
  int bits() const { return family == AF_INET ? 32 : 128; }
};

std::optional<Address> parseAddress(std::string_view text) {
  std::string s(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  Address address;
  if (inet_pton(AF_INET, s.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
    return address;
  }
  if (inet_pton(AF_INET6, s.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
    return address;
  }
  return std::nullopt;
}

bool prefixMatches(const Address& a, const Address& b, int bits) {
  if (a.family != b.family) return false;
  for (int i = 0; i < bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((a.bytes[i / 8] & mask) != (b.bytes[i / 8] & mask)) return false;
  }
  return true;
}

// Splits "entry[:port]" into the entry and its port (0 when none). IPv6
// entries carry a port only in the bracketed form.
std::pair<std::string_view, int> splitPort(std::string_view entry) {
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos) return {entry, 0};
  bool bracketed = !entry.empty() && entry.front() == '[';
  if (!bracketed && entry.find(':') != colon) return {entry, 0};  // a bare IPv6 address
  if (bracketed && (colon == 0 || entry[colon - 1] != ']')) return {entry, 0};
  std::string_view portText = entry.substr(colon + 1);
  int port = 0;
  auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || ptr != portText.data() + portText.size() || port <= 0 || port > 65535) {
    return {entry, -1};
  }
  return {entry.substr(0, colon), port};
}

bool entryMatches(std::string_view rawEntry, const std::string& host, const std::optional<Address>& hostAddress,
                  std::uint16_t port) {
  auto [entry, entryPort] = splitPort(rawEntry);
  if (entryPort < 0) return false;
  if (entryPort > 0 && entryPort != port) return false;
  if (hostAddress) {
    std::string_view addressText = entry;
    int bits = -1;
    if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
      std::string_view bitsText = entry.substr(slash + 1);
      auto [ptr, ec] = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
      if (ec != std::errc() || ptr != bitsText.data() + bitsText.size()) return false;
      addressText = entry.substr(0, slash);
    }
    auto entryAddress = parseAddress(addressText);
    if (!entryAddress || entryAddress->family != hostAddress->family) return false;
    if (bits < 0) bits = entryAddress->bits();
    if (bits > entryAddress->bits()) return false;
    return prefixMatches(*hostAddress, *entryAddress, bits);
  }
  std::string name = ToLower(entry);
  while (!name.empty() && name.front() == '.') name.erase(name.begin());
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return false;
  if (host == name) return true;
  return host.size() > name.size() && host.ends_with(name) && host[host.size() - name.size() - 1] == '.';
}

}  // namespace

std::optional<std::string> ProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool NoProxyMatches(std::string_view noProxy, std::string_view hostIn, std::uint16_t port) {
  std::string host = ToLower(hostIn);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  while (!host.empty() && host.back() == '.') host.pop_back();
  std::optional<Address> hostAddress = parseAddress(host);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    std::size_t j = noProxy.find_first_of(", \t", i);
    if (j == std::string_view::npos) j = noProxy.size();
    std::string_view entry = noProxy.substr(i, j - i);
    i = j + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entryMatches(entry, host, hostAddress, port)) return true;
  }
  return false;
}

Result<ProxyTarget> ParseProxyUrl(std::string_view text) {
  std::string withScheme(text);
  if (withScheme.find("://") == std::string::npos) withScheme = "http://" + withScheme;
  auto url = ParseUrl(withScheme);
  // The URL may carry the proxy's password: messages never show it.
  if (!url) return Fail("invalid proxy URL in the environment");
  if (url->scheme != "http") return Fail("unsupported proxy scheme \"" + url->scheme + "\"");
  ProxyTarget proxy;
  proxy.host = url->host;
  proxy.port = url->explicitPort ? url->port : kDefaultProxyPort;
  if (!url->userinfo.empty()) {
    std::string_view info = url->userinfo;
    std::size_t colon = info.find(':');
    auto user = PercentDecode(info.substr(0, colon));
    auto pass = PercentDecode(colon == std::string_view::npos ? std::string_view() : info.substr(colon + 1));
    if (!user || !pass) return Fail("invalid proxy URL: malformed credentials");
    proxy.username = *user;
    proxy.password = *pass;
    proxy.hasCredentials = true;
  }
  return proxy;
}

Result<std::optional<ProxyTarget>> ProxyForUrl(const Url& url, const EnvLookup& env) {
  std::optional<std::string> proxy;
  if (url.scheme == "wss" || url.scheme == "https") {
    proxy = nonEmpty(env, "https_proxy");
    if (!proxy) proxy = nonEmpty(env, "HTTPS_PROXY");
  } else {
    proxy = nonEmpty(env, "http_proxy");
  }
  if (!proxy) proxy = nonEmpty(env, "all_proxy");
  if (!proxy) proxy = nonEmpty(env, "ALL_PROXY");
  if (!proxy) return std::optional<ProxyTarget>();
  auto noProxy = nonEmpty(env, "no_proxy");
  if (!noProxy) noProxy = nonEmpty(env, "NO_PROXY");
  if (noProxy && NoProxyMatches(*noProxy, url.host, url.port)) return std::optional<ProxyTarget>();
  return std::optional<ProxyTarget>(TRY(ParseProxyUrl(*proxy)));
}

}  // namespace qx::net
