#pragma once

// The iSCSI object command groups (list, create, update and delete of each
// object kind), generated from one table of object kinds.

#include <string>
#include <string_view>
#include <vector>

#include "api/query.h"
#include "api/session.h"
#include "cli/command.h"
#include "util/error.h"

namespace qx::commands {

// Appends to the iscsi group's rows one command group per iSCSI object kind,
// in the table's order.
void AddIscsiCrudCommands(std::vector<cli::CommandSpec>& iscsiRows);

// The objects of a kind whose identifying fields equal any of the terms (all
// of them without terms).
Result<typeQueryResponse> iscsiCrudQuery(Session& session, std::string_view kind, const std::vector<std::string>& terms,
                                         const std::vector<std::string>& columns, const typeQueryParams& params);

// The target-extent links whose target or extent matches a term (all links
// without terms), each with the target_name and extent_name of its ends.
Result<typeQueryResponse> iscsiQueryTargetExtentWithJoin(Session& session, const std::vector<std::string>& terms,
                                                         const std::vector<std::string>& columns,
                                                         const typeQueryParams& params);

// share iscsi <kind> list: the matching objects in the chosen format.
Result<void> iscsiCrudList(cli::Command& cmd, Session& session, const std::vector<std::string>& terms,
                           std::string_view kind);

// share iscsi <kind> create and update: one object from the options.
Result<void> iscsiCrudUpdateCreate(cli::Command& cmd, Session& session, std::string_view kind);

// share iscsi <kind> delete: deletes the objects the terms match.
Result<void> iscsiCrudDelete(cli::Command& cmd, Session& session, const std::vector<std::string>& terms,
                             std::string_view kind);

}  // namespace qx::commands
