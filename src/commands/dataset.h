#pragma once

// The bodies of the dataset commands, each run with a session by the command
// wrapper (the rows of DatasetGroup declare them); tests run them with a fake one.

#include <string>
#include <vector>

#include "api/session.h"
#include "util/error.h"

namespace qx::cli {
class Command;
}

namespace qx::commands {

// dataset create and dataset update (set): sends the given options to new or
// existing datasets, one plain call for one dataset, one bulk job for several.
Result<void> createOrUpdateDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// dataset delete (rm): the time-out grows with the tree a recursive delete removes.
Result<void> deleteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// Classifies list arguments (dataset names as "name", pool names as "pool") and
// replaces each by its classified value.
Result<std::vector<std::string>> getDatasetListTypes(std::vector<std::string>& args);

// dataset list (ls): prints the datasets in the chosen format.
Result<void> listDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// dataset promote: promotes clones.
Result<void> promoteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// dataset rename (mv): renames a dataset and, when asked, moves its NFS share along.
Result<void> renameDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

}  // namespace qx::commands
