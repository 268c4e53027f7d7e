#pragma once

#include <string>

#include "cli/command.h"

namespace qx::commands {

// The run function of a command whose body is not built yet.
inline cli::RunFunc NotAvailable() {
  return [](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
    return Fail("the \"" + cmd.CommandPath() + "\" command is not available yet");
  };
}

}  // namespace qx::commands
