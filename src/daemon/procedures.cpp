#include "daemon/procedures.h"

#include <algorithm>
#include <iterator>

#include "daemon/quarrix_session.h"
#include "net/daemon_protocol.h"

namespace qx {

namespace {

namespace protocol = net::daemon_protocol;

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
};

}  // namespace

const DaemonProcedure* FindDaemonProcedure(std::string_view method) {
  auto found = std::find_if(std::begin(kProcedures), std::end(kProcedures),
                            [&](const DaemonProcedure& procedure) { return procedure.name == method; });
  return found == std::end(kProcedures) ? nullptr : &*found;
}

}  // namespace qx
