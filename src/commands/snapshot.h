#pragma once

// The bodies of the snapshot commands, each run with a session by the command
// wrapper (the rows of SnapshotGroup declare them); tests run them with a fake one.

#include <string>
#include <vector>

#include "api/session.h"
#include "util/error.h"
#include "util/flat_rows.h"

namespace qx::cli {
class Command;
}

namespace qx::commands {

// snapshot clone: makes a new dataset from a snapshot.
Result<void> cloneSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// snapshot create: takes one snapshot per specifier (one bulk job for several),
// first deleting snapshots of those names when asked.
Result<void> createSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// snapshot delete (rm) and snapshot rollback: the operation is the command's name.
Result<void> deleteOrRollbackSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// snapshot hold and snapshot release: the operation is the command's name;
// one call per specifier (one bulk job for several), recursive when asked.
Result<void> holdOrReleaseSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// snapshot rename (mv): renames a snapshot within its dataset.
Result<void> renameSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// Classifies list arguments ("name" for dataset@snapshot, "snapshot_name" for
// @snapshot, "dataset" and "pool") and replaces each by its classified value.
Result<std::vector<std::string>> getSnapshotListTypes(std::vector<std::string>& args);

// The snapshots of the datasets (with recursive also of those below them),
// in each dataset's order of creation, with parsed values.
Result<FlatRows> SnapshotsOfDatasets(Session& session, const std::vector<std::string>& datasets, bool recursive);

// snapshot list (ls): prints the snapshots in creation order per dataset.
Result<void> listSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

}  // namespace qx::commands
