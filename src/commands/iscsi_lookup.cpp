#include "commands/iscsi_lookup.h"

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/responses.h"
#include "commands/iscsi_portal.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/portal_address.h"

namespace qx::commands {

namespace {

namespace json = boost::json;

// The id of a server object when its text form is a base-10 integer.
std::optional<std::int64_t> integerIdOf(const json::value& object) {
  auto id = GetIdFromObject(object);
  if (!id) return std::nullopt;
  return ParseDecimalInteger(TextForm(*id));
}

// Queries "<kind>.query" with the filters and returns the id of the first
// result that has an integer id, or -1.
Result<std::int64_t> firstIdOfQuery(Session& session, std::string_view method, const json::array& filters) {
  json::array params{filters, json::object{}};
  ApiReply reply = ApiCall(session, method, kDefaultCallTimeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  auto response = TRY(ParseJsonObject(reply.raw));
  const auto* results = response.if_contains("result");
  if (!results || !results->is_array()) return std::int64_t{-1};
  for (const auto& entry : results->get_array()) {
    if (auto id = integerIdOf(entry)) return *id;
  }
  return std::int64_t{-1};
}

// Creates one object and returns the id of the first result when it is an
// integer.
Result<std::optional<std::int64_t>> createOne(Session& session, std::string_view method, json::object object) {
  json::array params{std::move(object)};
  DebugJson(params);
  ApiReply reply = ApiCall(session, method, kDefaultCallTimeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  auto split = GetResultsAndErrorsFromApiResponseRaw(reply.raw);
  if (split.results.empty()) return std::optional<std::int64_t>();
  return integerIdOf(split.results.front());
}

}  // namespace

Result<std::int64_t> LookupPortalByObject(Session& session, const json::value& listen) {
  return firstIdOfQuery(session, "iscsi.portal.query", json::array{json::array{"listen", "=", listen}});
}

Result<std::int64_t> LookupPortalIdOrCreate(Session& session, std::int64_t defaultPort, std::string_view portal) {
  if (portal.empty()) return Fail("Portal was not specified (use ':' for the default portal)");
  if (auto id = ParseDecimalInteger(portal)) return *id;

  auto text = TRY(IpPortToJsonString(portal, IscsiServerHost(session), defaultPort));
  auto listen = TRY(ParseJson(text));
  auto found = TRY(LookupPortalByObject(session, listen));
  if (found >= 0) return found;

  // The server gives a portal created without a port the default one; any
  // other port is sent, so that the portal listens where it was asked to.
  if (listen.is_array() && !listen.get_array().empty() && listen.get_array().front().is_object()) {
    auto& entry = listen.get_array().front().get_object();
    const auto* port = entry.if_contains("port");
    if (port && port->is_number() && port->to_number<double>() == static_cast<double>(defaultPort)) {
      entry.erase("port");
    }
  }
  auto created = TRY(createOne(session, "iscsi.portal.create", json::object{{"listen", listen}}));
  if (created) return *created;
  return LookupPortalByObject(session, listen);
}

Result<std::int64_t> LookupInitiatorByFilter(Session& session, const json::array& filters) {
  return firstIdOfQuery(session, "iscsi.initiator.query", filters);
}

Result<std::int64_t> LookupInitiatorOrCreateBlank(Session& session, std::string_view initiator) {
  if (auto id = ParseDecimalInteger(initiator)) return *id;
  json::array filters;
  if (!initiator.empty()) filters.push_back(json::array{"comment", "=", json::string(initiator)});
  auto found = TRY(LookupInitiatorByFilter(session, filters));
  if (found >= 0) return found;

  auto created = TRY(createOne(session, "iscsi.initiator.create", json::object{{"comment", json::string(initiator)}}));
  if (created) return *created;
  return LookupInitiatorByFilter(session, filters);
}

}  // namespace qx::commands
