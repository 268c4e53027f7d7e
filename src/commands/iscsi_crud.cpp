#include "commands/iscsi_crud.h"

#include <string>

#include "commands/kit.h"
#include "commands/not_available.h"

namespace qx::commands {
namespace {

using cli::ArgRule;

// One kind of iSCSI object that has its own list, create, update and delete.
struct IscsiObjectKind {
  const char* name;
};

// The object kinds, in the order their groups are added.
constexpr IscsiObjectKind kIscsiObjectKinds[] = {
    {"target"}, {"extent"}, {"targetextent"}, {"initiator"}, {"portal"}, {"auth"},
};

std::vector<cli::CommandSpec> objectRows(const std::string& kind) {
  return {
      {.use = "list [terms...]",
       .aliases = {"ls"},
       .shortHelp = "List " + kind + "s. Each parameter is a search term for a distinct entry.",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
      {.use = "create",
       .shortHelp = "Create a " + kind + ". Flags are passed to specify the new entry.",
       .args = ArgRule::Exactly(0),
       .run = NotAvailable()},
      {.use = "update",
       .shortHelp = "Update a " + kind + ", optionally with an id. Flags are passed to specify the new entry.",
       .args = ArgRule::Exactly(0),
       .run = NotAvailable()},
      {.use = "delete [ids...]",
       .aliases = {"rm"},
       .shortHelp = "Delete one or more " + kind + "s by id.",
       .args = ArgRule::Any(),
       .run = NotAvailable()},
  };
}

}  // namespace

std::vector<cli::CommandSpec> IscsiCrudGroups() {
  std::vector<cli::CommandSpec> groups;
  for (const auto& kind : kIscsiObjectKinds) {
    std::string name = kind.name;
    groups.push_back(GroupRow({.use = name, .body = cli::BodyKind::Help}, [name] { return objectRows(name); }));
  }
  return groups;
}

}  // namespace qx::commands
