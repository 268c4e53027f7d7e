#include "cli/command.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

constexpr const char* kStartLongHelp =
    "Start replicating a dataset from one pool to another, locally or across any network.\n"
    "A replication specifier can either be \"<host>:<dataset>\" or just \"<dataset>\" if local.\n"
    "Currently, only local to local replication is supported.";

std::vector<cli::CommandSpec> replicationRows() {
  return {
      {.use = "start <sources>... <destination> <-n|-N|-R> <name filter>",
       .shortHelp = "Start replicating a dataset from one pool to another, locally or across any network",
       .longHelp = kStartLongHelp,
       .args = cli::ArgRule::AtLeast(2),
       .run = NotAvailable()},
  };
}

}  // namespace

cli::CommandSpec ReplicationGroup() {
  return GroupRow({.use = "replication",
                   .aliases = {"backup", "repl"},
                   .shortHelp = "Replicate a dataset from one pool to another, locally or across any network",
                   .body = cli::BodyKind::HelpIfBare},
                  replicationRows);
}

}  // namespace qx::commands
