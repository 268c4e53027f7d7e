#pragma once

// The share iscsi commands that prepare and inspect the connection between
// the server and this host: test, setup, refresh and list.

#include <string>
#include <vector>

#include "api/session.h"
#include "cli/command.h"
#include "util/error.h"

namespace qx::commands {

// Checks that this host can discover targets through the portal of the
// command's options and prints the discovery record (unless parsable); with
// serviceKnownRunning the server's service state is not asked first.
Result<void> testIscsiImpl(const cli::Command& cmd, Session& session, bool serviceKnownRunning);

// Makes sure the server's iSCSI service runs (starting and enabling it) and
// that the portal and initiator group of the command's options exist,
// printing their ids (unless parsable).
Result<void> setupIscsiImpl(const cli::Command& cmd, Session& session);

// The command bodies.
Result<void> setupIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> testIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> refreshIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> listIscsi(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace qx::commands
