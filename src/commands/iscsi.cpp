/*
 * Declares the share iscsi command group as a table of rows, each giving usage, help, examples, an
 * argument rule, a wrapped run function, options and completion. Seven of the rows take the four
 * shared options from shareOptions, followed by their own options. The nine dataset-oriented rows
 * come first, and AddIscsiCrudCommands then appends the generated object rows. IscsiGroup passes
 * the row builder to GroupRow, so a bare "share iscsi" prints help.
 */
#include "commands/iscsi.h"

#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/iscsi_attach.h"
#include "commands/iscsi_check.h"
#include "commands/iscsi_create.h"
#include "commands/iscsi_crud.h"
#include "commands/kit.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
using cli::BoolOption;

// The options of the seven share commands, followed by a command's own.
std::vector<cli::Option> shareOptions(std::vector<cli::Option> own = {}) {
  // The four shared options always come first; a command's own options follow in the order it
  // gives them.
  std::vector<cli::Option> options{
      cli::StringOption("target-prefix", 't', "", "label to prefix the created target"),
      BoolOption("parsable", 0, false, "Parsable (ie. minimal) output"),
      cli::StringOption("portal", 'p', ":", "iSCSI portal [ip]:[port] or id"),
      cli::StringOption("initiator", 'i', "", "iSCSI initiator id or comment"),
  };
  for (auto& option : own) options.push_back(std::move(option));
  return options;
}

// One definition, so that locate and deactivate spell and describe --wait the same way.
cli::Option waitOption() { return BoolOption("wait", 0, false, "Wait until a target is deactivated before returning"); }

// The datasets that have a share: the aliases of the targets, each with the
// target's name.
ArgumentCompleter sharedDatasets() { return CompleteMembers("iscsi.target", {"alias"}, "name"); }

std::vector<cli::CommandSpec> iscsiRows() {
  // create and locate complete snapshot names, while activate, deactivate and delete complete only
  // datasets that already have a target; test, setup, list and refresh accept any arguments. list
  // alone is wrapped with WrapCommandFuncWithoutApi and takes none of the shared options, and
  // delete adds the -n dry-run option.
  std::vector<cli::CommandSpec> rows{
      {.use = "create <dataset>...",
       .shortHelp = "Create iscsi extents and targets that map to the given datasets",
       .pageExamples = "quarrix_ctl share iscsi create tank/vm-disk -t lab\n"
                       "# Share a volume and attach it to this host, creating the share where there is none\n"
                       "sudo quarrix_ctl share iscsi locate tank/vm-disk --create",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(createIscsi),
       .options = shareOptions(
           {BoolOption("readonly", 0, false, "Ensure the new iSCSI extent is read-only. Ignored for snapshots.")}),
       .complete = CompleteSnapshots()},
      {.use = "activate <dataset>...",
       .shortHelp = "Activate the iscsi targets that map to the given datasets",
       .pageExamples = "sudo quarrix_ctl share iscsi activate tank/vm-disk",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(activateIscsi),
       .options = shareOptions(),
       .complete = sharedDatasets()},
      {.use = "test",
       .shortHelp = "Test an iSCSI portal connection, and optionally setup one as well",
       .pageExamples = "quarrix_ctl share iscsi test\n"
                       "# Also start the iSCSI service and add a portal and initiator where missing\n"
                       "quarrix_ctl share iscsi test --setup",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(testIscsi),
       .options = shareOptions({BoolOption("setup", 0, false,
                                           "Ensure the iSCSI service is started and there exists a portal and "
                                           "initiator for the given host")})},
      {.use = "setup",
       .shortHelp = "Ensure the iSCSI service is started and there exists a portal and initiator for the given host",
       .pageExamples = "quarrix_ctl share iscsi setup",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(setupIscsi),
       .options = shareOptions({BoolOption("test", 0, false, "Test the iSCSI portal connection")})},
      {.use = "list",
       .shortHelp = "List description",
       .pageExamples = "quarrix_ctl share iscsi list",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFuncWithoutApi(listIscsi)},
      {.use = "refresh",
       .shortHelp = "Refresh the iSCSI bus to pickup any device changes",
       .pageExamples = "sudo quarrix_ctl share iscsi refresh",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(refreshIscsi)},
      {.use = "locate <dataset>...",
       .shortHelp = "Locate the iscsi targets that map to the given datasets",
       .pageExamples = "quarrix_ctl share iscsi locate tank/vm-disk\n"
                       "# Attach the share, creating it where there is none\n"
                       "sudo quarrix_ctl share iscsi locate tank/vm-disk --create",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(locateIscsi),
       .options = shareOptions({
           BoolOption("activate", 0, false, "Activate any shares that could not be located"),
           BoolOption("create", 0, false,
                      "Create any shares that could not be activated or located, then activate them"),
           BoolOption("deactivate", 0, false, "Deactivate any shares that could be located"),
           BoolOption("delete", 0, false, "Deactivate and delete any shares that could be located"),
           BoolOption("readonly", 0, false,
                      "If a share is to be created, ensure that its extent is read-only. Ignored for snapshots."),
           waitOption(),
       }),
       .complete = CompleteSnapshots()},
      {.use = "deactivate <dataset>...",
       .shortHelp = "Deactivate the iscsi targets that map to the given datasets",
       .pageExamples = "sudo quarrix_ctl share iscsi deactivate tank/vm-disk --wait",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deactivateIscsi),
       .options = shareOptions({waitOption()}),
       .complete = sharedDatasets()},
      {.use = "delete <dataset>...",
       .shortHelp = "Delete the iscsi targets that map to the given datasets, after deactivating them first",
       .pageExamples = "quarrix_ctl share iscsi delete -n tank/vm-disk\n"
                       "sudo quarrix_ctl share iscsi delete tank/vm-disk",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deleteIscsi),
       .options = shareOptions({DryRunOption('n', "iSCSI targets")}),
       .complete = sharedDatasets()},
  };
  // Receives the vector by reference and appends the generated rows after the nine above.
  AddIscsiCrudCommands(rows);
  return rows;
}

}  // namespace

cli::CommandSpec IscsiGroup() {
  // The row builder iscsiRows is passed itself, not its result; BodyKind::HelpIfBare makes the
  // group print help when it is run without a subcommand.
  return GroupRow({.use = "iscsi",
                   .shortHelp = "Manage iSCSI connections",
                   .pageExamples = "quarrix_ctl share iscsi create tank/vm-disk\n"
                                   "sudo quarrix_ctl share iscsi activate tank/vm-disk",
                   .body = cli::BodyKind::HelpIfBare},
                  iscsiRows);
}

}  // namespace qx::commands
