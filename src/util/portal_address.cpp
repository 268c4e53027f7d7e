/*
 * Turns a portal written as host and port into a one-element JSON listen list, showing a host that
 * is not UTF-8 byte by byte in the failure.
 */
#include "util/portal_address.h"

#include <fmt/format.h>

#include "util/json.h"
#include "util/numbers.h"
#include "util/server_address.h"

namespace qx {

namespace {

// A quoted text with every byte outside printable ASCII as \xNN, so that
// text that is not UTF-8 is shown exactly.
std::string bytesQuoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    // Quotes and backslashes are escaped too, so the quoted text stays unambiguous; a byte 0xc3
    // shows as \xc3.
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

Result<std::string> IpPortToJsonString(std::string_view portal, std::string_view defaultHost,
                                       std::int64_t defaultPort) {
  if (portal.empty() || portal.front() == '[' || portal.front() == '{') return std::string(portal);

  std::string_view host = portal;
  std::int64_t port = defaultPort;
  if (auto colon = portal.find(':'); colon != std::string_view::npos) {
    // Only the first colon splits: ":8080" gives defaultHost with port 8080, while "h:x" keeps
    // defaultPort because "x" does not parse.
    host = colon == 0 ? defaultHost : portal.substr(0, colon);
    if (auto parsed = ParseDecimalInteger(portal.substr(colon + 1))) port = *parsed;
  }
  std::string text = "[{\"ip\":";
  if (!AppendJsonString(text, ResolvedIpv4OrVerbatim(host))) {
    return Fail("The host " + bytesQuoted(host) + " of " + bytesQuoted(portal) + " is not valid UTF-8");
  }
  text += ",\"port\":" + std::to_string(port) + "}]";
  return text;
}

}  // namespace qx
