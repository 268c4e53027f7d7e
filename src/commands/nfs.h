#pragma once

#include <map>
#include <string>
#include <string_view>

#include "api/session.h"
#include "cli/command.h"
#include "util/error.h"

// The NFS share commands and the share lookups other groups use.

namespace qx::commands {

// The share nfs group: create, update, delete and list of NFS shares.
cli::CommandSpec NfsGroup();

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
