// The top-level list: datasets and volumes, snapshots and NFS shares in one
// table, one query per kind of object.

#include "commands/list.h"

#include <algorithm>
#include <map>

#include <boost/json.hpp>

#include "api/query.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/dataset_properties.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/nfs.h"
#include "util/debug.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

namespace json = boost::json;

const std::string kDataset = "dataset";
const std::string kSnapshot = "snapshot";
const std::string kNfs = "nfs";
const std::string kPool = "pool";

// The object type each --types word stands for, and the dataset kind it narrows to.
struct TypeWord {
  std::string_view word;
  std::string_view type;
  bool filesystem = false;
  bool volume = false;
};

constexpr TypeWord kTypeWords[] = {
    {"fs", "dataset", true, false},
    {"filesystem", "dataset", true, false},
    {"vol", "dataset", false, true},
    {"volume", "dataset", false, true},
    {"snap", "snapshot"},
    {"dataset", "dataset"},
    {"snapshot", "snapshot"},
    {"nfs", "nfs"},
};

// The query method prefix of each object type, in query order.
const std::map<std::string, std::string, std::less<>> kQueryObjects = {
    {"dataset", "pool.dataset"}, {"nfs", "sharing.nfs"}, {"snapshot", "zfs.snapshot"}};

// The group each argument kind belongs to.
const std::map<std::string, std::string, std::less<>> kKindGroups = {
    {"id", kNfs},          {"share", kNfs}, {"snapshot", kSnapshot}, {"snapshot_only", kSnapshot},
    {"dataset", kDataset}, {"pool", kPool}};

// The filter key of each argument kind, per group; kinds not listed keep their name.
const std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> kFilterKeys = {
    {"dataset", {{"dataset", "name"}}},
    {"snapshot", {{"snapshot", "name"}, {"snapshot_only", "snapshot_name"}}},
    {"nfs", {{"share", "path"}}}};

// The values an object type's query looks for, with the kind of each.
struct Group {
  std::vector<std::string> values;
  std::vector<std::string> keys;
};

using Groups = std::map<std::string, Group, std::less<>>;

// The wanted object types and whether file systems or volumes were named.
struct WantedTypes {
  std::vector<std::string> types;
  bool filesystemSeen = false;
  bool volumeSeen = false;

  bool Has(std::string_view type) const { return std::find(types.begin(), types.end(), type) != types.end(); }
};

Result<WantedTypes> readTypes(const std::string& text) {
  WantedTypes wanted;
  for (const std::string& item : Split(text, ",")) {
    const TypeWord* found = nullptr;
    for (const TypeWord& word : kTypeWords) {
      if (word.word == item) found = &word;
    }
    if (found == nullptr) return Fail("Unrecognised object type \"" + item + "\"");
    if (!wanted.Has(found->type)) wanted.types.emplace_back(found->type);
    wanted.filesystemSeen = wanted.filesystemSeen || found->filesystem;
    wanted.volumeSeen = wanted.volumeSeen || found->volume;
  }
  return wanted;
}

// Appends every value and key of one group to another.
void appendGroup(Group& to, const Group& from) {
  to.values.insert(to.values.end(), from.values.begin(), from.values.end());
  to.keys.insert(to.keys.end(), from.keys.begin(), from.keys.end());
}

// Decides which groups are queried: the wanted types, or with deduce the
// types the arguments can name; pool names widen to datasets and snapshots,
// dataset names also to their snapshots.
void settleGroups(Groups& groups, const WantedTypes& wanted, bool deduce, bool noArgs) {
  if (wanted.Has(kSnapshot) || deduce) {
    if (noArgs) groups.try_emplace(kSnapshot);
    for (const std::string* source : {&kDataset, &kPool}) {
      if (auto from = groups.find(*source); from != groups.end()) {
        appendGroup(groups[kSnapshot], from->second);
      }
    }
  } else {
    groups.erase(kSnapshot);
  }
  if (wanted.Has(kDataset) || deduce) {
    if (noArgs) groups.try_emplace(kDataset);
    if (auto pools = groups.find(kPool); pools != groups.end()) {
      appendGroup(groups[kDataset], pools->second);
    }
  } else {
    groups.erase(kDataset);
  }
  if (!wanted.Has(kNfs) && !deduce) {
    groups.erase(kNfs);
  } else if (noArgs) {
    groups.try_emplace(kNfs);
  }
  groups.erase(kPool);
  for (auto& [type, group] : groups) {
    auto renames = kFilterKeys.find(type);
    if (renames == kFilterKeys.end()) continue;
    for (auto& key : group.keys) {
      if (auto renamed = renames->second.find(key); renamed != renames->second.end()) key = renamed->second;
    }
  }
}

json::array stringArray(const std::vector<std::string>& texts) {
  std::vector<json::value> strings = JsonStrings(texts);
  return json::array(strings.begin(), strings.end());
}

// Prints the wanted types and the groups' values and keys in debug mode.
void debugGroups(const WantedTypes& wanted, const Groups& groups) {
  json::object types;
  for (const auto& type : wanted.types) types[type] = true;
  types["filesystem-seen"] = wanted.filesystemSeen;
  types["volume-seen"] = wanted.volumeSeen;
  json::object values;
  json::object keys;
  for (const auto& [type, group] : groups) {
    values[type] = stringArray(group.values);
    keys[type] = stringArray(group.keys);
  }
  DebugString(types);
  DebugString(values);
  DebugString(keys);
}

// Whether a row of the given type stays: shares are marked as such, and
// datasets narrow to file systems or volumes when only one of them was named.
bool keepRow(std::string_view type, FlatObject& row, const WantedTypes& wanted) {
  if (type == kNfs) {
    row["type"] = "nfs";
    return true;
  }
  if (type != kDataset || wanted.filesystemSeen == wanted.volumeSeen) return true;
  const json::value* rowType = row.if_contains("type");
  if (rowType == nullptr || !rowType->is_string()) return true;
  return ToLower(rowType->get_string()) == (wanted.filesystemSeen ? "filesystem" : "volume");
}

// Moves the rows that stay into the merged response, in the order the
// server gave them, so that rows the display order cannot tell apart keep it.
void mergeRows(typeQueryResponse& merged, typeQueryResponse& response, std::string_view type,
               const WantedTypes& wanted) {
  auto take = [&](const std::string& id) {
    auto row = response.resultsMap.find(id);
    if (row == response.resultsMap.end() || !keepRow(type, row->second, wanted)) return;
    auto [slot, isNew] = merged.resultsMap.insert_or_assign(id, std::move(row->second));
    if (isNew) AddResponseKey(merged, id);
  };
  for (std::int64_t id : response.intKeys) take(std::to_string(id));
  for (const auto& id : response.strKeys) take(id);
}

}  // namespace

Result<void> doList(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  auto settings = TRY(ReadListSettings(cmd, ListRegistry()));
  auto wanted = TRY(readTypes(cmd.GetString("types")));
  const bool deduce = !args.empty() && !cmd.Changed("types");

  Groups groups;
  for (const auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    auto group = kKindGroups.find(object.kind);
    if (group == kKindGroups.end()) return Fail("Unrecognised namespec \"" + arg + "\"");
    Group& lists = groups[group->second];
    lists.values.push_back(object.value);
    lists.keys.push_back(object.kind);
  }
  settleGroups(groups, wanted, deduce, args.empty());
  debugGroups(wanted, groups);
  if (groups.empty()) return Fail("No types could be queried. Try passing a different value to the --types option.");
  cmd.SilenceUsage();

  std::vector<std::string> queryColumns = settings.QueryColumns();
  if (!queryColumns.empty() && std::find(queryColumns.begin(), queryColumns.end(), "type") == queryColumns.end()) {
    queryColumns.push_back("type");
  }
  typeQueryParams params;
  params.valueOrder = settings.parsable ? kValueOrderParsedFirst : kValueOrderHumanFirst;
  params.shouldGetAllProps = settings.all;
  params.shouldRecurse = args.empty() || cmd.GetBool("recursive");
  settings.AskSortValues(params);

  typeQueryResponse merged;
  for (const auto& [type, group] : groups) {
    auto response = TRY(QueryApi(session, kQueryObjects.at(type), group.values, group.keys, queryColumns, params));
    mergeRows(merged, response, type, wanted);
  }
  FlatRows rows = GetListFromQueryResponse(std::move(merged));

  std::vector<std::string> defaultColumns{"id"};
  if (groups.contains(kNfs)) defaultColumns.push_back("path");
  cli::LowerCaseValuesFromEnums(rows, &DatasetRegistry());
  cli::LowerCaseValuesFromEnums(rows, &NfsSecurityRegistry());
  return PrintListRows(settings, "all", defaultColumns, std::move(rows));
}

namespace {

cli::Option typesOption() {
  cli::Option option = cli::StringOption("types", 't', "fs,vol",
                                         "Array of types of data to retrieve. By default, types are deduced from "
                                         "arguments, else fs,vol. (fs,vol,snap,nfs)");
  option.completeValue = CompleteCommaList({"fs", "vol", "snap", "nfs"});
  return option;
}

}  // namespace

cli::CommandSpec ListCommand() {
  return {.use = "list",
          .aliases = {"ls"},
          .shortHelp = "Prints a table of datasets/snapshots/shares, given a source and an optional set of properties.",
          .pageExamples =
              "quarrix_ctl list tank -r -t filesystem,snapshot\n"
              "quarrix_ctl list tank/projects /mnt/tank/projects -o id,type,path",
          .args = cli::ArgRule::Any(),
          .run = cli::WrapCommandFunc(doList),
          // Every command builds the root's rows: these options only when
          // this command is looked at.
          .populate = OptionsWhenLookedAt([] {
            return ListOptionBlock(
                "Output table format. Defaults to \"table\" ", 'a',
                {typesOption(), cli::BoolOption("recursive", 'r', false, "Retrieves properties for children")},
                CompleteColumns("pool.dataset", DatasetColumnNames));
          }),
          .complete = CompleteSnapshots()};
}

}  // namespace qx::commands
