#pragma once

namespace qx::cli {

class Command;

// Completion of the global options' values: file names for the
// configuration file and the daemon socket, the configuration file's
// connection names for --config.
void AddGlobalOptionCompletion(Command& root);

}  // namespace qx::cli
