/*
 * Fills the network kit with the daemon runner and the direct client's verify and login steps.
 */
#include "daemon/run_daemon.h"
#include "netprog/config_network.h"
#include "netprog/full_kit.h"

namespace qx::netprog {

const commands::NetworkKit kFullNetworkKit{
    .runDaemon = RunDaemonCommand,
    .verifyHost = verifyHost,
    .loginToHost = loginToHost,
};

}  // namespace qx::netprog
