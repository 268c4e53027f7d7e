// The share nfs group: create, update, delete and list of NFS shares, which
// arguments name by id, by path or by the dataset they export.

#include "commands/nfs.h"

#include <optional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "api/query.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/kit.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/numbers.h"

namespace qx::commands {
namespace {

namespace json = boost::json;
using cli::ArgRule;

constexpr std::string_view kNfsObject = "sharing.nfs";
// Prefixed to a dataset name to form its share path, so tank/projects becomes /mnt/tank/projects.
constexpr std::string_view kMountRoot = "/mnt/";

// Built once on first call; the security option's completion, the create and update validation and
// the enum registry all read this one list.
const EnumValues& securityValues() {
  static const EnumValues values{"security", {"sys", "krb5", "krb5i", "krb5p"}};
  return values;
}

// The share path an argument names: a path as typed, or the mount point of a
// dataset; none for every other kind.
std::optional<std::string> sharePathOf(const IdentifiedObject& object) {
  if (object.kind == "share") return object.value;
  if (object.kind == "dataset") return std::string(kMountRoot) + object.value;
  return std::nullopt;
}

// An id text as the server takes it: a number when it is a decimal integer.
json::value idValue(const std::string& idText) {
  // A decimal id such as "12" is sent as the number 12; any other text is sent unchanged as a
  // string.
  if (auto number = ParseDecimalInteger(idText)) return json::value(*number);
  return json::value(idText);
}

// The default text form of a member, "<nil>" when the object lacks it.
std::string memberText(const FlatObject& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return TextForm(value ? *value : json::value(nullptr));
}

// Every share the arguments name, with all its settings.
Result<typeQueryResponse> queryNamedShares(Session& session, const NfsShareNames& lists) {
  // Parsed values first, with every property, and an empty column list; each value in lists.values
  // is matched by the kind at the same position in lists.kinds.
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldGetAllProps = true;
  return QueryApi(session, kNfsObject, lists.values, lists.kinds, {}, params);
}

// Whether sending the options would change the share: some option names a
// setting the share lacks or holds as anything but that very text.
bool needsUpdate(const FlatObject& share, const cli::FlagMap& usedFlags) {
  // Comparison is by text: a member the share holds as a number or boolean never equals the option
  // text, so such an option always marks the share. With no options given, nothing needs updating.
  for (const auto& [name, text] : usedFlags) {
    const json::value* current = share.if_contains(name);
    if (current == nullptr || !current->is_string() || current->get_string() != text) return true;
  }
  return false;
}

cli::Option securityOption() {
  // No short letter and an empty default; completion offers the four flavours as a comma-separated
  // list.
  cli::Option option = cli::StringOption("security", 0, "", "Array of Enum(sys,krb5,krb5i,krb5p)");
  option.completeValue = CompleteCommaList(securityValues().values);
  return option;
}

// The options shared by create and update; extra options go after the shared ones.
std::vector<cli::Option> shareOptions(std::vector<cli::Option> extra = {}) {
  std::vector<cli::Option> options{
      cli::BoolOption("read-only", 0, false, "Export as write protected, default false"),
      cli::BoolOption("ro", 0, false, "Equivalent to --read-only=true"),
      cli::WithPageHelp(cli::StringOption("comment", 0, "", ""), "A comment that describes the share."),
      cli::StringOption("networks", 0, "",
                        "A list of authorized networks that are allowed to access the share using CIDR notation. "
                        "If empty, all networks are allowed"),
      cli::StringOption("hosts", 0, "", "List of hosts"),
      cli::WithPageHelp(cli::StringOption("maproot-user", 0, "", ""),
                        "The user that the clients' root user acts as on the share."),
      cli::WithPageHelp(cli::StringOption("maproot-group", 0, "", ""),
                        "The group that the clients' root user acts as on the share."),
      cli::WithPageHelp(cli::StringOption("mapall-user", 0, "", ""),
                        "The user that every user of the clients acts as on the share."),
      cli::WithPageHelp(cli::StringOption("mapall-group", 0, "", ""),
                        "The group that every user of the clients acts as on the share."),
      securityOption(),
      cli::WithPageHelp(cli::BoolOption("enabled", 0, false, ""),
                        "Whether the share is exported; --enabled=false keeps it but stops exporting it."),
  };
  for (auto& option : extra) options.push_back(std::move(option));
  return options;
}

}  // namespace

const cli::EnumRegistry& NfsSecurityRegistry() {
  // Built once from the same security list; list output uses it to lower-case the security values
  // of share rows.
  static const cli::EnumRegistry registry = MakeRegistry({&securityValues()});
  return registry;
}

// Keeps values and kinds in argument order, ids and paths in separate lists, and index from each
// value to its position. For args 7 and tank/a: values ["7", "/mnt/tank/a"], kinds ["id", "path"],
// index {"7": 0, "/mnt/tank/a": 1}.
Result<NfsShareNames> getIdAndPathLists(const std::vector<std::string>& args) {
  NfsShareNames lists;
  for (const auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    std::string value;
    if (object.kind == "id") {
      // Written as the server writes ids, so that 007 finds share 7.
      value = std::to_string(*ParseDecimalInteger(object.value));
      lists.ids.push_back(value);
      lists.kinds.push_back("id");
    } else if (auto path = sharePathOf(object)) {
      value = std::move(*path);
      lists.paths.push_back(value);
      lists.kinds.push_back("path");
    } else {
      return Fail("Unrecognized NFS spec \"" + object.value + "\"");
    }
    // A value given twice keeps both entries in values, but index points at the later position.
    lists.index[value] = lists.values.size();
    lists.values.push_back(std::move(value));
  }
  return lists;
}

Result<json::object> writeNfsCreateUpdateProperties(const cli::FlagMap& usedFlags) {
  json::object properties;
  for (const auto& [name, text] : usedFlags) {
    if (name == "security") {
      // The text must be a list of the four flavours; any invalid entry fails the whole command
      // before anything is sent.
      cli::EnumArrayResult flavours = cli::ValidateEnumArray(text, securityValues().values);
      if (flavours.error) return Fail(*flavours.error);
      properties["security"] = json::array(flavours.values.begin(), flavours.values.end());
      continue;
    }
    auto value = TRY(cli::ParseStringAndValidate(name, text, nullptr));
    if (name == "read_only" || name == "ro") {
      // --read-only and --ro set the same switch; given both, write protection wins.
      if (const json::value* earlier = properties.if_contains("ro"); earlier && *earlier == json::value(true)) {
        continue;
      }
      properties["ro"] = std::move(value);
      continue;
    }
    // Every other option goes out under its own flag name.
    properties[name] = std::move(value);
  }
  return properties;
}

// Rewrites each argument in place to the value the query filters on and returns the matching
// filter kind at the same position, as the classify step of the shared list runner.
Result<std::vector<std::string>> getNfsListTypes(std::vector<std::string>& args) {
  std::vector<std::string> types;
  for (auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    if (object.kind == "snapshot_only") return Fail("querying nfs shares based on snapshot is not supported");
    if (object.kind == "snapshot") {
      types.push_back("path");
      // Keeps the dataset part before the '@', so tank/a@daily filters on the path /mnt/tank/a;
      // without an '@' the whole value is used.
      arg = std::string(kMountRoot) + object.value.substr(0, object.value.find('@'));
    } else if (object.kind == "dataset" || object.kind == "share") {
      types.push_back("path");
      // Both dataset and share kinds always yield a path here, so the dereference holds.
      arg = *sharePathOf(object);
    } else if (object.kind == "id" || object.kind == "pool") {
      // Ids and pool names pass through unchanged under their own kind.
      types.push_back(object.kind);
      arg = object.value;
    } else {
      return Fail("Unrecognised namespec \"" + arg + "\"");
    }
  }
  return types;
}

// Each argument must name a dataset or a path; any other kind fails before flags are read or
// anything is sent.
Result<void> createNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  std::vector<json::value> paths;
  for (const auto& arg : args) {
    IdentifiedObject object = IdentifyObject(arg);
    auto path = sharePathOf(object);
    if (!path) return Fail("Unrecognized nfs create spec \"" + object.value + "\"");
    paths.emplace_back(json::string(*path));
  }
  // A failure to read the flags leaves empty maps rather than failing the command.
  cli::typeFlagMaps flags = cli::GetCommandFlags(cmd, false, nullptr).value_or(cli::typeFlagMaps{});
  // Every share is created with a path; the bulk values give each its own.
  flags.usedFlags["path"] = std::string(paths.front().get_string());
  flags.allTypes["path"] = "string";
  auto properties = TRY(writeNfsCreateUpdateProperties(flags.usedFlags));
  // From here on, failures come from the server and print no usage text.
  cmd.SilenceUsage();
  return SendMaybeBulk(session, "sharing.nfs.create", kDefaultCallTimeoutSeconds, json::array{properties},
                       {{"path", std::move(paths)}});
}

// Queries the named shares, then sorts each argument into shares to update, paths to create, or an
// error; updates are sent before creates.
Result<void> updateNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  auto lists = TRY(getIdAndPathLists(args));
  cli::typeFlagMaps flags = cli::GetCommandFlags(cmd, false, nullptr).value_or(cli::typeFlagMaps{});
  // Read before the flag is removed from the maps below.
  const bool createMissing = cmd.GetBool("create");
  // The switch steers this command only and never reaches the server.
  cli::RemoveFlag(flags, "create");
  auto properties = TRY(writeNfsCreateUpdateProperties(flags.usedFlags));
  cmd.SilenceUsage();

  auto found = TRY(queryNamedShares(session, lists));
  std::map<std::string, const FlatObject*, std::less<>> shareById;
  std::map<std::string, std::string, std::less<>> idByPath;
  // Keys are the text forms of the id and path members; two shares with the same path leave the
  // later one in idByPath.
  for (const auto& [key, share] : found.resultsMap) {
    std::string id = memberText(share, "id");
    idByPath[memberText(share, "path")] = id;
    shareById[std::move(id)] = &share;
  }
  // Every named id must exist before anything is sent, so a missing id fails with no change made.
  for (const auto& id : lists.ids) {
    if (!shareById.contains(id)) return Fail(fmt::format("Could not update nfs share with ID {}: did not exist", id));
  }

  std::vector<json::value> toUpdate;
  std::vector<json::value> toCreate;
  for (std::size_t i = 0; i < lists.values.size(); ++i) {
    const std::string& value = lists.values[i];
    const FlatObject* share = nullptr;
    // A value is tried as an id first, then as a path.
    if (auto byId = shareById.find(value); byId != shareById.end()) {
      share = byId->second;
    } else if (auto byPath = idByPath.find(value); byPath != idByPath.end()) {
      share = shareById.at(byPath->second);
    }
    if (share != nullptr) {
      // Shares that already hold every given option are skipped; the id goes back to a number
      // through idValue.
      if (needsUpdate(*share, flags.usedFlags)) toUpdate.push_back(idValue(memberText(*share, "id")));
    } else if (createMissing && lists.kinds[i] == "path") {
      toCreate.emplace_back(json::string(value));
    } else {
      return Fail("Could not find NFS share \"" + value + "\".\n" +
                  "Try passing -c or --create to create a share if it doesn't exist.");
    }
  }

  // With nothing to update, only a debug note is printed and no update call is made.
  if (toUpdate.empty()) {
    DebugString(json::value("No NFS shares required updating"));
  } else {
    // Every share in toUpdate gets the same properties; a failure here returns before any create
    // is sent.
    TRY(SendMaybeBulk(session, "sharing.nfs.update", kDefaultCallTimeoutSeconds, json::array{properties},
                      {{"", std::move(toUpdate)}}));
  }
  if (toCreate.empty()) return {};
  return SendMaybeBulk(session, "sharing.nfs.create", kDefaultCallTimeoutSeconds, json::array{properties},
                       {{"path", std::move(toCreate)}});
}

namespace {

// What a delete would remove: each share named by id or path.
Result<void> dryRunDelete(Session& session, const NfsShareNames& lists) {
  // Each argument is matched against every returned row by id or path text; the last matching row
  // is reported.
  auto found = TRY(queryNamedShares(session, lists));
  DryRunReport report("delete");
  for (const auto& value : lists.values) {
    const FlatObject* share = nullptr;
    for (const auto& [key, row] : found.resultsMap) {
      if (memberText(row, "id") == value || memberText(row, "path") == value) share = &row;
    }
    if (share == nullptr) {
      // A missing share is recorded and the remaining arguments are still checked; Finish decides
      // the overall result.
      report.Missing("Could not find NFS share " + value);
      continue;
    }
    report.Would(fmt::format("NFS share {} ({})", memberText(*share, "id"), memberText(*share, "path")));
  }
  return report.Finish();
}

}  // namespace

Result<void> deleteNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  auto lists = TRY(getIdAndPathLists(args));
  cmd.SilenceUsage();
  // A dry run returns before any delete is sent.
  if (cmd.GetBool("dry-run")) return dryRunDelete(session, lists);

  // Every argument is an id, so the ids are sent directly; an id that names no share is left for
  // the server to report.
  if (lists.ids.size() == lists.values.size()) {
    // Ids alone need no lookup.
    std::vector<json::value> ids;
    for (const auto& id : lists.ids) ids.push_back(idValue(id));
    // The delete row requires at least one argument, so the first id exists.
    json::array templateParams{ids.front()};
    DebugJson(templateParams);
    BulkReply reply = MaybeBulkApiCall(session, "sharing.nfs.delete", kDefaultCallTimeoutSeconds, templateParams,
                                       {{"", std::move(ids)}}, false);
    // A bulk failure is returned as this command's error.
    if (reply.error) return Fail(*reply.error);
    return {};
  }

  auto found = TRY(queryNamedShares(session, lists));
  // One slot per argument, in argument order; an argument that names no
  // share keeps a null id.
  std::vector<json::value> targets(lists.values.size(), json::value(nullptr));
  for (const auto& [key, share] : found.resultsMap) {
    const std::string id = memberText(share, "id");
    const std::string path = memberText(share, "path");
    // Path is looked up before id. For arguments 3 and /mnt/tank/a, a row with id 5 and that path
    // fills slot 1 with 5, and a row with id 3 fills slot 0 by its id.
    auto slot = lists.index.find(path);
    if (slot == lists.index.end()) slot = lists.index.find(id);
    // A returned row that matches neither argument fails the whole delete before any call is made.
    if (slot == lists.index.end()) return Fail(fmt::format("Could not find {} or {} in API response", id, path));
    targets[slot->second] = idValue(id);
  }
  // The template takes the first slot; the bulk values then carry one target per argument.
  json::array templateParams{targets.front()};
  return SendMaybeBulk(session, "sharing.nfs.delete", kDefaultCallTimeoutSeconds, templateParams,
                       {{"", std::move(targets)}});
}

Result<void> listNfs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  // The classify step rewrites dataset and snapshot arguments to share paths before the query, and
  // the registry lower-cases security values in the rows.
  return RunList(cmd, session, args,
                 {.objectType = std::string(kNfsObject),
                  .typeName = "shares",
                  .defaultColumns = {"id", "path"},
                  .classify = getNfsListTypes,
                  .lowerCased = &NfsSecurityRegistry()});
}

namespace {

// Shares by id and by path, each described by its comment.
ArgumentCompleter shares() { return CompleteMembers("sharing.nfs", {"id", "path"}, "comment"); }

// Create takes only the shared options; update adds --path and --create; delete offers only a dry
// run.
std::vector<cli::CommandSpec> nfsRows() {
  return {
      {.use = "create <dataset|path>...",
       .shortHelp = "Creates a nfs share.",
       .pageExamples = "quarrix_ctl share nfs create tank/projects --networks 10.0.0.0/24 --ro\n"
                       "quarrix_ctl share nfs create /mnt/tank/media --comment \"media library\"",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(createNfs),
       .options = shareOptions(),
       .complete = CompleteDatasets()},
      {.use = "update <id|dataset|path>...",
       .aliases = {"set"},
       .shortHelp = "Updates an existing nfs share.",
       .pageExamples = "quarrix_ctl share nfs update tank/projects --enabled=false\n"
                       "quarrix_ctl share nfs update 3 --hosts client1,client2",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(updateNfs),
       .options = shareOptions(
           {cli::StringOption("path", 0, "", "Mount path"),
            cli::BoolOption("create", 'c', false, "If a share doesn't exist, create it. Off by default.")}),
       .complete = shares()},
      {.use = "delete <id|dataset|path>...",
       .aliases = {"rm"},
       .shortHelp = "Deletes an nfs share.",
       .pageExamples = "quarrix_ctl share nfs delete --dry-run tank/projects\n"
                       "quarrix_ctl share nfs delete tank/projects",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(deleteNfs),
       .options = {DryRunOption('n', "shares")},
       .complete = shares()},
      {.use = "list [id|dataset|path]...",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of all nfs shares, given a source and an optional set of properties.",
       .pageExamples = "quarrix_ctl share nfs list -o id,path,enabled",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listNfs),
       .options = ListOptionBlock("Output table format. Defaults to \"table\" ", 'a', {},
                                  CompleteColumns("sharing.nfs", {"id", "path", "comment", "enabled", "ro"})),
       .complete = shares()},
  };
}

}  // namespace

cli::CommandSpec NfsGroup() {
  // The subcommand rows are passed as the nfsRows function rather than as a built list.
  return GroupRow({.use = "nfs",
                   .shortHelp = "Create, list, update or delete NFS shares",
                   .pageExamples = "quarrix_ctl share nfs create tank/projects --ro",
                   .body = cli::BodyKind::HelpIfBare},
                  nfsRows);
}

Result<NfsLookup> LookupNfsIdByPath(Session& session, std::string_view path,
                                    std::map<std::string, std::string>* fields) {
  // An empty path fails before any query is made.
  if (path.empty()) return Fail("Error looking up NFS share: no path was specified");
  typeQueryParams params;
  params.valueOrder = kValueOrderHumanFirst;
  // The full and user properties are fetched only when fields are asked for; otherwise only id and
  // path are requested.
  params.shouldGetAllProps = fields != nullptr;
  params.shouldGetUserProps = fields != nullptr;
  auto response = QueryApi(session, kNfsObject, {std::string(path)}, {"path"}, {"id", "path"}, params);
  if (!response) return Fail("API error: " + response.error().message);
  FlatRows rows = GetListFromQueryResponse(std::move(*response));
  // No matching share gives an empty lookup rather than an error.
  if (rows.empty()) return NfsLookup{};

  // Only the first returned row is used.
  const FlatObject& first = rows.front();
  std::string id;
  if (const auto* value = first.if_contains("id")) {
    if (value->is_string()) {
      // A string id counts only when it is a decimal integer; any other string leaves the id
      // empty, which reports no share.
      if (ParseDecimalInteger(value->get_string())) id = value->get_string();
    } else if (value->is_double()) {
      // Decimal digits also for large ids (1000000, not 1e+06).
      id = WrittenFormDouble(value->get_double());
    } else {
      // Any other kind of value, such as an integer, is written in its default text form.
      id = TextForm(*value);
    }
  }
  if (id.empty()) return NfsLookup{};
  // Every member of the first row is written into fields, strings as they are and others as text;
  // existing entries with other keys stay.
  if (fields) {
    for (const auto& [key, value] : first) {
      (*fields)[key] = value.is_string() ? std::string(value.get_string()) : TextForm(value);
    }
  }
  return NfsLookup{id, true};
}

}  // namespace qx::commands
