#pragma once

// share iscsi create: a target, an extent and their link for each dataset,
// made as far as they do not exist yet, and undone when a later step fails.

#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/session.h"
#include "cli/command.h"
#include "util/error.h"

namespace qx::commands {

// One creation call that an undo can take back.
struct typeApiCallRecord {
  std::string endpoint;                        // "iscsi.target.create"
  boost::json::array params;                   // the parameter lists sent, one per object
  std::vector<boost::json::value> resultList;  // the created objects
  std::vector<boost::json::value> errorList;   // the entries the server refused
};

// Deletes the objects the records say were created, in record order; a
// failed deletion is ignored.
void undoIscsiCreateList(Session& session, const std::vector<typeApiCallRecord>& records);

// The body of share iscsi create (and of locate --create): reads the share
// options of cmd, makes the missing targets, extents and links of the
// datasets, updates existing targets and prints a line per share.
Result<void> createIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);

}  // namespace qx::commands
