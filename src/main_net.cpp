#include "commands/network_kit.h"
#include "commands/root.h"
#include "netprog/full_kit.h"

// The network program: every command, the daemon and the config commands'
// direct client included.
int main(int argc, char** argv) {
  qx::commands::UseNetworkKit(qx::netprog::kFullNetworkKit);
  return qx::commands::Main(argc, argv);
}
