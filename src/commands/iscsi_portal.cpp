/*
 * Turns the session's host and a --portal text into the "ip:port" string given to iscsiadm. A
 * numeric text is first looked up by id through iscsi.portal.query; when no listen entry comes
 * back, the text is parsed as host and port. IscsiServerHost supplies the host used for that
 * parsing and, resolved, the address when a listen entry has no ip.
 */
#include "commands/iscsi_portal.h"

#include <boost/json.hpp>

#include "api/api_call.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/portal_address.h"
#include "util/server_address.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

namespace json = boost::json;

constexpr std::int64_t kPortalCallTimeoutSeconds = 120;

std::string withoutBrackets(std::string_view text) { return ReplaceAll(ReplaceAll(text, "[", ""), "]", ""); }

// The first listen entry of the portal with this id, if the server has one.
Result<std::optional<json::object>> listenOfPortalId(Session& session, std::int64_t id) {
  // One filter on the id and an empty options object.
  json::array params{json::array{json::array{"id", "=", id}}, json::object{}};
  auto reply = ApiCall(session, "iscsi.portal.query", kPortalCallTimeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  auto response = TRY(ParseJsonObject(reply.raw));
  const auto* results = response.if_contains("result");
  if (!results || !results->is_array()) return std::optional<json::object>();
  for (const auto& entry : results->get_array()) {
    if (!entry.is_object()) continue;
    const auto* listen = entry.get_object().if_contains("listen");
    // A listen array yields its first entry, or nothing when that entry is not an object; a single
    // listen object is taken as it is, and results without a listen are skipped.
    if (listen && listen->is_array() && !listen->get_array().empty()) {
      const auto& first = listen->get_array().front();
      if (first.is_object()) return std::optional<json::object>(first.get_object());
      return std::optional<json::object>();
    }
    if (listen && listen->is_object()) return std::optional<json::object>(listen->get_object());
  }
  return std::optional<json::object>();
}

}  // namespace

std::string IscsiServerHost(const Session& session) {
  std::string host = session.GetHostName();
  // "[fe80::1]:443" gives "fe80::1" and "nas:443" gives "nas"; a bare IPv6 host such as "fe80::1",
  // with several colons, passes through, and "[::1]" without a port loses only its brackets.
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close != std::string::npos && close + 1 < host.size() && host[close + 1] == ':' &&
        host.find(':', close + 2) == std::string::npos) {
      return host.substr(1, close - 1);
    }
  } else if (auto colon = host.find(':');
             colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
    return host.substr(0, colon);
  }
  return withoutBrackets(host);
}

Result<std::string> MaybeLookupIpPortFromPortal(Session& session, std::int64_t defaultPort, std::string_view portal) {
  if (portal.empty()) return Fail("Portal was not specified (use ':' for the default portal)");
  const std::string serverHost = IscsiServerHost(session);

  std::optional<json::object> listen;
  if (auto id = ParseDecimalInteger(portal)) {
    listen = TRY(listenOfPortalId(session, *id));
  }
  // A number that names no portal on the server falls through to being read as host and port.
  if (!listen) {
    auto text = TRY(IpPortToJsonString(portal, serverHost, defaultPort));
    json::value value = TRY(ParseJson(text));
    if (value.is_array()) {
      if (value.get_array().empty()) return Fail("listen object was empty");
      value = json::value(value.get_array().front());
    }
    if (!value.is_object()) return Fail("listen object was not a map or array of map");
    listen = std::move(value.get_object());
  }

  const json::value* ip = listen->if_contains("ip");
  // Without an ip the server host is resolved to IPv4 when it can be, else used verbatim.
  std::string address = ip ? TextForm(*ip) : ResolvedIpv4OrVerbatim(serverHost);
  // Any colon is taken as IPv6, and stripping first keeps the brackets single: "::1" becomes
  // "[::1]".
  if (address.find(':') != std::string::npos) address = "[" + withoutBrackets(address) + "]";
  const json::value* port = listen->if_contains("port");
  return address + ":" + (port ? TextForm(*port) : std::to_string(defaultPort));
}

}  // namespace qx::commands
