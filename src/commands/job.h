#pragma once

// The job group: the server's jobs listed, awaited and aborted, so that a job
// that outlives the command which started it can be followed again.

#include <cstdint>
#include <vector>

#include "api/session.h"
#include "util/error.h"
#include "util/flat_rows.h"

namespace qx::commands {

// The server's jobs (those with the given ids, or all without ids), one row
// each: id, method, state, percent, progress (the progress description),
// started, finished and error; times are local times, or with parsable the
// server's milliseconds since the epoch. Arguments never show: they may hold
// secrets.
Result<FlatRows> QueryJobRows(Session& session, const std::vector<std::int64_t>& ids, bool parsable,
                              std::int64_t timeoutSeconds);

}  // namespace qx::commands
