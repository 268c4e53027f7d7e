#include "util/portal_address.h"

#include <charconv>

#include "util/json.h"
#include "util/server_address.h"

namespace qx {

std::optional<std::int64_t> ParseBase10(std::string_view text) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string IpPortToJsonString(std::string_view portal, std::string_view defaultHost, std::int64_t defaultPort) {
  if (portal.empty() || portal.front() == '[' || portal.front() == '{') return std::string(portal);

  std::string_view host = portal;
  std::int64_t port = defaultPort;
  if (auto colon = portal.find(':'); colon != std::string_view::npos) {
    host = colon == 0 ? defaultHost : portal.substr(0, colon);
    if (auto parsed = ParseBase10(portal.substr(colon + 1))) port = *parsed;
  }
  std::string text = "[{\"ip\":";
  AppendJsonString(text, ResolvedIpv4OrVerbatim(host));
  text += ",\"port\":" + std::to_string(port) + "}]";
  return text;
}

}  // namespace qx
