#pragma once

#include <memory>

#include "cli/command.h"

namespace qx::cli {

// The whole command tree with the global options.
std::unique_ptr<Command> BuildRootCommand();

// Builds the command tree, parses the process arguments and runs the chosen
// command; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace qx::cli
