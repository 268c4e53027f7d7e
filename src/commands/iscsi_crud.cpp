/*
 * Defines six iSCSI object kinds in one table and turns each into a command group with list,
 * create, update and delete. A kind's features become options and, where they have allowed values,
 * an enum registry; its identifying keys decide what a search term is matched against.
 * iscsiCrudQuery pairs every term with every identifying key in one query, and listing links adds
 * the names of their targets and extents. Create and update build a property object from the
 * options used and call iscsi.<kind>.create or .update; an update without --id first finds its one
 * object by the identifying keys. Delete queries by terms and removes every match in one bulk
 * call, or reports what it would remove.
 */
#include "commands/iscsi_crud.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "cli/flag_maps.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/iscsi_lookup.h"
#include "commands/iscsi_portal.h"
#include "commands/kit.h"
#include "output/table_format.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/numbers.h"
#include "util/portal_address.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

using cli::ArgRule;
namespace json = boost::json;

// One option an object kind offers on create and update.
struct iscsiCrudFeature {
  std::string name;                      // kebab case
  // Decides the option type in AddIscsiCrudCommandFlag: Bool, Int and Int64 get their own, and
  // every other kind gets a string option; StringArray values are parsed as JSON by
  // buildProperties.
  std::string kind;                      // "String", "StringArray", "SizeString", "Bool", "Int" or "Int64"
  // Only Bool and string options take it; Int and Int64 options always default to 0.
  std::string defValue;                  // the default as text ("true"/"false" for Bool, "0" for the integers)
  std::string description;               // help text; options with allowed values add them
  // A non-empty list goes into the kind's enum registry and into the option's help.
  std::vector<std::string> values = {};  // allowed values, when any
  std::string pageHelp = {};             // what the manual page says, where the description says little
};

// One kind of iSCSI object with its own commands.
struct IscsiObjectKind {
  std::string name;
  // Every kind lists "id" first; the second key describes rows in completion and dry runs.
  std::vector<std::string> identifyingKeys;  // matched by terms and searches, default columns
  // Checked only on create; initiator has none.
  std::vector<std::string> requiredOnCreate;
  std::vector<iscsiCrudFeature> features;
  // The options of the manual pages' examples of create and update, if any.
  std::string createExample = {};
  std::string updateExample = {};
  // Features that create and update may also read from standard input.
  std::vector<StdinSecret> secrets = {};
};

// The object kinds, in the order their groups are added.
const std::vector<IscsiObjectKind>& objectKinds() {
  // The table's order is the order of the command groups; a feature name is the option's
  // kebab-case name, and its snake-case form is the property key sent to the server.
  static const std::vector<IscsiObjectKind> kinds{
      {"target",
       {"id", "name", "alias"},
       {"name", "alias"},
       {
           {"name", "String", "", "Target name"},
           {"alias", "String", "", "Alias (path of attached extent by convention)"},
           {"mode",
            "String",
            "iscsi",
            "",
            {"iscsi", "fc", "both"},
            "Which transport the target serves: iSCSI, Fibre Channel or both."},
           {"groups", "StringArray", "", "Array of groups"},
           {"auth-networks", "StringArray", "", "Array of authorized networks"},
           {"iscsi-parameters", "StringArray", "", "JSON object of additional parameters"},
       },
       "--name vm1 --alias tank/vols/vm1",
       "--id 3 --alias tank/vols/vm2"},
      {"extent",
       {"id", "name", "disk"},
       {"name", "disk"},
       {
           {"name", "String", "", "Extent name"},
           {"disk", "String", "", "Zvol disk (incompatible with path)"},
           {"type", "String", "disk", "", {"disk", "file"}, "Whether the extent is a volume (disk) or a file (path)."},
           {"serial", "String", "", "Serial number"},
           {"path", "String", "", "Mount path (incompatible with disk)"},
           {"filesize", "SizeString", "", "File size"},
           {"blocksize",
            "String",
            "512",
            "",
            {"512", "1024", "2048", "4096"},
            "The logical block size the extent reports, in bytes."},
           {"pblocksize",
            "Bool",
            "false",
            "?",
            {},
            "Whether the extent reports the physical block size of its storage to initiators."},
           {"avail-threshold", "Int", "0", "Available threshold"},
           {"comment", "String", "", "Comment"},
           {"insecure-tpc",
            "Bool",
            "true",
            "?",
            {},
            "Whether initiators may have the server copy data between extents (third-party copy) without "
            "further checks."},
           {"xen", "Bool", "false", "Xen"},
           {"rpm",
            "String",
            "ssd",
            "",
            {"unknown", "ssd", "5400", "7200", "10000", "15000"},
            "The rotation speed the extent reports to initiators, or ssd for none."},
           {"ro", "Bool", "false", "Read-only mode"},
           {"enabled", "Bool", "true", "Enabled"},
       },
       "--name vm1 --disk zvol/tank/vols/vm1 --blocksize 4096",
       "--id 3 --ro"},
      {"targetextent",
       {"id", "target", "extent"},
       {"target", "extent"},
       {
           {"target", "String", "", "ID or name of target"},
           {"lunid", "Int64", "0", "LUN ID"},
           {"extent", "String", "", "ID or name of extent"},
       },
       "--target vm1 --extent vm1 --lunid 0",
       "--id 3 --lunid 1"},
      {"initiator",
       {"id", "initiators", "comment"},
       {},
       {
           {"initiators", "String", "", "List of initiators in this group"},
           {"comment", "String", "", "Initiator group description/comment"},
       },
       "--initiators iqn.1993-08.org.debian:01:host1 --comment host1",
       "--id 2 --comment \"lab hosts\""},
      {"portal",
       {"id", "listen", "tag", "comment"},
       {"listen"},
       {
           {"match-host", "Bool", "false",
            "Set remote IP to match the host on port " + std::to_string(kIscsiDefaultPort)},
           {"listen", "StringArray", "", "Remote IP:port"},
           {"comment", "String", "", "Portal description/comment"},
       },
       "--listen 0.0.0.0:3260 --comment \"all addresses\"",
       "--id 1 --comment \"lab network\""},
      {"auth",
       {"id", "user"},
       {"tag", "user", "secret"},
       {
           {"tag", "Int64", "0", "Authorization tag"},
           {"user", "String", "", "User name"},
           {"secret", "String", "", "Password"},
           {"peeruser", "String", "", "Peer user name"},
           {"peersecret", "String", "", "Peer password"},
           {"discovery-auth",
            "String",
            "none",
            "",
            {"none", "chap", "chap_mutual"},
            "How initiators that discover targets with these credentials authenticate: not at all, with CHAP, or "
            "with CHAP both ways."},
       },
       "--tag 1 --user chap-user --secret-stdin < chap-secret.txt",
       "--id 1 --discovery-auth chap",
       {{"secret", "CHAP secret"}, {"peersecret", "peer CHAP secret"}}},
  };
  // Returns a reference to the static table, so pointers into it (from featureOf, or captured
  // kinds) stay valid for the program's life.
  return kinds;
}

const IscsiObjectKind& kindNamed(std::string_view name) {
  const auto& kinds = objectKinds();
  // The name must be one of the table's; the command rows pass kind.name to their handlers.
  return *std::find_if(kinds.begin(), kinds.end(), [&](const IscsiObjectKind& k) { return k.name == name; });
}

// The enum registry of a kind: its options with allowed values.
const cli::EnumRegistry& registryOf(std::string_view name) {
  // Built on first use, with an entry for every kind; e.g. extent's registry holds type, blocksize
  // and rpm, while initiator's is empty.
  static const std::map<std::string, cli::EnumRegistry, std::less<>> registries = [] {
    std::map<std::string, cli::EnumRegistry, std::less<>> out;
    for (const auto& kind : objectKinds()) {
      cli::EnumRegistry& registry = out[kind.name];
      for (const auto& feature : kind.features) {
        if (!feature.values.empty()) cli::AddFlagsEnum(registry, feature.name, feature.values);
      }
    }
    return out;
  }();
  // Every kind has an entry, as the builder visits all of them.
  return registries.find(name)->second;
}

const iscsiCrudFeature* featureOf(const IscsiObjectKind& kind, std::string_view snakeName) {
  for (const auto& feature : kind.features) {
    // Compares in snake case, e.g. feature "avail-threshold" matches key "avail_threshold"; keys
    // that are no feature, such as "id", give null.
    if (ReplaceAll(feature.name, "-", "_") == snakeName) return &feature;
  }
  return nullptr;
}

// The option a feature becomes on create and update.
cli::Option AddIscsiCrudCommandFlag(const iscsiCrudFeature& feature) {
  std::string help = feature.description;
  if (!feature.values.empty()) help = WithValues(help, EnumValues{feature.name, feature.values});
  cli::Option option;
  // A Bool defaults to whether defValue is "true", so --insecure-tpc is on unless turned off.
  if (feature.kind == "Bool") {
    option = cli::BoolOption(feature.name, 0, feature.defValue == "true", help);
  } else if (feature.kind == "Int") {
    option = cli::IntOption(feature.name, 0, 0, help);
  } else if (feature.kind == "Int64") {
    option = cli::Int64Option(feature.name, 0, 0, help);
  } else {
    // SizeString and StringArray options land here too; the allowed values are also set on the
    // option, e.g. --rpm defaults to "ssd" and takes the six listed speeds.
    option = cli::StringOption(feature.name, 0, feature.defValue, help);
    option.values = feature.values;
  }
  return cli::WithPageHelp(std::move(option), feature.pageHelp);
}

// The order is the features, then the standard-input secret options, then extras such as update's
// --id.
std::vector<cli::Option> featureOptions(const IscsiObjectKind& kind, std::vector<cli::Option> extra = {}) {
  std::vector<cli::Option> options;
  for (const auto& feature : kind.features) options.push_back(AddIscsiCrudCommandFlag(feature));
  for (auto& option : SecretStdinOptions(kind.secrets)) options.push_back(std::move(option));
  for (auto& option : extra) options.push_back(std::move(option));
  return options;
}

// An id as the server takes it: a number when the text is a decimal integer.
json::value idValue(std::string_view text) {
  // E.g. "12" becomes the number 12, and "vm1" stays text.
  if (auto number = ParseDecimalInteger(text)) return *number;
  return json::string(text);
}

// The JSON text of a portal's listen list with the server host and the default port.
Result<std::string> listenText(Session& session, std::string_view portal) {
  return IpPortToJsonString(portal, IscsiServerHost(session), kIscsiDefaultPort);
}

// A copy in which the secrets of credentials are masked, for debug printing.
json::value withoutSecrets(json::value value) {
  // Masks secret and peersecret at any depth, e.g. in [3, {"user":"u","secret":"x"}] only x is
  // masked; the parameter is a copy, so the caller's value is untouched.
  if (auto* object = value.if_object()) {
    for (auto& member : *object) {
      if (member.key() == "secret" || member.key() == "peersecret") {
        member.value() = "********";
      } else {
        member.value() = withoutSecrets(std::move(member.value()));
      }
    }
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) element = withoutSecrets(std::move(element));
  }
  return value;
}

// E.g. {"name","alias"} gives "[name alias]".
std::string bracketed(const std::vector<std::string>& items) { return "[" + Join(items, " ") + "]"; }

// The columns a kind's list offers before the server is asked.
std::vector<std::string> columnNames(const IscsiObjectKind& kind) {
  // Identifying keys come first, then every feature in snake case, so a name found in both appears
  // twice.
  std::vector<std::string> names = kind.identifyingKeys;
  for (const auto& feature : kind.features) names.push_back(ReplaceAll(feature.name, "-", "_"));
  return names;
}

std::vector<cli::CommandSpec> objectRows(const IscsiObjectKind& kind) {
  const std::string& name = kind.name;
  const std::string objectType = "iscsi." + name;
  const std::vector<std::string> terms(kind.identifyingKeys.begin(), kind.identifyingKeys.end());
  // The second identifying key, e.g. name for targets or initiators for initiator groups.
  const std::string describedBy = kind.identifyingKeys.size() > 1 ? kind.identifyingKeys[1] : "id";
  const std::string path = "quarrix_ctl share iscsi " + name;
  auto example = [&](const std::string& command, const std::string& options) {
    // A kind without example options shows no example.
    return options.empty() ? std::string() : path + " " + command + " " + options;
  };
  // Create and update share iscsiCrudUpdateCreate, which tells them apart by the use text; only
  // update adds --id.
  return {
      {.use = "list [terms...]",
       .aliases = {"ls"},
       .shortHelp = "List " + name + "s. Each parameter is a search term for a distinct entry.",
       .pageExamples = "# List every " + name + ", then those matching a search term\n" + path + " list\n" + path +
                       " list 3 --json",
       .args = ArgRule::Any(),
       .run = cli::WrapIscsiCrudFunc(iscsiCrudList, name),
       .options = ListOptionBlock("Output table format. Defaults to \"table\" ", 0,
                                  {cli::WithPageHelp(cli::BoolOption("recursive", 'r', false, ""),
                                                     "Ask the server for the children of what is "
                                                     "listed too (iSCSI objects have none)."),
                                   cli::BoolOption("user-properties", 'u', false, "Include user-properties")},
                                  CompleteColumns(objectType, columnNames(kind))),
       .complete = CompleteMembers(objectType, terms, describedBy)},
      {.use = "create",
       .shortHelp = "Create a " + name + ". Flags are passed to specify the new entry.",
       .pageExamples = example("create", kind.createExample),
       .args = ArgRule::Exactly(0),
       .run = cli::WrapIscsiCrudFuncNoArgs(iscsiCrudUpdateCreate, name),
       .options = featureOptions(kind)},
      {.use = "update",
       .shortHelp = "Update a " + name + ", optionally with an id. Flags are passed to specify the new entry.",
       .pageExamples = example("update", kind.updateExample),
       .args = ArgRule::Exactly(0),
       .run = cli::WrapIscsiCrudFuncNoArgs(iscsiCrudUpdateCreate, name),
       .options = featureOptions(
           kind, {cli::StringOption("id", 0, "",
                                    "id of object to update, if not set the object is searched for with the given "
                                    "properties")})},
      {.use = "delete [ids...]",
       .aliases = {"rm"},
       .shortHelp = "Delete one or more " + name + "s by id.",
       .pageExamples = "# Delete the " + name + "s with ids 3 and 4, after seeing what would go\n" + path +
                       " delete -n 3 4\n" + path + " delete 3 4",
       .args = ArgRule::Any(),
       .run = cli::WrapIscsiCrudFunc(iscsiCrudDelete, name),
       .options = {DryRunOption('n', name + "s")},
       .complete = CompleteMembers(objectType, {"id"}, describedBy)},
  };
}

// The property object of create and update from the given options.
Result<json::object> buildProperties(Session& session, const IscsiObjectKind& kind, const cli::typeFlagMaps& flags,
                                     bool matchHost) {
  // Works in three passes: scalar options are converted and checked against the kind's registry,
  // list options are parsed as JSON, and a portal's listen is turned into its JSON list.
  const cli::EnumRegistry& registry = registryOf(kind.name);
  json::object properties;
  for (const auto& [key, text] : flags.usedFlags) {
    const iscsiCrudFeature* feature = featureOf(kind, key);
    // These are left to the later passes.
    if (key == "listen" || (feature && feature->kind == "StringArray")) continue;
    std::string value = text;
    // E.g. --disk tank/vols/vm1 becomes zvol/tank/vols/vm1; a value that already has the prefix is
    // kept.
    if (key == "disk" && !value.starts_with("zvol/")) value = "zvol/" + value;
    // A secret travels as typed: one of digits must not turn into a number.
    const bool secret = std::any_of(kind.secrets.begin(), kind.secrets.end(),
                                    [&](const StdinSecret& s) { return ReplaceAll(s.option, "-", "_") == key; });
    if (secret) {
      properties[key] = json::string(value);
      continue;
    }
    // Options with allowed values are checked against the registry; a failure ends the build.
    properties[key] = TRY(cli::ParseStringAndValidate(key, value, &registry));
  }
  // List-valued options are JSON texts; the server gets their values.
  for (const auto& [key, text] : flags.usedFlags) {
    const iscsiCrudFeature* feature = featureOf(kind, key);
    if (!feature || feature->kind != "StringArray" || key == "listen") continue;
    // E.g. --groups '[{"portal":1,"initiator":2}]' becomes an array; text that is not JSON fails
    // with the option's name.
    auto parsed = ParseJson(text);
    if (!parsed) return Fail(fmt::format("The value of {} is not JSON: {}", key, parsed.error().message));
    properties[key] = std::move(*parsed);
  }
  if (kind.name == "portal") {
    std::optional<std::string> listen;
    if (auto given = flags.usedFlags.find("listen"); given != flags.usedFlags.end()) listen = given->second;
    // --match-host wins over --listen; ":" leaves both host and port to listenText's defaults.
    if (matchHost) listen = ":";
    if (listen) {
      auto text = TRY(listenText(session, *listen));
      auto parsed = ParseJson(text);
      if (!parsed) return Fail(fmt::format("The value of listen is not JSON: {}", parsed.error().message));
      properties["listen"] = std::move(*parsed);
    }
  }
  return properties;
}

// The single object an update without an id changes, found by the
// identifying keys among the properties; none when nothing would change.
Result<std::optional<json::value>> searchObjectToUpdate(Session& session, const IscsiObjectKind& kind,
                                                        const json::object& properties) {
  // One equality filter per identifying key that is set, e.g. a target update with --name vm1
  // --mode fc gives [["name","=","vm1"]].
  json::array filters;
  for (const auto& key : kind.identifyingKeys) {
    if (const auto* value = properties.if_contains(key)) filters.push_back(json::array{json::string(key), "=", *value});
  }
  // The query takes the filter list and an empty options object.
  json::array params{std::move(filters), json::object{}};
  DebugJson(params);
  ApiReply reply = ApiCall(session, "iscsi." + kind.name + ".query", kDefaultCallTimeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  auto response = ParseJson(reply.raw);
  if (!response) return Fail("response error: " + response.error().message);
  if (!response->is_object()) return Fail("API response was not a JSON object");
  const auto* results = response->get_object().if_contains("result");
  if (!results) return Fail("API response results: did not contain a list");
  if (!results->is_array()) return Fail("API response results: was not an array");
  FlatRows rows;
  for (const auto& entry : results->get_array()) {
    if (!entry.is_object()) return Fail("API response results: contained a non-object entry");
    rows.push_back(entry.get_object());
  }
  // No match and several matches both fail; only exactly one row goes on.
  if (rows.empty()) return Fail(fmt::format("No matches for this {} were found", kind.name));
  if (rows.size() > 1) {
    // The candidates are shown to choose from; credentials' secrets are left out.
    std::vector<std::string> columns = GetUsedPropertyColumns(rows, {"id"});
    std::erase_if(columns, [](const std::string& c) { return c == "secret" || c == "peersecret"; });
    auto table = BuildTableData("compact", kind.name + "s", columns, rows);
    // If the table cannot be built, its error text takes its place.
    return Fail(fmt::format("{} matches for this {} were found:\n{}", rows.size(), kind.name,
                            table ? *table : table.error().message));
  }
  const json::value id = rows.front().contains("id") ? rows.front().at("id") : json::value();
  // When every property given is an identifying key (or none is given), e.g. a target update with
  // only --name vm1, the update would change nothing, so none is sent and the caller ends without
  // error.
  const bool onlyIdentifying = std::all_of(properties.begin(), properties.end(), [&](const auto& member) {
    return std::find(kind.identifyingKeys.begin(), kind.identifyingKeys.end(), member.key()) !=
           kind.identifyingKeys.end();
  });
  if (onlyIdentifying) {
    PrintLine("Only identifiable parameters for the " + kind.name + " were specified,\n" +
              "and no id was provided, therefore no change would take place.\n" + "The id for this " + kind.name +
              " is " + TextForm(id) + "\nExiting.");
    return std::optional<json::value>();
  }
  return std::optional<json::value>(id);
}

// What a delete would remove: every object a term matches; a term that
// matches none is missing.
Result<void> dryRunDelete(const IscsiObjectKind& kind, const std::vector<std::string>& terms,
                          typeQueryResponse& found) {
  // A term matches a row when any identifying key's text equals it; for disk, zvol/<term> also
  // counts.
  const FlatRows rows = GetListFromQueryResponse(&found);
  DryRunReport report("delete");
  for (const auto& term : terms) {
    const bool matched = std::any_of(rows.begin(), rows.end(), [&](const FlatObject& row) {
      return std::any_of(kind.identifyingKeys.begin(), kind.identifyingKeys.end(), [&](const std::string& key) {
        const std::string value = MemberText(row, key);
        return value == term || (key == "disk" && value == "zvol/" + term);
      });
    });
    if (!matched) report.Missing(fmt::format("Could not find a {} matching \"{}\"", kind.name, term));
  }
  for (const auto& row : rows) {
    // Described by its first identifying text (a name, a comment).
    std::string description;
    // Starts after id, so a target reads e.g. "target 3 (vm1)"; a missing or non-text value passes
    // to the next key.
    for (std::size_t k = 1; k < kind.identifyingKeys.size() && description.empty(); ++k) {
      const json::value* value = row.if_contains(kind.identifyingKeys[k]);
      if (value && value->is_string()) description = std::string(value->get_string());
    }
    report.Would(kind.name + " " + MemberText(row, "id") + (description.empty() ? "" : " (" + description + ")"));
  }
  return report.Finish();
}

}  // namespace

// Each kind becomes a help group whose subcommands objectRows builds when asked; the lambda keeps
// a reference into the static table.
void AddIscsiCrudCommands(std::vector<cli::CommandSpec>& iscsiRows) {
  for (const auto& kind : objectKinds()) {
    iscsiRows.push_back(GroupRow({.use = kind.name,
                                  .pageExamples = "quarrix_ctl share iscsi " + kind.name + " list",
                                  .body = cli::BodyKind::Help},
                                 [&kind] { return objectRows(kind); }));
  }
}

Result<typeQueryResponse> iscsiCrudQuery(Session& session, std::string_view kindName,
                                         const std::vector<std::string>& terms, const std::vector<std::string>& columns,
                                         const typeQueryParams& params) {
  const IscsiObjectKind& kind = kindNamed(kindName);
  std::vector<std::string> entries;
  std::vector<std::string> types;
  // Every term is paired with every identifying key, key by key, e.g. target terms 3 and vm1 give
  // entries 3, vm1, 3, vm1, 3, vm1 typed id, id, name, name, alias, alias; without terms no
  // entries are sent.
  if (!terms.empty()) {
    for (const auto& key : kind.identifyingKeys) {
      for (const auto& term : terms) {
        std::string value = term;
        // Disk terms get the zvol/ prefix, as buildProperties does for --disk.
        if (key == "disk" && !term.starts_with("zvol/")) value = "zvol/" + term;
        // A listen term is turned into the portal's JSON text first, so that it is compared in the
        // stored form; a failure fails the query.
        if (key == "listen") {
          value = TRY(listenText(session, term));
        }
        entries.push_back(std::move(value));
        types.push_back(key);
      }
    }
  }
  return QueryApi(session, "iscsi." + kind.name, entries, types, columns, params);
}

Result<typeQueryResponse> iscsiQueryTargetExtentWithJoin(Session& session, const std::vector<std::string>& terms,
                                                         const std::vector<std::string>& columns,
                                                         const typeQueryParams& params) {
  // Links are read whole with the caller's columns; targets and extents are then read by the terms
  // without all properties.
  auto links = TRY(iscsiCrudQuery(session, "targetextent", {}, columns, params));
  typeQueryParams plain = params;
  plain.shouldGetAllProps = false;
  // Each end kind is matched by the same terms, against its own identifying keys.
  auto targets = TRY(iscsiCrudQuery(session, "target", terms, {}, plain));
  auto extents = TRY(iscsiCrudQuery(session, "extent", terms, {}, plain));

  // One end of a link: its name when the end was found, else its id for a
  // second lookup.
  struct End {
    std::string_view member;
    std::string_view nameMember;
    const typeQueryResponse* found;
    std::map<std::string, std::vector<std::string>> missing;  // end id -> link ids
  };
  // Links name their ends by id; target_name and extent_name are filled in from the found targets
  // and extents.
  End ends[] = {{"target", "target_name", &targets, {}}, {"extent", "extent_name", &extents, {}}};

  std::vector<std::string> unmatched;
  for (auto& [linkId, link] : links.resultsMap) {
    std::optional<std::pair<End*, std::string>> missingEnd;
    bool matched = false;
    for (auto& end : ends) {
      const auto* ref = link.if_contains(end.member);
      if (!ref) continue;
      // The found maps are keyed by the id's text form.
      std::string refText = TextForm(*ref);
      auto found = end.found->resultsMap.find(refText);
      if (found != end.found->resultsMap.end()) {
        const auto* name = found->second.if_contains("name");
        link[end.nameMember] = name ? *name : json::value();
        matched = true;
      } else if (!missingEnd) {
        missingEnd.emplace(&end, std::move(refText));
      }
    }
    // A link none of whose ends are among the found targets and extents, or that has no ends, does
    // not match the terms and is removed.
    if (!matched) {
      unmatched.push_back(linkId);
    } else if (missingEnd) {
      // A link with one end found is kept, and the other end's id is queued for a lookup by id.
      missingEnd->first->missing[missingEnd->second].push_back(linkId);
    }
  }
  DeleteResponseEntries(&links, unmatched);

  for (auto& end : ends) {
    if (end.missing.empty()) continue;
    std::vector<std::string> ids;
    for (const auto& [id, linkIds] : end.missing) ids.push_back(id);
    // One query per end kind covers all queued ids; a failed lookup leaves those names unset
    // instead of failing the list.
    auto named = QueryApi(session, "iscsi." + std::string(end.member), ids, std::vector<std::string>(ids.size(), "id"),
                          {}, plain);
    if (!named) continue;
    for (const auto& [id, linkIds] : end.missing) {
      auto object = named->resultsMap.find(id);
      if (object == named->resultsMap.end()) continue;
      const auto* name = object->second.if_contains("name");
      // Every link that points to that id gets the name.
      for (const auto& linkId : linkIds) links.resultsMap[linkId][end.nameMember] = name ? *name : json::value();
    }
  }
  return links;
}

Result<void> iscsiCrudList(cli::Command& cmd, Session& session, const std::vector<std::string>& terms,
                           std::string_view kindName) {
  const IscsiObjectKind& kind = kindNamed(kindName);
  auto settings = TRY(ReadListSettings(cmd, ListRegistry()));
  cmd.SilenceUsage();

  typeQueryParams params;
  params.valueOrder = settings.parsable ? kValueOrderParsedFirst : kValueOrderHumanFirst;
  // Links always get every property unless columns were chosen, which gives the join their target
  // and extent.
  params.shouldGetAllProps = settings.all || (kind.name == "targetextent" && settings.columns.empty());
  settings.AskSortValues(params);
  // Every column the rows use is shown whenever every property was asked for.
  settings.all = params.shouldGetAllProps;

  auto response =
      TRY(kind.name == "targetextent" ? iscsiQueryTargetExtentWithJoin(session, terms, settings.QueryColumns(), params)
                                      : iscsiCrudQuery(session, kind.name, terms, settings.QueryColumns(), params));
  FlatRows rows = GetListFromQueryResponse(std::move(response));
  return PrintListRows(settings, kind.name + "s", kind.identifyingKeys, std::move(rows));
}

Result<void> iscsiCrudUpdateCreate(cli::Command& cmd, Session& session, std::string_view kindName) {
  const IscsiObjectKind& kind = kindNamed(kindName);
  const bool update = cmd.Spec().use.starts_with("update");
  auto flags = TRY(cli::GetCommandFlags(cmd, false, nullptr));
  // Only update offers --id, and only the kinds with the feature --match-host.
  const std::string idText = update ? cmd.GetString("id") : std::string();
  // --id and --match-host are removed so that they never become properties.
  cli::RemoveFlag(flags, "id");
  // Only the portal kind has match-host, so other kinds never read that option.
  const bool matchHost = featureOf(kind, "match_host") != nullptr && cmd.GetBool("match-host");
  cli::RemoveFlag(flags, "match_host");
  // Secrets read from standard input join the flags before the properties are built, where they
  // stay text.
  TRY(ReadStdinSecrets(cmd, flags, kind.secrets));

  auto properties = TRY(buildProperties(session, kind, flags, matchHost));
  cmd.SilenceUsage();

  std::string method = "iscsi." + kind.name + (update ? ".update" : ".create");
  json::array params;
  if (!update) {
    // E.g. an auth created with only --tag and --user fails with "[secret]" before any call.
    std::vector<std::string> missing;
    for (const auto& key : kind.requiredOnCreate) {
      if (!properties.contains(key)) missing.push_back(key);
    }
    if (!missing.empty()) {
      return Fail("An iSCSI " + kind.name +
                  " also requires these attributes to be set on creation: " + bracketed(missing));
    }
    params.push_back(std::move(properties));
  } else if (!idText.empty()) {
    // An explicit id is sent as a number when it is all digits.
    params = json::array{idValue(idText), std::move(properties)};
  } else {
    auto id = TRY(searchObjectToUpdate(session, kind, properties));
    // Nothing would change, so the command succeeds without a call.
    if (!id) return {};
    params = json::array{std::move(*id), std::move(properties)};
  }

  if (DebugEnabled()) PrintLine(method);
  DebugJson(withoutSecrets(params));
  // This is one direct call, not a bulk job.
  ApiReply reply = ApiCall(session, method, kDefaultCallTimeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  // The reply is shown only in debug mode; an auth reply is masked like the parameters, and one
  // that is not JSON is not shown.
  if (!DebugEnabled()) return {};
  if (kind.name != "auth") {
    DebugRaw(reply.raw);
  } else if (auto answer = ParseJson(reply.raw)) {
    DebugJson(withoutSecrets(*answer));
  }
  return {};
}

Result<void> iscsiCrudDelete(cli::Command& cmd, Session& session, const std::vector<std::string>& terms,
                             std::string_view kindName) {
  // Without terms the search would match every object of the kind.
  if (terms.empty()) {
    return Fail(fmt::format("Nothing to delete: name the {}s to delete by id or search term", kindName));
  }
  cmd.SilenceUsage();
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  auto found = TRY(iscsiCrudQuery(session, kindName, terms, {}, params));

  // A dry run reports from the query and deletes nothing.
  if (cmd.GetBool("dry-run")) return dryRunDelete(kindNamed(kindName), terms, found);
  // In display order: numeric ids ascending, then the others.
  GetListFromQueryResponse(&found);
  // The key lists were just put in order by that call, whose rows go unused.
  json::array lists;
  // Each id is one parameter list, numbers as numbers and others as text.
  for (std::int64_t id : found.intKeys) lists.push_back(json::array{id});
  for (const auto& id : found.strKeys) lists.push_back(json::array{json::string(id)});
  const auto count = lists.size();
  if (count > 0) {
    // Ten seconds per id plus ten, e.g. 40 seconds for three ids.
    const auto timeout = 10 * static_cast<std::int64_t>(count) + 10;
    BulkReply reply =
        MaybeBulkApiCallArray(session, "iscsi." + std::string(kindName) + ".delete", timeout, lists, true);
    if (reply.error) return Fail(*reply.error);
    DebugRaw(reply.raw);
  }
  // The count is of the ids sent; a search that matched none prints e.g. "Deleted 0 targets".
  PrintLine(fmt::format("Deleted {} {}s", count, kindName));
  return {};
}

}  // namespace qx::commands
