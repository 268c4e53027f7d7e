#pragma once

#include <string>
#include <vector>

namespace qx {

// Runs the daemon on the socket path with the idle timeout text (empty or
// "0": no timeout). Returns only when the socket cannot be opened (status 0);
// otherwise ends the process when the daemon stops.
int RunDaemon(const std::string& socketPath, const std::string& timeoutText);

// The body of `daemon [-t DURATION] <socket>`: the first argument is the
// socket path. Returns the process exit status, or never returns.
int RunDaemonCommand(const std::vector<std::string>& args, const std::string& timeoutText);

}  // namespace qx
