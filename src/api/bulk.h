#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/session.h"
#include "util/error.h"

namespace qx {

// Per-call values keyed by a member name of the call's object parameter, or
// by the empty key for the first positional parameter; value j of every key
// goes into call j.
using BulkValueMap = std::map<std::string, std::vector<boost::json::value>>;

// What a possibly bulk call gives back: the raw response of a single call or
// the record of a waited bulk job (none otherwise), the bulk job's number
// (-1 when none was started) and the error.
struct BulkReply {
  std::optional<std::string> raw;
  JobNumber job = -1;
  std::optional<Error> error;
};

// Builds one parameter list per value index from a template (an array) and
// the value map, then makes one plain call for a single list or starts one
// "core.bulk" job for several (waiting for it when wait is set).
BulkReply MaybeBulkApiCall(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                           const boost::json::value& templateParams, const BulkValueMap& values, bool wait);

// The same with ready-made parameter lists.
BulkReply MaybeBulkApiCallArray(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                                const boost::json::array& paramLists, bool wait);

}  // namespace qx
