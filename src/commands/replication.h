#pragma once

// The replication group: one-time local replication of datasets as a server
// job.

#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "util/error.h"

namespace qx::cli {
class Command;
}

namespace qx::commands {

// The host parts (empty for a bare dataset) and the dataset paths of
// "<host>:<dataset>" or "<dataset>" texts.
struct typeHostAndDatasetSpecs {
  std::vector<std::string> hosts;
  std::vector<std::string> datasets;
};

// Reads the texts, skipping empty ones and a single blank; fails for a text
// that names no dataset.
Result<typeHostAndDatasetSpecs> getHostAndDatasetSpecs(const std::vector<std::string>& texts);

// The same for one comma-separated text.
Result<typeHostAndDatasetSpecs> getHostAndDatasetSpecsFromString(std::string_view text);

// replication start: starts the job, prints its number; the session's close
// waits for it and reports its failure.
Result<void> startReplication(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

}  // namespace qx::commands
