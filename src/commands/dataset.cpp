// The dataset group: create, update, delete, list, promote and rename of
// ZFS file systems and volumes.

#include <cstdio>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/api_call.h"
#include "api/bulk.h"
#include "api/query.h"
#include "cli/command.h"
#include "cli/debug.h"
#include "cli/globals.h"
#include "cli/wrappers.h"
#include "commands/dataset.h"
#include "commands/dataset_properties.h"
#include "commands/groups.h"
#include "commands/nfs_lookup.h"
#include "output/table_format.h"
#include "util/json.h"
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

constexpr std::int64_t kDeleteTimeoutSeconds = 20;

const EnumRegistry& listRegistry() {
  static const EnumRegistry registry = [] {
    EnumRegistry r;
    AddFlagsEnum(r, "format", {"csv", "json", "table", "compact"});
    return r;
  }();
  return registry;
}

bool isOn(const FlagMap& flags, std::string_view name) {
  auto it = flags.find(name);
  return it != flags.end() && it->second == "true";
}

std::vector<json::value> asValues(const std::vector<std::string>& texts) {
  std::vector<json::value> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.emplace_back(json::string(t));
  return values;
}

// Prints the raw answer of a call in debug mode: an empty line for a bulk
// job that was started and not awaited.
void debugRaw(const std::optional<std::string>& raw) {
  if (cli::Globals().debug) std::printf("%s\n", raw ? raw->c_str() : "");
}

// One call per value, or one bulk job for several, not awaited here; prints
// the answer in debug mode.
Result<void> sendBulk(Session& session, std::string_view method, std::int64_t timeout,
                      const json::array& templateParams, const BulkValueMap& values) {
  BulkReply reply = MaybeBulkApiCall(session, method, timeout, templateParams, values, false);
  if (reply.error) return Fail(*reply.error);
  debugRaw(reply.raw);
  return {};
}

// The entries of one query for the given dataset names.
Result<typeQueryResponse> queryDatasets(Session& session, const std::vector<std::string>& names, bool recurse) {
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldRecurse = recurse;
  return QueryApi(session, "pool.dataset", names, std::vector<std::string>(names.size(), "name"), {}, params);
}

}  // namespace

Result<void> createOrUpdateDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  const std::string kind = cmd.Name();  // "create" or "update", also through an alias
  const EnumRegistry& registry = DatasetRegistry();
  auto flags = GetCommandFlags(cmd, false, &registry);
  if (!flags) return Fail(flags.error());

  std::vector<std::string> datasets;
  for (const auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    if (object.kind != "dataset") {
      return Fail(fmt::format("dataset {} only operates on datasets ({} is a {})", kind, object.value, object.kind));
    }
    datasets.push_back(object.value);
  }

  const bool createMissing = isOn(flags->allFlags, "create");
  RemoveFlag(*flags, "create");
  RemoveFlag(*flags, "allow_shrinking");

  auto properties = BuildDatasetProperties(*flags, registry);
  if (!properties) return Fail(properties.error());
  cmd.SilenceUsage();

  std::vector<std::string> toUpdate;
  std::vector<std::string> toCreate;
  if (kind == "create") {
    toCreate = datasets;
  } else if (datasets.size() == 1 && !createMissing) {
    toUpdate = datasets;
  } else {
    auto found = queryDatasets(session, datasets, false);
    if (!found) return Fail(found.error());
    for (const auto& name : datasets) {
      if (found->resultsMap.contains(name)) {
        toUpdate.push_back(name);
      } else if (createMissing) {
        toCreate.push_back(name);
      } else {
        return Fail("Could not find dataset \"" + name + "\".\n" +
                    "Try passing -c or --create to create a dataset if it doesn't exist.");
      }
    }
  }

  if (!toUpdate.empty()) {
    auto sent = sendBulk(session, "pool.dataset.update", kDefaultCallTimeoutSeconds, json::array{*properties},
                         {{"", asValues(toUpdate)}});
    if (!sent) return sent;
  }
  if (!toCreate.empty()) {
    (*properties)["type"] = properties->contains("volsize") ? "VOLUME" : "FILESYSTEM";
    return sendBulk(session, "pool.dataset.create", kDefaultCallTimeoutSeconds, json::array{*properties},
                    {{"name", asValues(toCreate)}});
  }
  return {};
}

Result<void> deleteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto flags = GetCommandFlags(cmd, false, nullptr);
  if (!flags) return Fail(flags.error());

  // The switch steers this command only: it never travels with the delete,
  // also when given as --no-smart-timeout=false.
  const bool smartTimeout = !isOn(flags->allFlags, "no_smart_timeout");
  RemoveFlag(*flags, "no_smart_timeout");
  std::int64_t timeout = kDeleteTimeoutSeconds;
  if (smartTimeout && isOn(flags->allFlags, "recursive")) {
    // Deleting a large tree takes a while: allow ten seconds per dataset.
    auto tree = queryDatasets(session, args, true);
    if (!tree) return Fail(tree.error());
    timeout = 10 * static_cast<std::int64_t>(tree->resultsMap.size()) + 10;
  }
  json::array templateParams = BuildNameStrAndPropertiesJson(*flags, args.front());
  return sendBulk(session, "pool.dataset.delete", timeout, templateParams, {{"", asValues(args)}});
}

// Classifies list arguments: dataset names match "name", pool names "pool".
Result<std::vector<std::string>> getDatasetListTypes(std::vector<std::string>& args) {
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
  auto flags = GetCommandFlags(cmd, false, &listRegistry());
  if (!flags) return Fail(flags.error());
  auto format = GetTableFormat(flags->allFlags);
  if (!format) return Fail(format.error());
  const std::vector<std::string> columns = EnumerateOutputProperties(flags->allFlags);

  std::vector<std::string> entries = args;
  auto types = getDatasetListTypes(entries);
  if (!types) return Fail(types.error());

  typeQueryParams params;
  params.valueOrder = isOn(flags->allFlags, "parsable") ? kValueOrderParsedFirst : kValueOrderHumanFirst;
  params.shouldGetAllProps = isOn(flags->allFlags, "all");
  params.shouldGetUserProps =
      isOn(flags->allFlags, "user_properties") ||
      std::any_of(columns.begin(), columns.end(), [](const std::string& c) { return c.find(':') != std::string::npos; });
  params.shouldRecurse = isOn(flags->allFlags, "recursive") || args.empty();

  auto response = QueryApi(session, "pool.dataset", entries, *types, columns, params);
  if (!response) return Fail(response.error());
  FlatRows rows = GetListFromQueryResponse(std::move(*response));
  LowerCaseValuesFromEnums(rows, &DatasetRegistry());

  std::vector<std::string> shown;
  if (params.shouldGetAllProps) {
    shown = GetUsedPropertyColumns(rows, {"name"});
  } else {
    shown = columns.empty() ? std::vector<std::string>{"name"} : columns;
  }
  auto text = BuildTableData(*format, "datasets", shown, rows);
  PrintTable(session, text ? *text : std::string());
  if (!text) return Fail(text.error());
  return {};
}

Result<void> promoteDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  return sendBulk(session, "pool.dataset.promote", kDefaultCallTimeoutSeconds,
                  json::array{json::string(args.front())}, {{"", asValues(args)}});
}

Result<void> renameDataset(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto flags = GetCommandFlags(cmd, false, nullptr);
  if (!flags) return Fail(flags.error());
  const std::string& oldName = args[0];
  const std::string& newName = args[1];

  json::array params{json::string(oldName), json::object{{"new_name", newName}}};
  DebugJson(params);
  ApiReply renamed = ApiCall(session, "zfs.dataset.rename", kDefaultCallTimeoutSeconds, params);
  if (renamed.error) return Fail(*renamed.error);
  debugRaw(renamed.raw);

  if (!isOn(flags->allFlags, "update_shares") || oldName.find('@') != std::string::npos) return {};
  auto share = LookupNfsIdByPath(session, "/mnt/" + oldName, nullptr);
  if (!share) return Fail(share.error());
  if (!share->found) {
    std::printf("INFO: this dataset did not appear to have a share\n");
    return {};
  }
  auto id = ParseDecimalInteger(share->id);
  if (!id) {
    return Fail(fmt::format("Error updating share for dataset \"{}\", nfs id \"{}\": strconv.Atoi: parsing {}: invalid syntax",
                            newName, share->id, Quote(share->id)));
  }
  json::array update{*id, json::object{{"path", "/mnt/" + newName}}};
  DebugJson(update);
  ApiReply updated = ApiCall(session, "sharing.nfs.update", kDefaultCallTimeoutSeconds, update);
  if (updated.error) return Fail(*updated.error);
  debugRaw(updated.raw);
  return {};
}

namespace {

void addDeleteOptions(cli::Command& del) {
  del.AddBool("recursive", 'r', false,
              "Also delete/destroy all children datasets. When the root dataset is specified,\n"
              "it will destroy all the children of the root dataset present leaving root dataset intact");
  del.AddBool("force", 'f', false, "Force delete busy datasets");
  del.AddBool("no-smart-timeout", 0, false,
              "Disable performing a recursive list on the dataset to determine a suitable deletion timeout");
}

void addListOptions(cli::Command& list) {
  EnumRegistry suffix;
  list.AddBool("recursive", 'r', false, "Retrieves properties for children");
  list.AddBool("user-properties", 'u', false, "Include user-properties");
  list.AddBool("json", 'j', false, "Equivalent to --format=json");
  list.AddBool("no-headers", 'c', false, "Equivalent to --format=compact. More easily parsed by scripts");
  list.AddString("format", 0, "table",
                 "Output table format " + AddFlagsEnum(suffix, "format", {"csv", "json", "table", "compact"}));
  list.AddString("output", 'o', "", "Output property list");
  list.AddBool("parsable", 'p', false, "Show raw values instead of the already parsed values");
  list.AddBool("all", 'a', false, "Output all properties");
  list.AddString("source", 's', "default",
                 "A comma-separated list of sources to display.\n"
                 "Those properties coming from a source other than those in this list are ignored.\n"
                 "Each source must be one of the following: local, default, inherited, temporary, received, or "
                 "none.\nThe default value is all sources.");
}

}  // namespace

namespace {

void addDatasetSubcommands(cli::Command& dataset) {
  auto& create = dataset.Add({.use = "create <dataset>...",
                              .shortHelp = "Creates a dataset/zvol.",
                              .args = ArgRule::AtLeast(1),
                              .run = cli::WrapCommandFunc(createOrUpdateDataset)});
  AddDatasetPropertyOptions(create);
  auto& update = dataset.Add({.use = "update <dataset>...",
                              .aliases = {"set"},
                              .shortHelp = "Updates an existing dataset/zvol.",
                              .args = ArgRule::AtLeast(1),
                              .run = cli::WrapCommandFunc(createOrUpdateDataset)});
  AddDatasetPropertyOptions(update);
  update.AddBool("create", 'c', false, "If a dataset doesn't exist, create it. Off by default.");
  auto& del = dataset.Add({.use = "delete <dataset>...",
                           .aliases = {"rm"},
                           .shortHelp = "Deletes a dataset/zvol.",
                           .args = ArgRule::AtLeast(1),
                           .run = cli::WrapCommandFunc(deleteDataset)});
  addDeleteOptions(del);
  auto& list = dataset.Add(
      {.use = "list [dataset]...",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of all datasets/zvols, given a source and an optional set of properties.",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listDataset)});
  addListOptions(list);
  dataset.Add({.use = "promote <dataset>...",
               .shortHelp = "Promote a clone dataset to no longer depend on the origin snapshot.",
               .args = ArgRule::AtLeast(1),
               .run = cli::WrapCommandFunc(promoteDataset)});
  auto& rename = dataset.Add({.use = "rename <old dataset>[@<old snapshot>] <new dataset|new snapshot>",
                              .aliases = {"mv"},
                              .shortHelp = "Rename a ZFS dataset",
                              .longHelp = kRenameLongHelp,
                              .args = ArgRule::Exactly(2),
                              .run = cli::WrapCommandFunc(renameDataset)});
  rename.AddBool("update-shares", 's', false, "Will update any shares as part of rename");
}

}  // namespace

void AddDatasetCommands(cli::Command& root) {
  root.Add({.use = "dataset",
            .shortHelp = "Edit or list datasets/zvols and their shares on a remote or local machine",
            .body = BodyKind::HelpIfBare,
            .populate = addDatasetSubcommands});
}

}  // namespace qx::commands
