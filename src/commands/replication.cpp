#include "cli/command.h"
#include "commands/groups.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

constexpr const char* kStartLongHelp =
    "Start replicating a dataset from one pool to another, locally or across any network.\n"
    "A replication specifier can either be \"<host>:<dataset>\" or just \"<dataset>\" if local.\n"
    "Currently, only local to local replication is supported.";

void addReplicationSubcommands(cli::Command& replication) {
  replication.Add({.use = "start <sources>... <destination> <-n|-N|-R> <name filter>",
                   .shortHelp = "Start replicating a dataset from one pool to another, locally or across any network",
                   .longHelp = kStartLongHelp,
                   .args = cli::ArgRule::AtLeast(2),
                   .run = NotAvailable()});
}

}  // namespace

void AddReplicationCommands(cli::Command& root) {
  root.Add({.use = "replication",
            .aliases = {"backup", "repl"},
            .shortHelp = "Replicate a dataset from one pool to another, locally or across any network",
            .body = cli::BodyKind::HelpIfBare,
            .populate = addReplicationSubcommands});
}

}  // namespace qx::commands
