#include "util/portal_address.h"

#include "util/json.h"
#include "util/numbers.h"
#include "util/server_address.h"
#include "util/strings.h"

namespace qx {

Result<std::string> IpPortToJsonString(std::string_view portal, std::string_view defaultHost,
                                       std::int64_t defaultPort) {
  if (portal.empty() || portal.front() == '[' || portal.front() == '{') return std::string(portal);

  std::string_view host = portal;
  std::int64_t port = defaultPort;
  if (auto colon = portal.find(':'); colon != std::string_view::npos) {
    host = colon == 0 ? defaultHost : portal.substr(0, colon);
    if (auto parsed = ParseDecimalInteger(portal.substr(colon + 1))) port = *parsed;
  }
  std::string text = "[{\"ip\":";
  if (!AppendJsonString(text, ResolvedIpv4OrVerbatim(host))) {
    return Fail("The host " + Quote(host) + " of " + Quote(portal) + " is not valid UTF-8");
  }
  text += ",\"port\":" + std::to_string(port) + "}]";
  return text;
}

}  // namespace qx
