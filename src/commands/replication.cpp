// The replication group: replication start.

#include "commands/replication.h"

#include <algorithm>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/query.h"
#include "cli/command.h"
#include "cli/flag_maps.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "util/debug.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
namespace json = boost::json;

// Long help of replication start; buildParameters sets the transport member to LOCAL, which
// matches its last sentence.
constexpr const char* kStartLongHelp =
    "Start replicating a dataset from one pool to another, locally or across any network.\n"
    "A replication specifier can either be \"<host>:<dataset>\" or just \"<dataset>\" if local.\n"
    "Currently, only local to local replication is supported.";

// What the debug output shows in place of an encryption key.
constexpr const char* kHiddenSecret = "********";

// The stdin input of the encryption key: startReplication hands it to ReadStdinSecrets before
// buildParameters reads the given options, so a key read there is among the options that are sent,
// and startOptions adds the first option that SecretStdinOptions builds from it.
const std::vector<StdinSecret> kEncryptionKeyInput{{"encryption-key", "encryption key"}};

// Allowed values of each enum option, under the option's name; startOptions attaches them with
// WithValues and replicationRegistry collects them, so the option definitions and the parsing of
// values check against the same lists.
const EnumValues kDirection{"direction", {"push", "pull"}};
const EnumValues kRetentionPolicy{"retention-policy", {"source", "custom", "none"}};
const EnumValues kNetcatActiveSide{"netcat-active-side", {"local", "remote"}};
const EnumValues kEncryptionKeyFormat{"encryption-key-format", {"hex", "passphrase"}};
const EnumValues kReadonlyPolicy{"readonly-policy", {"set", "require", "ignore"}};
const EnumValues kLifetimeUnit{"lifetime-unit", {"hour", "day", "week", "month", "year"}};
const EnumValues kCompression{"compression", {"lz4", "pigz", "plzip"}};
const EnumValues kLoggingLevel{"logging-level", {"debug", "info", "warning", "error"}};

// Built on first call as a function-local static, so every caller shares one registry; it holds
// pointers to the namespace-scope lists above, which live as long as the program.
const cli::EnumRegistry& replicationRegistry() {
  static const cli::EnumRegistry registry =
      MakeRegistry({&kDirection, &kRetentionPolicy, &kNetcatActiveSide, &kEncryptionKeyFormat, &kReadonlyPolicy,
                    &kLifetimeUnit, &kCompression, &kLoggingLevel});
  return registry;
}

// Options sent under another member name, whatever was set before them.
struct RenamedOption {
  // The option's snake-case name as it appears among the command's given flags.
  std::string_view option;
  // The parameter member that the option's value is stored under.
  std::string_view member;
};
// aux_properties goes out as properties and readonly_policy as readonly; buildParameters lets
// these two overwrite a member that --options already set, unlike every other given option.
constexpr RenamedOption kRenamed[] = {{"aux_properties", "properties"}, {"readonly_policy", "readonly"}};

// Copies each text into a JSON array of strings, keeping their order; reserving first avoids
// regrowth for long lists.
json::array stringArray(const std::vector<std::string>& texts) {
  json::array list;
  list.reserve(texts.size());
  for (const auto& text : texts) list.emplace_back(json::string(text));
  return list;
}

// Splits on commas, so "a,b" becomes ["a","b"].
json::array stringList(const std::string& text) { return stringArray(Split(text, ",")); }

// key=value pairs as an object.
Result<json::object> pairsObject(const std::string& text) {
  json::object object;
  // A pair that fails to parse ends the call with that error through TRY; the replication registry
  // is passed along, as for --options.
  TRY(cli::WriteKvArrayToMap(object, cli::ConvertParamsStringToKvArray(text), &replicationRegistry()));
  return object;
}

// A comma-separated list of task numbers.
Result<json::array> taskNumbers(const std::string& text) {
  json::array numbers;
  // Each comma-separated item is trimmed of spaces, tabs and newlines before parsing, so "1, 2"
  // gives [1, 2].
  for (const auto& item : Split(text, ",")) {
    const auto first = item.find_first_not_of(" \t\n");
    const auto last = item.find_last_not_of(" \t\n");
    // An empty or all-blank item has no first non-blank character and fails like a non-number. The
    // length last - first + 1 keeps the last non-blank character: for " 7 " first and last are
    // both 1, so one character is parsed.
    auto number = first == std::string::npos
                      ? std::nullopt
                      : ParseDecimalInteger(std::string_view(item).substr(first, last - first + 1));
    // The message quotes the whole option text, not just the bad item.
    if (!number) return Fail(fmt::format("--periodic-snapshot-tasks requires a list of integers (not \"{}\")", text));
    numbers.emplace_back(*number);
  }
  return numbers;
}

// The member value of one given option that has no fixed place in the object.
Result<json::value> optionValue(const std::string& name, const std::string& type, const std::string& text) {
  // Options with list or object values are matched by name first. Example: --properties-exclude
  // mountpoint,quota becomes ["mountpoint","quota"].
  if (name == "properties_exclude") return json::value(stringList(text));
  // Both take key=value pairs: --restrict-schedule hour=1,minute=0 becomes an object with members
  // hour and minute.
  if (name == "properties_override" || name == "restrict_schedule") {
    auto object = TRY(pairsObject(text));
    return json::value(std::move(object));
  }
  if (name == "periodic_snapshot_tasks") {
    auto numbers = TRY(taskNumbers(text));
    return json::value(std::move(numbers));
  }
  // Free text (a key, a path, an address) travels as typed: a passphrase of
  // digits must not turn into a number.
  if (type == "string" && !replicationRegistry().contains(name)) return json::value(json::string(text));
  // Enum options (names in the registry) and non-string options such as ints and bools are parsed
  // and checked here with the registry; an option whose type is unknown arrives with an empty type
  // and also lands here.
  return cli::ParseStringAndValidate(name, text, &replicationRegistry());
}

// Sources and the one destination, or the reason there are none.
struct Endpoints {
  std::vector<std::string> sources;
  std::string target;
};

// Every argument but the last is a source and the last is the destination; the command's
// ArgRule::AtLeast(2) keeps args.end() - 1 valid. Host parts are parsed but only dataset paths are
// kept. Empty and single-blank arguments are skipped, so sources made only of those fail at the
// first check.
Result<Endpoints> readEndpoints(const std::vector<std::string>& args) {
  auto sources = TRY(getHostAndDatasetSpecs(std::vector<std::string>(args.begin(), args.end() - 1)));
  auto target = TRY(getHostAndDatasetSpecs({args.back()}));
  if (sources.datasets.empty()) return Fail("No dataset source(s) were given");
  if (target.datasets.empty()) return Fail("No dataset target was given");
  if (target.datasets.size() > 1) return Fail("Only one dataset target is allowed");
  return Endpoints{std::move(sources.datasets), std::move(target.datasets.front())};
}

// The job's parameter object from the endpoints and the command's options
// (their snapshot checked, with the given ones in it); consumes the given
// options that it places itself.
Result<json::object> buildParameters(const cli::Command& cmd, cli::typeFlagMaps& flags, const Endpoints& endpoints) {
  // Read from the command rather than from flags, so the values are at hand even after RemoveFlag
  // drops them below; an option that was not given reads as its empty default.
  const std::string main = cmd.GetString("naming-schema-main");
  const std::string aux = cmd.GetString("naming-schema-aux");
  const std::string regex = cmd.GetString("name-regex");
  const std::string exclude = cmd.GetString("exclude");
  const std::string options = cmd.GetString("options");

  json::object object;
  // The snapshot has checked the enum values; the server takes them in upper case.
  object["direction"] = ToUpper(cmd.GetString("direction"));
  // Set before the --options pairs are written into the same object.
  object["transport"] = "LOCAL";
  object["source_datasets"] = stringArray(endpoints.sources);
  object["target_dataset"] = endpoints.target;
  // recursive and retention_policy are sent whether or not they were given; retention_policy with
  // its default none becomes NONE.
  object["recursive"] = cmd.GetBool("recursive");
  object["retention_policy"] = ToUpper(cmd.GetString("retention-policy"));
  // A comma list of schemas: -n auto-%Y,daily-%d sends naming_schema ["auto-%Y","daily-%d"]; an
  // empty option sends no member.
  if (!main.empty()) object["naming_schema"] = stringList(main);
  if (!aux.empty()) object["also_include_naming_schema"] = stringList(aux);
  // Removed whether empty or not, so the loop below never sends their raw comma text under the
  // option names.
  cli::RemoveFlag(flags, "naming_schema_main");
  cli::RemoveFlag(flags, "naming_schema_aux");
  if (!regex.empty()) object["name_regex"] = regex;
  // An empty regex names none; its text never travels.
  cli::RemoveFlag(flags, "name_regex");

  // Each excluded item must name a dataset, else the command fails here; host parts are dropped,
  // and empty items are skipped by getHostAndDatasetSpecs.
  auto excluded = TRY(getHostAndDatasetSpecsFromString(exclude));
  if (!excluded.datasets.empty()) object["exclude"] = stringArray(excluded.datasets);
  // An empty exclusion list means nothing is excluded; its text never travels.
  cli::RemoveFlag(flags, "exclude");

  if (!options.empty()) {
    // Written after all members above, into the same object; the loop below then skips any given
    // option whose member is already there.
    TRY(cli::WriteKvArrayToMap(object, cli::ConvertParamsStringToKvArray(options), &replicationRegistry()));
  }
  // Empty options set nothing; their text never travels either.
  cli::RemoveFlag(flags, "options");

  // Only the given options still in usedFlags after the removals above are visited. Example:
  // --sudo is sent as sudo through optionValue, while --direction is skipped because direction is
  // already in the object in its upper-cased form.
  for (const auto& [name, text] : flags.usedFlags) {
    auto renamed = std::find_if(std::begin(kRenamed), std::end(kRenamed),
                                [&](const RenamedOption& r) { return r.option == name; });
    std::string member = renamed != std::end(kRenamed) ? std::string(renamed->member) : name;
    // A renamed option is exempt from the skip: --readonly-policy sets readonly even if --options
    // set readonly before.
    if (renamed == std::end(kRenamed) && object.contains(member)) continue;
    // An option with no known type gets an empty type, which bypasses the free-text branch of
    // optionValue.
    const auto type = flags.allTypes.find(name);
    // A value that fails to parse ends the whole build through TRY, so nothing is sent.
    object[member] = TRY(optionValue(name, type != flags.allTypes.end() ? type->second : std::string(), text));
  }
  return object;
}

}  // namespace

// hosts and datasets grow together, one entry per kept text, so they stay parallel. Only the first
// colon splits: "srv:tank/a" gives host srv and dataset tank/a, while ":tank" and "srv:" fail. A
// text without a colon gets an empty host.
Result<typeHostAndDatasetSpecs> getHostAndDatasetSpecs(const std::vector<std::string>& texts) {
  typeHostAndDatasetSpecs result;
  for (const auto& text : texts) {
    if (text.empty() || text == " ") continue;
    std::string host;
    std::string_view dataset = text;
    if (auto colon = text.find(':'); colon != std::string::npos) {
      if (colon == 0 || colon + 1 == text.size()) {
        return Fail(fmt::format("Invalid spec \"{}\": must conform to <host>:<dataset> or <dataset>", text));
      }
      host = text.substr(0, colon);
      dataset = std::string_view(text).substr(colon + 1);
    }
    // The error names the classified value and the whole text; the classified value, not the raw
    // text, is what gets stored.
    IdentifiedObject object = IdentifyObject(dataset);
    if (object.kind != "dataset") return Fail(fmt::format("\"{}\" is not a dataset ({})", object.value, text));
    result.hosts.push_back(std::move(host));
    result.datasets.push_back(std::move(object.value));
  }
  return result;
}

Result<typeHostAndDatasetSpecs> getHostAndDatasetSpecsFromString(std::string_view text) {
  // "tank/a,tank/b" gives two datasets; any empty item from the split is skipped.
  return getHostAndDatasetSpecs(Split(text, ","));
}

// Checks run before anything is sent: the options with the replication registry, at least one name
// filter, then the endpoints. The stdin key must be read before buildParameters, which takes the
// given options from flags. Only after the parameters are built and shown is usage silenced and
// the job started.
Result<void> startReplication(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  auto flags = TRY(cli::GetCommandFlags(cmd, false, &replicationRegistry()));
  // The check reads the options' text, so -R given an empty string counts as not given.
  if (cmd.GetString("naming-schema-main").empty() && cmd.GetString("naming-schema-aux").empty() &&
      cmd.GetString("name-regex").empty()) {
    return Fail("At least one of -n, -N and -R must be provided. To include all, pass -R \".*\".");
  }
  auto endpoints = TRY(readEndpoints(args));
  TRY(ReadStdinSecrets(cmd, flags, kEncryptionKeyInput));
  auto object = TRY(buildParameters(cmd, flags, endpoints));

  // The debug output never shows an encryption key.
  json::object shown = object;
  if (shown.contains("encryption_key")) shown["encryption_key"] = kHiddenSecret;
  DebugJson(json::array{shown});
  cmd.SilenceUsage();

  // The parameter object is moved in as the only element of the argument array.
  auto job = TRY(ApiCallAsync(session, "replication.run_onetime", json::array{std::move(object)}));
  // An answer without a job number means nothing will be replicated.
  if (job < 0) return Fail("The server started no replication job");
  // The job number is the command's only output.
  PrintLine(std::to_string(job));
  return {};
}

namespace {

// Option names here are kebab-case; the given ones are reported in snake case, which is what
// RemoveFlag, kRenamed and optionValue match on. Defaults such as push and none are what
// buildParameters reads for direction and retention-policy when they are not given.
std::vector<cli::Option> startOptions() {
  using cli::BoolOption;
  using cli::IntOption;
  using cli::StringOption;
  using cli::WithPageHelp;
  return {
      WithPageHelp(StringOption("exclude", 'e', "", ""),
                   "Datasets below the sources to leave out, separated by commas."),
      WithPageHelp(BoolOption("recursive", 'r', false, ""), "Also replicate the children of the source datasets."),
      WithPageHelp(StringOption("options", 'o', "", ""),
                   "Further members of the job's parameters as key=value pairs separated by commas, for "
                   "example allow_from_scratch=true."),
      WithPageHelp(StringOption("direction", 'd', "push", WithValues("", kDirection)),
                   "Whether the server sends the datasets to the destination (push) or fetches them (pull)."),
      WithPageHelp(StringOption("retention-policy", 'p', "none", WithValues("", kRetentionPolicy)),
                   "Which snapshots the destination keeps: those still on the source, those within "
                   "--lifetime-value and --lifetime-unit (custom), or all of them (none)."),
      WithPageHelp(StringOption("naming-schema-main", 'n', "", ""),
                   "The names of the snapshots to replicate, as strftime-like schemas such as "
                   "auto-%Y-%m-%d_%H-%M, separated by commas."),
      WithPageHelp(StringOption("naming-schema-aux", 'N', "", ""),
                   "Further naming schemas of snapshots to replicate, separated by commas, beside those of "
                   "--naming-schema-main."),
      WithPageHelp(StringOption("name-regex", 'R', "", ""),
                   "Replicate the snapshots whose names match this regular expression; \".*\" takes them all."),
      WithPageHelp(IntOption("ssh-credentials", 0, 0, ""),
                   "The id of the server's SSH connection to replicate through, for replication to another host."),
      WithPageHelp(StringOption("netcat-active-side", 0, "local", WithValues("", kNetcatActiveSide)),
                   "For replication over netcat: which side opens the connection."),
      WithPageHelp(StringOption("netcat-active-side-listen-address", 0, "", ""),
                   "For replication over netcat: the address that the active side listens on."),
      WithPageHelp(IntOption("netcat-active-side-port-min", 0, 0, ""),
                   "For replication over netcat: the lowest port the active side may listen on."),
      WithPageHelp(IntOption("netcat-active-side-port-max", 0, 0, ""),
                   "For replication over netcat: the highest port the active side may listen on."),
      WithPageHelp(StringOption("netcat-passive-side-connect-address", 0, "", ""),
                   "For replication over netcat: the address that the passive side connects to."),
      WithPageHelp(BoolOption("sudo", 0, false, ""), "Run the ZFS commands on the other host through sudo."),
      WithPageHelp(BoolOption("aux-properties", 0, true, ""), "Send the datasets' properties along with their data."),
      WithPageHelp(StringOption("properties-exclude", 0, "", ""),
                   "Dataset properties not to send, separated by commas."),
      WithPageHelp(StringOption("properties-override", 0, "", ""),
                   "Dataset properties to set on the destination in place of the source's, as key=value pairs "
                   "separated by commas."),
      WithPageHelp(BoolOption("replicate", 0, false, ""),
                   "Send the whole dataset tree as a replication stream, with every snapshot, property and "
                   "child (zfs send -R)."),
      WithPageHelp(BoolOption("encryption", 0, false, ""), "Encrypt the destination datasets."),
      WithPageHelp(BoolOption("encryption-inherit", 0, false, ""),
                   "Have the destination datasets inherit the encryption of their parent."),
      WithPageHelp(StringOption("encryption-key", 0, "", ""),
                   "The key for the encrypted destination. The process list and the shell history show it: "
                   "prefer --encryption-key-stdin."),
      SecretStdinOptions(kEncryptionKeyInput).front(),
      WithPageHelp(StringOption("encryption-key-format", 0, "passphrase", WithValues("", kEncryptionKeyFormat)),
                   "Whether --encryption-key is a passphrase or hexadecimal."),
      WithPageHelp(StringOption("encryption-key-location", 0, "", ""),
                   "Where the server keeps the key of the encrypted destination, such as a file path."),
      WithPageHelp(StringOption("periodic-snapshot-tasks", 0, "", ""),
                   "The ids of the server's periodic snapshot tasks whose snapshots are replicated, separated "
                   "by commas."),
      WithPageHelp(StringOption("restrict-schedule", 0, "", ""),
                   "When the job may run, as key=value pairs of a schedule (minute, hour, dom, month, dow, "
                   "begin, end) separated by commas."),
      WithPageHelp(BoolOption("allow-from-scratch", 0, false, ""),
                   "Destroy the destination's snapshots and send everything again when source and destination "
                   "have no snapshot in common."),
      WithPageHelp(StringOption("readonly-policy", 0, "set", WithValues("", kReadonlyPolicy)),
                   "What becomes of the destination's readonly property: set it, require it to be set "
                   "already, or leave it alone."),
      WithPageHelp(BoolOption("hold-pending-snapshots", 0, false, ""),
                   "Keep the source snapshots that are not yet replicated from being destroyed."),
      WithPageHelp(IntOption("lifetime-value", 0, 0, ""),
                   "With --retention-policy custom: how many --lifetime-unit units the destination keeps a "
                   "snapshot."),
      WithPageHelp(StringOption("lifetime-unit", 0, "hour", WithValues("", kLifetimeUnit)),
                   "With --retention-policy custom: the unit of --lifetime-value."),
      WithPageHelp(StringOption("compression", 0, "lz4", WithValues("", kCompression)),
                   "How the stream is compressed on its way (for replication over SSH)."),
      WithPageHelp(cli::Int64Option("speed-limit", 0, 0, ""),
                   "The most bytes per second the stream may carry; 0 for no limit."),
      WithPageHelp(BoolOption("large-block", 0, true, ""),
                   "Send blocks larger than 128 KiB as they are (zfs send -L)."),
      WithPageHelp(BoolOption("embed", 0, false, ""),
                   "Send blocks that are embedded in their block pointers as they are (zfs send -e)."),
      WithPageHelp(BoolOption("compressed", 0, true, ""), "Send blocks compressed as they are stored (zfs send -c)."),
      WithPageHelp(IntOption("retries", 0, 5, ""), "How many times a failed replication is tried again."),
      WithPageHelp(StringOption("logging-level", 0, "warning", WithValues("", kLoggingLevel)),
                   "How much the job writes to the server's log."),
      WithPageHelp(BoolOption("exclude-mountpoint-property", 0, true, ""),
                   "Leave the mountpoint property out of what is sent."),
      WithPageHelp(BoolOption("only-from-scratch", 0, false, ""),
                   "Replicate only when the destination dataset does not exist yet."),
  };
}

// The group's single row; ArgRule::AtLeast(2) guarantees the source and destination that
// readEndpoints splits, and the shared registry lets the command check enum values.
std::vector<cli::CommandSpec> replicationRows() {
  return {
      {.use = "start <sources>... <destination> <-n|-N|-R> <name filter>",
       .shortHelp = "Start replicating a dataset from one pool to another, locally or across any network",
       .longHelp = kStartLongHelp,
       .pageExamples = "# Copy the snapshots named by a schema into another pool\n"
                       "quarrix_ctl replication start tank/projects backup/projects -n auto-%Y-%m-%d_%H-%M\n"
                       "# Every snapshot of a dataset and its children\n"
                       "quarrix_ctl replication start -r tank/vms backup/vms -R \".*\"",
       .args = ArgRule::AtLeast(2),
       .run = cli::WrapCommandFunc(startReplication),
       .options = startOptions(),
       .complete = CompleteDatasets(),
       .enums = &replicationRegistry()},
  };
}

}  // namespace

// replication, backup and repl all name this group; a bare call prints help.
cli::CommandSpec ReplicationGroup() {
  return GroupRow({.use = "replication",
                   .aliases = {"backup", "repl"},
                   .shortHelp = "Replicate a dataset from one pool to another, locally or across any network",
                   .pageExamples = "quarrix_ctl replication start tank/projects backup/projects -n auto-%Y-%m-%d",
                   .body = cli::BodyKind::HelpIfBare},
                  replicationRows);
}

}  // namespace qx::commands
