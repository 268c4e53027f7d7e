#include "util/portal_address.h"

#include <charconv>

#include "util/json.h"
#include "util/server_address.h"

namespace qx {

namespace {

// A base-10 integer with an optional sign, nothing else.
bool parseDecimal(std::string_view text, std::int64_t& value) {
  bool plus = !text.empty() && text.front() == '+';
  if (plus) text.remove_prefix(1);
  if (text.empty() || (plus && text.front() == '-')) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::string IpPortToJsonString(std::string_view portal, std::string_view defaultHost, std::int64_t defaultPort) {
  if (portal.empty() || portal.front() == '[' || portal.front() == '{') return std::string(portal);

  std::string_view host = portal;
  std::int64_t port = defaultPort;
  if (auto colon = portal.find(':'); colon != std::string_view::npos) {
    host = colon == 0 ? defaultHost : portal.substr(0, colon);
    std::int64_t parsed = 0;
    if (std::string_view rest = portal.substr(colon + 1); !rest.empty() && parseDecimal(rest, parsed)) port = parsed;
  }
  std::string text = "[{\"ip\":";
  AppendJsonString(text, ResolvedIpv4OrVerbatim(host));
  text += ",\"port\":" + std::to_string(port) + "}]";
  return text;
}

}  // namespace qx
