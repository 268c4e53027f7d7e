#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "api/session.h"
#include "util/error.h"

namespace qx {

// The timeout most commands give their calls, in seconds.
inline constexpr std::int64_t kDefaultCallTimeoutSeconds = 120;

// Logs the session in when it is not logged in yet.
Result<void> MaybeLogin(Session& session);

// The answer of one call: the raw response (kept even when the call failed)
// and the error, when the transport or the server reported one.
struct ApiReply {
  std::string raw;
  std::optional<Error> error;
};

// One plain call; a server-side error becomes the reply's error.
ApiReply ApiCall(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                 const boost::json::value& params);

// Starts a job; returns its number (-1 when unknown) and the error.
Result<JobNumber> ApiCallAsync(Session& session, std::string_view method, const boost::json::value& params);

// The id of a decoded value: a number itself, an object's "id" member, an
// array's first element's id; none otherwise.
std::optional<boost::json::value> GetIdFromObject(const boost::json::value& value);

// An integer member: numbers truncated toward zero, strings read with a base
// prefix (0x, 0o or 0, 0b) and digit underscores; the default otherwise.
std::int64_t GetIntegerFromJsonObjectOr(const boost::json::object& object, std::string_view key, std::int64_t fallback);

// An independent copy that keeps every number as it is (integers stay
// exact); none when the value has no written form.
std::optional<boost::json::value> DeepCopy(const boost::json::value& value);

}  // namespace qx
