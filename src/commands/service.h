#pragma once

// The service group: list the server's services, change their running state
// and their start at boot. toggleService and changeServiceStateImpl serve
// other groups too (the iSCSI setup starts and enables its service).

#include <string>
#include <vector>

#include "api/session.h"
#include "cli/flag_maps.h"
#include "util/error.h"

namespace qx::cli {
class Command;
}

namespace qx::commands {

// service list (ls): prints the services in the chosen format.
Result<void> listService(cli::Command& cmd, Session& session, const std::vector<std::string>& names);

// service start, stop, restart and reload: the state is the command's name.
Result<void> changeServiceState(cli::Command& cmd, Session& session, const std::vector<std::string>& names);

// service enable and disable: the choice is the command's name.
Result<void> enableOrDisableService(cli::Command& cmd, Session& session, const std::vector<std::string>& names);

// Switches the services' start at boot on (enable) or off (disable); does
// nothing when neither is set and fails when both are. Several services go
// in one bulk job that the session awaits when it closes.
Result<void> toggleService(Session& session, const std::vector<std::string>& names, bool enable, bool disable);

// Applies enable/disable first, then moves the services to the state
// ("start", "stop", "restart" or "reload") with the given options (snake
// name to text; none sends {}); several services go in one awaited bulk job.
Result<void> changeServiceStateImpl(Session& session, const std::string& state, const cli::FlagMap* options,
                                    bool enable, bool disable, const std::vector<std::string>& names);

}  // namespace qx::commands
