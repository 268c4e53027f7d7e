#pragma once

#include <memory>

#include "cli/command.h"

namespace qx::commands {

// The whole command tree with the global options.
std::unique_ptr<cli::Command> BuildRootCommand();

// Builds the command tree, parses the process arguments and runs the chosen
// command; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace qx::commands
