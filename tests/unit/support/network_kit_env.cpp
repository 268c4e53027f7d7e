#include "commands/network_kit.h"
#include "netprog/full_kit.h"

namespace {

// The tests run the daemon and the config commands in process, as the
// network program does, never handing them to another program.
const bool kNetworkKitInUse = (qx::commands::UseNetworkKit(qx::netprog::kFullNetworkKit), true);

}  // namespace
