// The snapshot group: create, delete, rollback, clone, rename and list of ZFS
// snapshots.

#include "commands/snapshot.h"

#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "api/query.h"
#include "cli/command.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
namespace json = boost::json;

// Shared by splitSpecifier and checkDatasetsNamed: the same text answers a missing "@" and an
// empty dataset part, and in splitSpecifier also an empty snapshot part.
constexpr const char* kNoDatasetInSpecifier =
    "No dataset name was found in snapshot specifier.\nExpected <datasetname>@<snapshotname>.";

// A snapshot specifier split at its first "@".
struct SnapshotSpecifier {
  // Everything before the first "@", never empty once splitSpecifier has returned it.
  std::string dataset;
  // Everything after the first "@", so "tank@a@b" gives dataset "tank" and name "a@b".
  std::string name;
};

// Splits a specifier that names a dataset and a snapshot, both non-empty.
Result<SnapshotSpecifier> splitSpecifier(const std::string& text) {
  const auto at = text.find('@');
  // Three shapes fail here with one message: "tank" (no "@"), "@snap" (at is 0) and "tank@" (at +
  // 1 equals the size).
  if (at == std::string::npos || at == 0 || at + 1 == text.size()) return Fail(kNoDatasetInSpecifier);
  // Checked only after the "@" tests, so "/tank" without an "@" reports the missing dataset
  // instead.
  if (text.front() == '/') return Fail("Dataset names must not start with '/'.");
  return SnapshotSpecifier{text.substr(0, at), text.substr(at + 1)};
}

// Checks that every specifier names a dataset before its "@" (the snapshot
// name may be empty: the server says what it makes of that).
Result<void> checkDatasetsNamed(const std::vector<std::string>& specifiers) {
  // Stops at the first bad specifier; "tank@" passes here although splitSpecifier refuses it.
  for (const auto& specifier : specifiers) {
    const auto at = specifier.find('@');
    if (at == std::string::npos || at == 0) return Fail(kNoDatasetInSpecifier);
  }
  return {};
}

// The option snapshot; a command whose options cannot be read sends none.
cli::typeFlagMaps readFlags(const cli::Command& cmd) {
  // On a failed read the map is empty, so delete and rollback then send the snapshot name with no
  // options rather than failing.
  auto flags = cli::GetCommandFlags(cmd, false, nullptr);
  return flags ? std::move(*flags) : cli::typeFlagMaps{};
}

// The object of zfs.snapshot.create for the first dataset and snapshot name.
Result<json::object> createTemplate(const cli::Command& cmd, const json::value& dataset, const json::value& name) {
  // Built from the first specifier only; the other datasets and names reach the server through the
  // value lists that createSnapshot hands to SendMaybeBulk under "dataset" and "name".
  json::object data{{"dataset", dataset}, {"name", name}};
  // Sent on every call, false when -r is absent.
  data["recursive"] = cmd.GetBool("recursive");
  // The switches travel only when given.
  for (const char* option : {"suspend-vms", "vmware-sync"}) {
    // Changed lets an explicit --suspend-vms=false travel too, as "suspend_vms": false; ReplaceAll
    // turns the dashes into the underscores of the server's field names.
    if (cmd.Changed(option)) data[ReplaceAll(option, "-", "_")] = cmd.GetBool(option);
  }
  // An empty --exclude sends no key at all; "tank/a,tank/b" becomes the array ["tank/a",
  // "tank/b"].
  if (const std::string exclude = cmd.GetString("exclude"); !exclude.empty()) {
    json::array excluded;
    for (const auto& item : Split(exclude, ",")) excluded.emplace_back(json::string(item));
    data["exclude"] = std::move(excluded);
  }
  json::object properties;
  // -o "compression=lz4,atime=off" fills the properties object; a parse error fails the command
  // before any call, and without -o an empty object is still sent.
  TRY(cli::WriteKvArrayToMap(properties, cli::ConvertParamsStringToKvArray(cmd.GetString("option")), nullptr));
  data["properties"] = std::move(properties);
  return data;
}

// True only for datasets strictly below parent: "tank/a" is below "tank", while "tank" itself
// fails the size test and "tankx/a" fails because the character after the prefix is not "/".
bool below(std::string_view dataset, std::string_view parent) {
  return dataset.size() > parent.size() + 1 && dataset.starts_with(parent) && dataset[parent.size()] == '/';
}

// Linear search on the full "name" member; returns the first match, or nullptr when no row has
// that name.
const FlatObject* snapshotNamed(const FlatRows& rows, std::string_view name) {
  for (const auto& row : rows) {
    if (MemberText(row, "name") == name) return &row;
  }
  return nullptr;
}

// What a delete or a rollback would destroy: the snapshots named (with
// recursive those of that name below their datasets), or the snapshots newer
// than the one rolled back to (with recursive-rollback also in the datasets
// below).
Result<void> dryRun(Session& session, const std::vector<std::string>& args, bool rollback, bool recursive) {
  // Parallel to args: "tank/a@s" gives "tank/a"; checkDatasetsNamed has already ensured that every
  // argument holds an "@".
  std::vector<std::string> datasets;
  for (const auto& arg : args) datasets.push_back(arg.substr(0, arg.find('@')));
  // One query covers every argument; with recursive the rows also hold the snapshots of descendant
  // datasets, which both the recursive delete and the recursive rollback need.
  auto found = TRY(SnapshotsOfDatasets(session, datasets, recursive));
  const FlatRows& snapshots = found;
  DryRunReport report("destroy");
  // The snapshots of the dataset created after the one named.
  auto newerThan = [&](const FlatObject& snapshot) {
    const std::string dataset = MemberText(snapshot, "dataset");
    // createtxg is compared as a number: with the named snapshot at 100, rows at 120 and 150 in
    // the same dataset are reported, one at 90 is not, nor is the snapshot itself; rows whose
    // createtxg does not parse are skipped.
    const auto txg = ParseDecimalInteger(MemberText(snapshot, "createtxg"));
    for (const auto& row : snapshots) {
      const auto other = ParseDecimalInteger(MemberText(row, "createtxg"));
      if (MemberText(row, "dataset") == dataset && txg && other && *other > *txg) report.Would(MemberText(row, "name"));
    }
  };
  // Each argument is judged on its own: one that names no existing snapshot is reported as missing
  // and the rest are still examined.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const FlatObject* named = snapshotNamed(snapshots, args[i]);
    if (named == nullptr) {
      report.Missing("Could not find snapshot \"" + args[i] + "\"");
      continue;
    }
    // The part after "@", e.g. "nightly" from "tank@nightly", matched against the snapshot_name of
    // descendant rows.
    const std::string shortName = args[i].substr(args[i].find('@') + 1);
    std::vector<const FlatObject*> acted{named};
    // With recursive, tank@nightly also takes in tank/a@nightly and tank/a/b@nightly, but not
    // tank/a@weekly nor the snapshots of tankx.
    if (recursive) {
      for (const auto& row : snapshots) {
        if (below(MemberText(row, "dataset"), datasets[i]) && MemberText(row, "snapshot_name") == shortName) {
          acted.push_back(&row);
        }
      }
    }
    // A rollback destroys what is newer than each snapshot in acted, not that snapshot itself; a
    // delete destroys the snapshots themselves.
    for (const FlatObject* snapshot : acted) {
      if (rollback) {
        newerThan(*snapshot);
      } else {
        report.Would(MemberText(*snapshot, "name"));
      }
    }
  }
  return report.Finish();
}

}  // namespace

// Every dataset is matched against the "dataset" field, hence one "dataset" type per entry;
// recursive is passed as the query's shouldRecurse.
Result<FlatRows> SnapshotsOfDatasets(Session& session, const std::vector<std::string>& datasets, bool recursive) {
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldRecurse = recursive;
  auto found = TRY(
      QueryApi(session, "zfs.snapshot", datasets, std::vector<std::string>(datasets.size(), "dataset"), {}, params));
  return GetListFromQueryResponse(std::move(found));
}

// All specifiers are split before anything is sent, so one malformed specifier means no call at
// all.
Result<void> createSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  std::vector<json::value> datasets;
  std::vector<json::value> names;
  for (const auto& arg : args) {
    auto specifier = TRY(splitSpecifier(arg));
    datasets.emplace_back(json::string(specifier.dataset));
    names.emplace_back(json::string(specifier.name));
  }
  // args is non-empty (ArgRule::AtLeast(1)), so front() is valid; the option values in this object
  // apply to every snapshot of the job.
  auto data = TRY(createTemplate(cmd, datasets.front(), names.front()));
  cmd.SilenceUsage();

  if (cmd.GetBool("delete")) {
    // The delete reaches exactly as deep as the creation that follows, so that
    // snapshots of that name below a dataset are only removed when they are
    // made again. Whether a snapshot of that name existed does not matter: the
    // outcome of the delete is ignored, and its bulk job, already awaited
    // here, must not fail the command when the session closes.
    json::array deleteParams{json::string(args.front()), json::object{{"recursive", data.at("recursive")}}};
    // The first specifier and the create object's recursive value form the template; all
    // specifiers travel under the "" key, as in the other bulk calls of this file.
    BulkReply deleted = MaybeBulkApiCall(session, "zfs.snapshot.delete", kDefaultCallTimeoutSeconds, deleteParams,
                                         {{"", JsonStrings(args)}}, true);
    if (deleted.job >= 0) session.SkipWaitingJobOnClose(deleted.job);
  }
  // datasets and names are moved only here, after createTemplate has copied their first elements
  // into its object.
  return SendMaybeBulk(session, "zfs.snapshot.create", kDefaultCallTimeoutSeconds, json::array{std::move(data)},
                       {{"dataset", std::move(datasets)}, {"name", std::move(names)}});
}

Result<void> deleteOrRollbackSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  const std::string operation = cmd.Name();  // "delete" or "rollback", also through an alias
  // Runs before the dry run and before any call, so a specifier without a dataset never reaches
  // the server.
  TRY(checkDatasetsNamed(args));
  cli::typeFlagMaps flags = readFlags(cmd);
  cmd.SilenceUsage();
  // --dry-run steers this command only and never travels.
  if (cmd.GetBool("dry-run")) {
    const bool rollback = operation == "rollback";
    // For rollback the reach comes from --recursive-rollback, since -r there selects what a
    // rollback destroys rather than which datasets it spans; for delete it is -r.
    return dryRun(session, args, rollback, cmd.GetBool(rollback ? "recursive-rollback" : "recursive"));
  }
  // Options are keyed in snake case here, so --dry-run is removed as "dry_run"; the remaining
  // options go into the template built from the first specifier.
  cli::RemoveFlag(flags, "dry_run");
  json::array templateParams = cli::BuildNameStrAndPropertiesJson(flags, args.front());
  // The method follows the command's name, "zfs.snapshot.delete" or "zfs.snapshot.rollback"; every
  // specifier is listed under the "" key.
  return SendMaybeBulk(session, "zfs.snapshot." + operation, kDefaultCallTimeoutSeconds, templateParams,
                       {{"", JsonStrings(args)}});
}

Result<void> holdOrReleaseSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  // Only the dataset part is checked; the method becomes "pool.snapshot.hold" or
  // "pool.snapshot.release", and recursive is always sent, false without -r.
  TRY(checkDatasetsNamed(args));
  cmd.SilenceUsage();
  json::array templateParams{json::string(args.front()), json::object{{"recursive", cmd.GetBool("recursive")}}};
  return SendMaybeBulk(session, "pool.snapshot." + cmd.Name(), kDefaultCallTimeoutSeconds, templateParams,
                       {{"", JsonStrings(args)}});
}

// Neither argument is checked locally (ArgRule::Exactly(2) only fixes their count): the server
// judges the snapshot and the destination, and its answer is discarded once the call succeeds.
Result<void> cloneSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  json::array params{json::object{{"snapshot", args[0]}, {"dataset_dst", args[1]}}};
  auto cloned = TRY(CallWithDebug(session, "zfs.snapshot.clone", kDefaultCallTimeoutSeconds, params));
  return {};
}

Result<void> renameSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  const IdentifiedObject source = IdentifyObject(args[0]);
  const IdentifiedObject target = IdentifyObject(args[1]);
  // Only an argument identified as a snapshot may be renamed.
  if (source.kind != "snapshot") return Fail("\"" + source.value + "\" is not a snapshot");

  // The dataset with its "@": "tank/a@old" gives "tank/a@".
  const std::string prefix = source.value.substr(0, source.value.find('@') + 1);
  std::string destination;
  // A full destination must keep the source's dataset: "tank/a@new" passes and "tank/b@new" fails;
  // a target of any other kind has its value appended to the prefix, so a value "new" becomes
  // "tank/a@new".
  if (target.kind == "snapshot") {
    if (!target.value.starts_with(prefix)) {
      return Fail(
          "The destination snapshot does not share the same dataset as the source.\n"
          "Try leaving out the dataset name in the destination.");
    }
    destination = target.value;
  } else {
    destination = prefix + target.value;
  }
  json::array params{json::string(source.value), json::string(destination)};
  auto renamed = TRY(CallWithDebug(session, "zfs.snapshot.rename", kDefaultCallTimeoutSeconds, params));
  return {};
}

// Rewrites args in place and returns a parallel type list; the first unsupported or unrecognised
// argument fails the whole call, leaving earlier arguments already rewritten.
Result<std::vector<std::string>> getSnapshotListTypes(std::vector<std::string>& args) {
  std::vector<std::string> types;
  for (auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    if (object.kind == "id" || object.kind == "share") {
      return Fail("querying snapshots based on mount point is not yet supported");
    } else if (object.kind == "snapshot") {
      types.push_back("name");
    } else if (object.kind == "snapshot_only") {
      types.push_back("snapshot_name");
    } else if (object.kind == "dataset" || object.kind == "pool") {
      // Dataset and pool keep their kind as the field name.
      types.push_back(object.kind);
    } else {
      return Fail("Unrecognised namespec \"" + arg + "\"");
    }
    // The argument becomes the value that IdentifyObject extracted, paired with the type just
    // pushed.
    arg = object.value;
  }
  return types;
}

// The generic list path does the querying and printing; getSnapshotListTypes classifies its
// arguments, and recursiveOption matches the -r option declared for list below.
Result<void> listSnapshot(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  return RunList(cmd, session, args,
                 {.objectType = "zfs.snapshot",
                  .typeName = "snapshots",
                  .defaultColumns = {"name"},
                  .classify = getSnapshotListTypes,
                  .recursiveOption = true});
}

namespace {

// Delete and rollback share one body, as do hold and release, each telling them apart by the
// command's name; the option names declared here are the ones those bodies read with GetBool and
// GetString, so renaming one means changing both places.
std::vector<cli::CommandSpec> snapshotRows() {
  return {
      {.use = "clone <dataset>@<snapshot>",
       .shortHelp = "clone snapshot of ZFS dataset",
       .pageExamples = "quarrix_ctl snapshot clone tank/projects@before-upgrade tank/projects-copy",
       .args = ArgRule::Exactly(2),
       .run = cli::WrapCommandFunc(cloneSnapshot),
       .complete = FirstArguments(1, CompleteSnapshots())},
      {.use = "create <dataset>@<snapshot>...",
       .shortHelp = "Take a snapshot of dataset, possibly recursive",
       .pageExamples = "quarrix_ctl snapshot create tank/projects@before-upgrade\n"
                       "# Snapshot a dataset and its children, replacing an older snapshot of that name\n"
                       "quarrix_ctl snapshot create -r -d tank@nightly",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(createSnapshot),
       .options = {cli::BoolOption("delete", 'd', false, "Delete snapshot if it exists already"),
                   cli::WithPageHelp(cli::BoolOption("recursive", 'r', false, ""),
                                     "Also snapshot every child dataset, with the same snapshot name."),
                   cli::StringOption("exclude", 0, "", "List of datasets to exclude"),
                   cli::StringOption("option", 'o', "", "Specify property=value,..."),
                   cli::WithPageHelp(cli::BoolOption("suspend-vms", 0, false, ""),
                                     "Suspend the server's virtual machines that use the dataset while the "
                                     "snapshot is taken."),
                   cli::WithPageHelp(cli::BoolOption("vmware-sync", 0, false, ""),
                                     "Have the VMware hosts known to the server snapshot their virtual machines on "
                                     "the dataset first, so that the snapshot holds them consistent.")},
       .complete = CompleteDatasets()},
      {.use = "delete <dataset>@<snapshot>...",
       .aliases = {"rm"},
       .shortHelp = "Delete a snapshot of dataset, possibly recursive",
       .pageExamples = "quarrix_ctl snapshot delete -r -n tank@nightly\n"
                       "quarrix_ctl snapshot delete -r tank@nightly",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deleteOrRollbackSnapshot),
       .options = {cli::BoolOption("recursive", 'r', false, "recursively delete children"),
                   cli::BoolOption("defer", 0, false, "defer the deletion of snapshot"),
                   DryRunOption('n', "snapshots")},
       .complete = CompleteSnapshots()},
      {.use = "hold <dataset>@<snapshot>...",
       .shortHelp = "Keep snapshots from being deleted until they are released",
       .pageHelp = "Places a hold on each snapshot: the server refuses to delete it, or to roll back past it, "
                   "until the hold is released with snapshot release. Several snapshots go in one bulk job.",
       .pageExamples = "quarrix_ctl snapshot hold tank/projects@before-upgrade\n"
                       "# Hold the snapshot of that name of every child too\n"
                       "quarrix_ctl snapshot hold -r tank@nightly",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(holdOrReleaseSnapshot),
       .options = {cli::BoolOption("recursive", 'r', false, "also hold the snapshots of that name of every child")},
       .complete = CompleteSnapshots()},
      {.use = "list [<dataset>][@<snapshot>]...",
       .aliases = {"ls"},
       .shortHelp = "List all snapshots",
       .pageExamples = "quarrix_ctl snapshot list tank/projects\n"
                       "quarrix_ctl snapshot list tank -r -o name,createtxg,used",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listSnapshot),
       .options = ListOptionBlock(
           "Output table format. Defaults to \"table\" ", 0,
           {cli::WithPageHelp(cli::BoolOption("recursive", 'r', false, ""),
                              "Also list the snapshots of the datasets' children."),
            cli::BoolOption("user-properties", 'u', false, "Include user-properties")},
           CompleteColumns("zfs.snapshot", {"name", "dataset", "snapshot_name", "createtxg", "used", "referenced"})),
       .complete = CompleteSnapshots()},
      {.use = "release <dataset>@<snapshot>...",
       .shortHelp = "Release the hold on snapshots, so that they may be deleted",
       .pageExamples = "quarrix_ctl snapshot release tank/projects@before-upgrade\n"
                       "quarrix_ctl snapshot release -r tank@nightly",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(holdOrReleaseSnapshot),
       .options = {cli::BoolOption("recursive", 'r', false, "also release the snapshots of that name of every child")},
       .complete = CompleteSnapshots()},
      {.use = "rename <old dataset>@<old snapshot> <new snapshot>",
       .aliases = {"mv"},
       .shortHelp = "Rename a ZFS snapshot",
       .pageExamples = "quarrix_ctl snapshot rename tank/projects@nightly nightly-old",
       .args = ArgRule::Exactly(2),
       .run = cli::WrapCommandFunc(renameSnapshot),
       .complete = FirstArguments(1, CompleteSnapshots())},
      {.use = "rollback <old dataset>@<old snapshot>",
       .shortHelp = "Rollback to a given snapshot",
       .pageExamples = "quarrix_ctl snapshot rollback tank/projects@before-upgrade\n"
                       "# List the newer snapshots a rollback would destroy\n"
                       "quarrix_ctl snapshot rollback -r -n tank/projects@before-upgrade\n"
                       "# Past newer snapshots, which are destroyed\n"
                       "quarrix_ctl snapshot rollback -r tank/projects@before-upgrade",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deleteOrRollbackSnapshot),
       .options = {cli::BoolOption("force", 'f', false, "force unmount of any clones"),
                   cli::BoolOption("recursive", 'r', false,
                                   "destroy any snapshots and bookmarks more recent than the one specified"),
                   cli::BoolOption("recursive-clones", 'R', false, "like recursive, but also destroy any clones"),
                   cli::BoolOption("recursive-rollback", 0, false,
                                   "perform a completem recursive rollback of each child snapshots.\n"
                                   "If any child does not have specified snapshot, this operation will fail."),
                   DryRunOption('n', "snapshots newer than the one rolled back to")},
       .complete = CompleteSnapshots()},
  };
}

}  // namespace

// snapshotRows is passed as a function, just as ShareGroup passes its lambda.
cli::CommandSpec SnapshotGroup() {
  return GroupRow({.use = "snapshot",
                   .aliases = {"snap"},
                   .shortHelp = "Edit or list snapshots on a remote or local machine",
                   .pageExamples = "quarrix_ctl snapshot create tank/projects@before-upgrade",
                   .body = cli::BodyKind::HelpIfBare},
                  snapshotRows);
}

}  // namespace qx::commands
