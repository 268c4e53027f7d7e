#pragma once

namespace qx::cli {

// Builds the command tree, parses the process arguments and runs the chosen
// command; returns the process exit status.
int Main(int argc, char** argv);

}  // namespace qx::cli
