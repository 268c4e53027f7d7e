/*
 * Holds the fixed table of the daemon's own procedures and finds one by its full method name. Each
 * entry sets one runner: run for ping, build id and the job procedures run on a session; runOnKey
 * for job progress, read from all of a key's sessions; runOnDaemon for status and stop.
 * FindDaemonProcedure searches the table in order and returns a pointer into it, valid for the
 * whole program.
 */
#include "daemon/procedures.h"

#include <algorithm>
#include <iterator>
#include <optional>

#include "daemon/daemon_context.h"
#include "daemon/quarrix_session.h"
#include "protocol/daemon_protocol.h"
#include "util/build_id.h"

namespace qx {

namespace {

// The job's record: finished, else the latest one of it running that any of
// the sessions saw, else its waiting status.
Result<std::string> jobProgress(const std::vector<std::shared_ptr<QuarrixSession>>& sessions, std::int64_t job) {
  // Stays empty until an unfinished sighting turns up; a finished record ends the search at once,
  // whatever another session saw later.
  std::optional<JobSighting> latest;
  for (const auto& session : sessions) {
    auto seen = session->LatestJobRecord(job);
    if (!seen) continue;
    if (seen->finished) return std::move(seen->record);
    // On equal sighting times the earlier session's record is kept.
    if (!latest || seen->seen > latest->seen) latest = std::move(seen);
  }
  // No session saw the job: a WAITING record carrying the job number.
  return latest ? std::move(latest->record) : MakeIncompleteJobStatus(job);
}

const DaemonProcedure kProcedures[] = {
    {protocol::kPing, false, false,
     [](QuarrixSession*, std::int64_t, std::string_view, bool&) -> Result<std::string> {
       return std::string(protocol::kPong);
     }},
    {protocol::kPeekJob, true, true,
     [](QuarrixSession* session, std::int64_t job, std::string_view, bool&) { return session->PeekJob(job); }},
    {protocol::kAwaitJob, true, true,
     [](QuarrixSession* session, std::int64_t job, std::string_view timeoutText, bool& sentCall) {
       return session->AwaitJob(job, timeoutText, sentCall);
     }},
    {.name = protocol::kJobProgress, .takesJob = true, .runOnKey = jobProgress},
    {.name = protocol::kStatus, .runOnDaemon = [](DaemonContext& daemon) { return daemon.StatusText(); }},
    {.name = protocol::kStop,
     .runOnDaemon = [](DaemonContext& daemon) -> Result<std::string> {
       daemon.RequestStop();
       return std::string("\"stopping\"");
     }},
    {protocol::kBuildId, false, false,
     [](QuarrixSession*, std::int64_t, std::string_view, bool&) -> Result<std::string> {
       return "\"" + OwnBuildId() + "\"";  // hexadecimal digits only
     }},
};

}  // namespace

const DaemonProcedure* FindDaemonProcedure(std::string_view method) {
  auto found = std::find_if(std::begin(kProcedures), std::end(kProcedures),
                            [&](const DaemonProcedure& procedure) { return procedure.name == method; });
  // Null when no entry's name matches exactly.
  return found == std::end(kProcedures) ? nullptr : &*found;
}

}  // namespace qx
