#pragma once

// The share iscsi commands that attach datasets' shares to this host and
// detach them again: locate, activate, deactivate and delete.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/session.h"
#include "cli/command.h"
#include "commands/iscsi_initiator.h"
#include "util/error.h"

namespace qx::commands {

// What the initiator knows of the targets of some datasets.
struct IscsiKnownShares {
  // The full IQNs of the targets it has sessions with or discovers; none
  // when it knows none of them.
  std::optional<std::set<std::string>> found;
  // Target name to dataset for the targets it does not know.
  IscsiTargetNameMap notFound;
};

// Asks the initiator's sessions and the portal's discovery for the targets
// of the names (target name to dataset), starting iscsid first. With create
// a failed lookup finds no targets, as the missing ones are to be created.
Result<IscsiKnownShares> getIscsiSharesFromSessionAndDiscovery(IscsiHost& host, const IscsiTargetNameMap& names,
                                                               const std::string& portalAddress, bool create);

// Logs in to the targets of the specs that answer on the portal address and
// waits (at most 30 steps) for their devices, printing a line per target.
Result<void> doIscsiActivate(IscsiHost& host, const std::vector<typeIscsiLoginSpec>& specs,
                             const std::string& portalAddress, bool parsable, bool fromLocate);

// The command bodies.
Result<void> locateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);
Result<void> activateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);
Result<void> deactivateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);
Result<void> deleteIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);

}  // namespace qx::commands
