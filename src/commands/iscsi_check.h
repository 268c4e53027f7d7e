#pragma once

// The share iscsi commands that prepare and inspect the connection between
// the server and this host: test, setup, refresh and list.

#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/flag_maps.h"
#include "api/session.h"
#include "util/error.h"

namespace qx::commands {

// Checks that this host can discover targets through the portal of the
// options and prints the discovery record (unless parsable); with
// serviceKnownRunning the server's service state is not asked first.
Result<void> testIscsiImpl(Session& session, const cli::typeFlagMaps& flags, bool serviceKnownRunning);

// Makes sure the server's iSCSI service runs (starting and enabling it) and
// that the portal and initiator group of the options exist, printing their
// ids (unless parsable).
Result<void> setupIscsiImpl(Session& session, const cli::typeFlagMaps& flags);

// The command bodies.
Result<void> setupIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> testIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> refreshIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& args);
Result<void> listIscsi(cli::Command& cmd, const std::vector<std::string>& args);

}  // namespace qx::commands
