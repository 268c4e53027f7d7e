// The dataset group: create, update, delete, list, promote and rename of
// ZFS file systems and volumes.

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "api/query.h"
#include "cli/command.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/dataset.h"
#include "commands/dataset_properties.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/nfs.h"
#include "commands/snapshot.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
using cli::BodyKind;
namespace json = boost::json;

constexpr const char* kRenameLongHelp =
    "Renames the given dataset. The new target can be located anywhere in the ZFS hierarchy, with the "
    "exception of snapshots.\n"
    "Snapshots can only be re\u2010named within the parent file system or volume.\n"
    "When renaming a snapshot, the parent file system of the snapshot does not need to be specified as "
    "part of the second argument.\n"
    "Renamed file systems can inherit new mount points, in which case they are unmounted and remounted at "
    "the new mount point.";

// Timeout for a delete. A recursive delete with the smart timeout replaces it with ten seconds per
// dataset plus ten.
constexpr std::int64_t kDeleteTimeoutSeconds = 20;

// The entries of one query for the given dataset names, with the given
// properties.
Result<typeQueryResponse> queryDatasets(Session& session, const std::vector<std::string>& names, bool recurse,
                                        const std::vector<std::string>& properties = {}) {
  // Each name is matched against the "name" field, one field entry per name. With recurse, the
  // query is run with shouldRecurse set.
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldRecurse = recurse;
  return QueryApi(session, "pool.dataset", names, std::vector<std::string>(names.size(), "name"), properties, params);
}

// A JSON number as a long double, which holds every 64-bit integer exactly.
std::optional<long double> numberOf(const json::value* value) {
  // A null pointer, a string or any other kind gives nothing, so a volsize held as text is never
  // compared.
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return static_cast<long double>(value->get_int64());
  if (value->is_uint64()) return static_cast<long double>(value->get_uint64());
  if (value->is_double()) return static_cast<long double>(value->get_double());
  return std::nullopt;
}

// Refuses a new volsize smaller than the current size of any of the volumes
// (datasets the query found without a volsize are not volumes and pass).
Result<void> refuseShrinking(const json::object& properties, const ResultsMap& current,
                             const std::vector<std::string>& names) {
  // Without a numeric volsize among the new properties there is nothing to check.
  auto wanted = numberOf(properties.if_contains("volsize"));
  if (!wanted) return {};
  for (const auto& name : names) {
    auto found = current.find(name);
    // A name the query did not return is skipped here.
    if (found == current.end()) continue;
    auto size = numberOf(found->second.if_contains("volsize"));
    // For example, a wanted size of 1073741824 against a current size of 2147483648 fails and
    // names the volume, while an equal or larger wanted size passes.
    if (!size || *wanted >= *size) continue;
    // Only the first volume that would shrink is reported, and nothing is sent to the server.
    return Fail(fmt::format("Refusing to shrink volume {} from {} to {} bytes: pass --allow-shrinking to shrink it",
                            name, TextForm(found->second.at("volsize")), TextForm(properties.at("volsize"))));
  }
  return {};
}

// True for the root itself or for a name under it after a '/': with root tank/a, tank/a/b matches
// but tank/ab does not.
bool inTree(std::string_view name, std::string_view root) {
  return name == root || (name.starts_with(root) && name.size() > root.size() && name[root.size()] == '/');
}

// What a delete would destroy: each dataset, or with recursive its tree with
// the snapshots of every dataset in it (a pool's root dataset stays, with
// its snapshots).
Result<void> dryRunDelete(Session& session, const std::vector<std::string>& names, bool recursive) {
  // With recursive set, the rows cover every dataset under each name, not just the names
  // themselves.
  auto tree = TRY(queryDatasets(session, names, recursive));
  FlatRows datasets = GetListFromQueryResponse(std::move(tree));
  FlatRows snapshots;
  if (recursive) {
    // The snapshots are fetched only for a recursive delete, because a plain delete lists just the
    // named datasets.
    snapshots = TRY(SnapshotsOfDatasets(session, names, true));
  }
  DryRunReport report("destroy");
  for (const auto& name : names) {
    // A name counts as existing when some returned row carries exactly that name.
    const bool exists = std::any_of(datasets.begin(), datasets.end(),
                                    [&](const FlatObject& row) { return MemberText(row, "name") == name; });
    if (!exists) {
      // A missing name is recorded and the report goes on with the other names.
      report.Missing("Could not find dataset \"" + name + "\"");
      continue;
    }
    if (!recursive) {
      report.Would(name);
      continue;
    }
    // A name without '/' is a pool's root dataset. Its own row is skipped below, so only its
    // descendants and their snapshots are listed.
    const bool isPoolRoot = name.find('/') == std::string::npos;
    for (const auto& row : datasets) {
      const std::string dataset = MemberText(row, "name");
      if (!inTree(dataset, name) || (isPoolRoot && dataset == name)) continue;
      report.Would(dataset);
      for (const auto& snapshot : snapshots) {
        // Each snapshot is listed under the dataset named in its "dataset" member.
        if (MemberText(snapshot, "dataset") == dataset) report.Would(MemberText(snapshot, "name"));
      }
    }
  }
  return report.Finish();
}

}  // namespace

Result<void> createOrUpdateDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  const std::string kind = cmd.Name();  // "create" or "update", also through an alias
  const cli::EnumRegistry& registry = DatasetRegistry();
  // The dataset registry is passed so that property values can be matched against its
  // enumerations.
  auto flags = TRY(cli::GetCommandFlags(cmd, false, &registry));

  std::vector<std::string> datasets;
  for (const auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    // Every argument must identify as a dataset. A snapshot name, for example, fails and names the
    // kind it was taken for.
    if (object.kind != "dataset") {
      return Fail(fmt::format("dataset {} only operates on datasets ({} is a {})", kind, object.value, object.kind));
    }
    datasets.push_back(object.value);
  }

  // Only update offers --create.
  const bool createMissing = kind == "update" && cmd.GetBool("create");
  const bool allowShrinking = cmd.GetBool("allow-shrinking");
  // Both switches steer only this command, so they are removed from the flags to keep them out of
  // the dataset properties that are sent.
  cli::RemoveFlag(flags, "create");
  cli::RemoveFlag(flags, "allow_shrinking");

  auto properties = TRY(BuildDatasetProperties(flags, registry));
  cmd.SilenceUsage();

  // A new volume size is checked against the current ones first, unless
  // shrinking was allowed: a smaller volume loses data.
  const bool checkShrinking = kind == "update" && !allowShrinking && properties.contains("volsize");
  std::optional<typeQueryResponse> found;
  // The query is skipped for a single dataset updated without --create and without a size check,
  // which leaves the server to report a missing dataset itself.
  if (kind == "update" && (datasets.size() > 1 || createMissing || checkShrinking)) {
    found = TRY(queryDatasets(session, datasets, false,
                              checkShrinking ? std::vector<std::string>{"volsize"} : std::vector<std::string>{}));
  }

  std::vector<std::string> toUpdate;
  std::vector<std::string> toCreate;
  if (kind == "create") {
    toCreate = datasets;
  } else if (datasets.size() == 1 && !createMissing) {
    toUpdate = datasets;
  } else {
    for (const auto& name : datasets) {
      // found is always set in this branch: it is reached only with several datasets or with
      // createMissing, and both of those ran the query above.
      if (found->resultsMap.contains(name)) {
        toUpdate.push_back(name);
      } else if (createMissing) {
        toCreate.push_back(name);
      } else {
        // The command fails before any change is sent, even when other names were found.
        return Fail("Could not find dataset \"" + name + "\".\n" +
                    "Try passing -c or --create to create a dataset if it doesn't exist.");
      }
    }
  }
  if (checkShrinking) {
    // Only the datasets being updated are checked, since those about to be created have no current
    // size.
    TRY(refuseShrinking(properties, found->resultsMap, toUpdate));
  }

  if (!toUpdate.empty()) {
    // The properties object is the one template parameter, and the names to update are given under
    // the key "".
    TRY(SendMaybeBulk(session, "pool.dataset.update", kDefaultCallTimeoutSeconds, json::array{properties},
                      {{"", JsonStrings(toUpdate)}}));
  }
  if (!toCreate.empty()) {
    // type is added only after the update has been sent, so updates never carry it. A volsize
    // makes the new datasets volumes.
    properties["type"] = properties.contains("volsize") ? "VOLUME" : "FILESYSTEM";
    // Updates go first, and a failed update returns through TRY before anything is created.
    return SendMaybeBulk(session, "pool.dataset.create", kDefaultCallTimeoutSeconds, json::array{properties},
                         {{"name", JsonStrings(toCreate)}});
  }
  return {};
}

Result<void> deleteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto flags = TRY(cli::GetCommandFlags(cmd, false, nullptr));

  // The switch steers this command only: it never travels with the delete,
  // also when given as --no-smart-timeout=false.
  const bool smartTimeout = !cmd.GetBool("no-smart-timeout");
  cli::RemoveFlag(flags, "no_smart_timeout");
  // Neither does --dry-run, which sends no change at all.
  const bool recursive = cmd.GetBool("recursive");
  // A dry run returns before anything is sent, and the flags gathered above are not used for it.
  if (cmd.GetBool("dry-run")) return dryRunDelete(session, args, recursive);
  cli::RemoveFlag(flags, "dry_run");
  std::int64_t timeout = kDeleteTimeoutSeconds;
  if (smartTimeout && recursive) {
    // Deleting a large tree takes a while: allow ten seconds per dataset.
    auto tree = TRY(queryDatasets(session, args, true));
    // For example, a recursive query returning 5 datasets gives 10 * 5 + 10 = 60 seconds.
    timeout = 10 * static_cast<std::int64_t>(tree.resultsMap.size()) + 10;
  }
  // The parameters are built for the first name and serve as the template, while the full list of
  // names is given under the key "".
  json::array templateParams = cli::BuildNameStrAndPropertiesJson(flags, args.front());
  return SendMaybeBulk(session, "pool.dataset.delete", timeout, templateParams, {{"", JsonStrings(args)}});
}

// Classifies list arguments: dataset names match "name", pool names "pool".
Result<std::vector<std::string>> getDatasetListTypes(std::vector<std::string>& args) {
  // Rewrites each argument in place to its identified value and returns one type per argument, in
  // the same order. The first unsupported kind fails the whole list.
  std::vector<std::string> types;
  for (auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    if (object.kind == "dataset") {
      types.push_back("name");
    } else if (object.kind == "pool") {
      types.push_back("pool");
    } else if (object.kind == "id" || object.kind == "share") {
      return Fail("querying datasets based on mount point is not yet supported");
    } else if (object.kind == "snapshot" || object.kind == "snapshot_only") {
      return Fail("querying datasets based on shapshot is not yet supported");
    } else {
      return Fail("Unrecognised namespec \"" + arg + "\"");
    }
    arg = object.value;
  }
  return types;
}

Result<void> listDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  return RunList(cmd, session, args,
                 {.objectType = "pool.dataset",
                  .typeName = "datasets",
                  .defaultColumns = {"name"},
                  .classify = getDatasetListTypes,
                  .lowerCased = &DatasetRegistry(),
                  .userProperties = true,
                  .recursiveOption = true});
}

Result<void> promoteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  // The first name fills the template parameter, and all the names are passed under the key "".
  return SendMaybeBulk(session, "pool.dataset.promote", kDefaultCallTimeoutSeconds,
                       json::array{json::string(args.front())}, {{"", JsonStrings(args)}});
}

Result<void> renameDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  const std::string& oldName = args[0];
  const std::string& newName = args[1];

  json::array params{json::string(oldName), json::object{{"new_name", newName}}};
  // The rename happens first, and shares are considered only once it has succeeded.
  TRY(CallWithDebug(session, "zfs.dataset.rename", kDefaultCallTimeoutSeconds, params));

  // A snapshot rename, recognised by an '@' in the old name, never touches shares, and neither
  // does a rename without --update-shares.
  if (!cmd.GetBool("update-shares") || oldName.find('@') != std::string::npos) return {};
  // The share is looked up by the old mount path under /mnt, because its recorded path is only
  // changed below.
  auto share = TRY(LookupNfsIdByPath(session, "/mnt/" + oldName, nullptr));
  if (!share.found) {
    // A dataset without a share is reported as information, not as a failure.
    PrintLine("INFO: this dataset did not appear to have a share");
    return {};
  }
  // The share id comes back as text and must parse as a decimal integer before it can be sent.
  auto id = ParseDecimalInteger(share.id);
  if (!id) {
    return Fail(
        fmt::format("Error updating share for dataset \"{}\", nfs id \"{}\": strconv.Atoi: parsing {}: invalid syntax",
                    newName, share.id, Quote(share.id)));
  }
  // The NFS update takes the numeric share id and the dataset's new path under /mnt.
  json::array update{*id, json::object{{"path", "/mnt/" + newName}}};
  TRY(CallWithDebug(session, "sharing.nfs.update", kDefaultCallTimeoutSeconds, update));
  return {};
}

namespace {

std::vector<cli::CommandSpec> datasetRows() {
  return {
      {.use = "create <dataset>...",
       .shortHelp = "Creates a dataset/zvol.",
       .pageExamples = "# A file system and a volume\n"
                       "quarrix_ctl dataset create tank/projects --compression lz4 --quota 10G\n"
                       "quarrix_ctl dataset create tank/vm-disk --volsize 1G --volblocksize 16K",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(createOrUpdateDataset),
       .populate = OptionsWhenLookedAt([] { return DatasetPropertyOptions(); })},
      {.use = "update <dataset>...",
       .aliases = {"set"},
       .shortHelp = "Updates an existing dataset/zvol.",
       .pageExamples = "quarrix_ctl dataset update tank/projects --compression zstd\n"
                       "# Create the dataset if it does not exist yet\n"
                       "quarrix_ctl dataset update tank/scratch --create --quota 5G",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(createOrUpdateDataset),
       .populate = OptionsWhenLookedAt([] {
         // Only update gets --create (-c), added to the dataset property options.
         return DatasetPropertyOptions(
             {cli::BoolOption("create", 'c', false, "If a dataset doesn't exist, create it. Off by default.")});
       }),
       .complete = CompleteDatasets()},
      {.use = "delete <dataset>...",
       .aliases = {"rm"},
       .shortHelp = "Deletes a dataset/zvol.",
       .pageExamples = "quarrix_ctl dataset delete tank/old\n"
                       "# See what a recursive delete would destroy, then delete the dataset and all its children\n"
                       "quarrix_ctl dataset delete -r -n tank/projects\n"
                       "quarrix_ctl dataset delete -r tank/projects",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deleteDataset),
       .options = {cli::BoolOption("recursive", 'r', false,
                                   "Also delete/destroy all children datasets. When the root dataset is specified,\n"
                                   "it will destroy all the children of the root dataset present leaving root "
                                   "dataset intact"),
                   cli::BoolOption("force", 'f', false, "Force delete busy datasets"),
                   cli::BoolOption("no-smart-timeout", 0, false,
                                   "Disable performing a recursive list on the dataset to determine a suitable "
                                   "deletion timeout"),
                   DryRunOption('n', "datasets (with -r also their children and snapshots)")},
       .complete = CompleteDatasets()},
      {.use = "list [dataset]...",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of all datasets/zvols, given a source and an optional set of properties.",
       .pageExamples = "quarrix_ctl dataset list -r -o name,used,available,compression\n"
                       "# The largest first\n"
                       "quarrix_ctl dataset list -r -o name,used --sort-by=-used\n"
                       "quarrix_ctl dataset list tank --json",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listDataset),
       .options = ListOptionBlock(
           "Output table format ", 'a',
           {cli::BoolOption("recursive", 'r', false, "Retrieves properties for children"),
            cli::BoolOption("user-properties", 'u', false, "Include user-properties"),
            cli::StringOption("source", 's', "default",
                              "A comma-separated list of sources to display.\n"
                              "Those properties coming from a source other than those in this list are ignored.\n"
                              "Each source must be one of the following: local, default, inherited, temporary, "
                              "received, or none.\nThe default value is all sources.")},
           CompleteColumns("pool.dataset", DatasetColumnNames)),
       .complete = CompleteDatasets()},
      {.use = "promote <dataset>...",
       .shortHelp = "Promote a clone dataset to no longer depend on the origin snapshot.",
       .pageExamples = "quarrix_ctl dataset promote tank/clone",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(promoteDataset),
       .complete = CompleteDatasets()},
      {.use = "rename <old dataset>[@<old snapshot>] <new dataset|new snapshot>",
       .aliases = {"mv"},
       .shortHelp = "Rename a ZFS dataset",
       .longHelp = kRenameLongHelp,
       .pageExamples = "quarrix_ctl dataset rename tank/media tank/pictures --update-shares\n"
                       "# Rename a snapshot within its dataset\n"
                       "quarrix_ctl dataset rename tank/media@daily weekly",
       .args = ArgRule::Exactly(2),
       .run = cli::WrapCommandFunc(renameDataset),
       .options = {cli::BoolOption("update-shares", 's', false, "Will update any shares as part of rename")},
       .complete = FirstArguments(1, CompleteSnapshots())},
  };
}

}  // namespace

// Builds the dataset group row. The subcommand rows are handed over as the function datasetRows
// rather than as a ready list.
cli::CommandSpec DatasetGroup() {
  return GroupRow({.use = "dataset",
                   .shortHelp = "Edit or list datasets/zvols and their shares on a remote or local machine",
                   .pageExamples = "quarrix_ctl dataset create tank/projects --compression lz4 --quota 10G\n"
                                   "quarrix_ctl dataset list tank -r",
                   .body = BodyKind::HelpIfBare},
                  datasetRows);
}

}  // namespace qx::commands
