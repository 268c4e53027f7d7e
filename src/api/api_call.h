#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "client/session.h"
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
Result<JobNumber> ApiCallAsync(Session& session, std::string_view method,
                               const boost::json::value& params);

}  // namespace qx
