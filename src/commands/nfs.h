#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "api/session.h"
#include "cli/command.h"
#include "cli/flag_maps.h"
#include "util/error.h"

// The NFS share commands and the share lookups other groups use.

namespace qx::commands {

// The share nfs group: create, update, delete and list of NFS shares.
cli::CommandSpec NfsGroup();

// The enum registry of the share commands: the security flavours, which
// lists show in lower case.
const cli::EnumRegistry& NfsSecurityRegistry();

// The shares named by update and delete arguments: ids as typed, paths as
// typed or "/mnt/" + dataset name.
struct NfsShareNames {
  std::vector<std::string> paths;
  std::vector<std::string> ids;
  std::vector<std::string> values;                        // every argument's id text or path, in order
  std::vector<std::string> kinds;                         // "id" or "path", parallel to values
  std::map<std::string, std::size_t, std::less<>> index;  // value to its last position
};

// Classifies the arguments; the first that names no share fails.
Result<NfsShareNames> getIdAndPathLists(const std::vector<std::string>& args);

// The share settings sent to the server, built from the given options:
// security as an upper-case list, read-only and ro as "ro", every other
// option under its snake name as a typed value.
Result<boost::json::object> writeNfsCreateUpdateProperties(const cli::FlagMap& usedFlags);

// Names the query field of every share list argument ("id", "path", "pool")
// and rewrites each argument to the value to look for.
Result<std::vector<std::string>> getNfsListTypes(std::vector<std::string>& args);

// share nfs create: one share per dataset or path.
Result<void> createNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// share nfs update (set): changes the shares that differ from the options,
// and with --create makes the missing ones named by path.
Result<void> updateNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// share nfs delete (rm): deletes shares by id, or looks paths up first.
Result<void> deleteNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// share nfs list (ls): prints the shares in the chosen format.
Result<void> listNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args);

// The share with exactly this path: its id as decimal text.
struct NfsLookup {
  std::string id;
  bool found = false;
};

// Finds the NFS share whose path is path. With fields, every member of the
// share is copied into it as text.
Result<NfsLookup> LookupNfsIdByPath(Session& session, std::string_view path,
                                    std::map<std::string, std::string>* fields);

}  // namespace qx::commands
