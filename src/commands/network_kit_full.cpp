/*
 * Defines the full network kit: the daemon runner plus the config host check and login.
 */
#include "commands/config_internal.h"
#include "commands/network_kit.h"
#include "daemon/run_daemon.h"

namespace qx::commands {

const NetworkKit kFullNetworkKit{
    .runDaemon = RunDaemonCommand,
    .verifyHost = verifyHost,
    .loginToHost = loginToHost,
};

}  // namespace qx::commands
