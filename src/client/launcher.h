#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/duration.h"
#include "util/error.h"

namespace qx {

// The daemon's argument vector: the executable, "daemon", "-t" and the idle
// timeout when it is at least one second, then the socket path.
std::vector<std::string> daemonArguments(const std::string& executable, const std::string& socketPath,
                                         Duration idleTimeout);

// Starts the daemon in the background with null standard streams, inheriting
// the environment and working directory; never waits for it.
Result<void> launchDaemon(const std::string& executable, const std::string& socketPath, Duration idleTimeout);

// The file name of the network program (the daemon and the direct client),
// installed beside the command program.
inline constexpr std::string_view kNetworkProgramName = "quarrix_ctl-net";

// The network program in the directory of the running executable, or the
// running executable itself when it is that program.
Result<std::string> NetworkProgramPath();

// Starts the network program as the daemon and waits until its socket is in
// place (the daemon accepts connections from then on), until the daemon
// ended, or for 10 seconds at most. A socket that does not appear is not an
// error here: the caller looks.
Result<void> launchDaemonAndAwaitSocket(const std::string& socketPath, Duration idleTimeout);

}  // namespace qx
