#pragma once

#include "commands/network_kit.h"

namespace qx::netprog {

// The kit with the daemon and the direct client; linking it in makes a
// program the network program.
extern const commands::NetworkKit kFullNetworkKit;

}  // namespace qx::netprog
