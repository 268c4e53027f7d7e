#pragma once

// Completion candidates that come from the server: asked through a daemon
// that is already running (never one started for the purpose), within a
// short time limit; on any failure there are none.

#include <functional>
#include <string>
#include <vector>

#include "cli/command.h"

namespace qx::commands {

// What a command's positional arguments complete to.
using ArgumentCompleter = cli::CommandSpec::Completer;

// Dataset names (with their type), for every argument.
ArgumentCompleter CompleteDatasets();

// Dataset names, and the snapshots of the dataset before "@" once the word
// has one.
ArgumentCompleter CompleteSnapshots();

// The server's job numbers, each described by its method and state (the
// waits for other jobs left out).
ArgumentCompleter CompleteJobs();

// The values of the members of every object of the type, each described by
// the object's descriptionMember (NFS share ids and paths, service names,
// iSCSI object ids, names and aliases).
ArgumentCompleter CompleteMembers(std::string objectType, std::vector<std::string> members,
                                  std::string descriptionMember);

// Only the first `count` arguments complete through the completer.
ArgumentCompleter FirstArguments(std::size_t count, ArgumentCompleter completer);

// Items of a comma-separated list of these values, item by item.
cli::ValueCompleter CompleteCommaList(std::vector<std::string> values);

// The columns of a list command's -o option: the given names and, through a
// running daemon, the columns of one object of the type; a comma-separated
// list completes item by item. The names are made only when a value is
// completed.
cli::ValueCompleter CompleteColumns(std::string objectType, std::function<std::vector<std::string>()> names);
// The same with a fixed list of names.
cli::ValueCompleter CompleteColumns(std::string objectType, std::vector<std::string> names);

}  // namespace qx::commands
