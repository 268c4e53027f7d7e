#pragma once

#include <vector>

#include "cli/command.h"

namespace qx::cli {

// Completion of the global options' values: file names for the
// configuration file and the daemon socket, the configuration file's
// connection names for --config.
void AddGlobalOptionCompletion(Command& root);

// The connection names of the configuration file the command's options name
// (or of the default one), each described by its server; none when the file
// cannot be read. The file is only read, never created.
std::vector<Candidate> ConnectionNames(Command& cmd);

}  // namespace qx::cli
