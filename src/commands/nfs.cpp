#include "commands/nfs.h"

#include <boost/json.hpp>

#include "api/query.h"
#include "commands/kit.h"
#include "commands/not_available.h"
#include "util/json.h"
#include "util/numbers.h"

namespace qx::commands {
namespace {

using cli::ArgRule;

std::vector<cli::CommandSpec> nfsRows() {
  return {
      {.use = "create <dataset|path>...",
       .shortHelp = "Creates a nfs share.",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "update <id|dataset|path>...",
       .aliases = {"set"},
       .shortHelp = "Updates an existing nfs share.",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "delete <id|dataset|path>...",
       .aliases = {"rm"},
       .shortHelp = "Deletes an nfs share.",
       .args = ArgRule::AtLeast(1),
       .run = NotAvailable()},
      {.use = "list [id|dataset|path]...",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of all nfs shares, given a source and an optional set of properties.",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
  };
}

}  // namespace

cli::CommandSpec NfsGroup() {
  return GroupRow({.use = "nfs",
                   .shortHelp = "Create, list, update or delete NFS shares",
                   .body = cli::BodyKind::HelpIfBare},
                  nfsRows);
}

Result<NfsLookup> LookupNfsIdByPath(Session& session, std::string_view path,
                                    std::map<std::string, std::string>* fields) {
  if (path.empty()) return Fail("Error looking up NFS share: no path was specified");
  typeQueryParams params;
  params.valueOrder = kValueOrderHumanFirst;
  params.shouldGetAllProps = fields != nullptr;
  params.shouldGetUserProps = fields != nullptr;
  auto response = QueryApi(session, "sharing.nfs", {std::string(path)}, {"path"}, {"id", "path"}, params);
  if (!response) return Fail("API error: " + response.error().message);
  FlatRows rows = GetListFromQueryResponse(std::move(*response));
  if (rows.empty()) return NfsLookup{};

  const FlatObject& first = rows.front();
  std::string id;
  if (const auto* value = first.if_contains("id")) {
    if (value->is_string()) {
      if (ParseDecimalInteger(value->get_string())) id = value->get_string();
    } else if (value->is_double()) {
      // Decimal digits also for large ids (1000000, not 1e+06).
      id = WrittenFormDouble(value->get_double());
    } else {
      id = TextForm(*value);
    }
  }
  if (id.empty()) return NfsLookup{};
  if (fields) {
    for (const auto& [key, value] : first) {
      (*fields)[key] = value.is_string() ? std::string(value.get_string()) : TextForm(value);
    }
  }
  return NfsLookup{id, true};
}

}  // namespace qx::commands
