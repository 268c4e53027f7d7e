/*
 * Implements the config command group, which adds, edits, lists, shows and removes named
 * connections kept in a JSON object whose "hosts" member maps each name to an entry with url,
 * api_key and optional debug, allow_insecure and daemon_socket. add and set first resolve the API
 * key, check that every text is valid UTF-8 and, unless --no-verify is given, verify the host
 * through the network kit. Only then do they take the configuration lock to load, edit and save
 * the file. set reloads the file under the lock, so changes saved while the server was being
 * checked are kept. list and show read without the lock, and show masks each API key before
 * printing.
 */
#include <cerrno>
#include <cstdio>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "cli/command.h"
#include "cli/config_file.h"
#include "cli/global_completion.h"
#include "cli/globals.h"
#include "cli/wrappers.h"
#include "commands/config_internal.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "commands/network_kit.h"
#include "util/files.h"
#include "util/json.h"
#include "util/os_error.h"
#include "util/server_address.h"
#include "util/strings.h"
#include "util/terminal_input.h"

namespace qx::commands {
namespace {

namespace json = boost::json;
using cli::ArgRule;
using cli::BodyKind;

// The command list in this text is written by hand and is not generated from configRows, so a
// renamed or added subcommand must be changed here too.
constexpr const char* kConfigLongHelp =
    "Manage Quarrix connection configurations.\n\t\nAvailable Commands:\n"
    "  login                             - Interactively add a new connection\n"
    "  add <name> [parameters...]    - Non-interactively add a new connection\n"
    "  set <name> [parameters...]    - Update parameters in config file\n"
    "  list                              - Lists all saved connections\n"
    "  show                              - Display the raw contents of the configuration file\n"
    "  remove <name>                 - Remove a saved connection by name";

constexpr const char* kConfigExamples =
    "  # Add a new connection interactively\n"
    "  quarrix_ctl config login\n"
    "\n"
    "  # Add a new connection non-interactively\n"
    "  quarrix_ctl config add myserver --host 10.0.0.10 --api-key \"your-api-key\"\n"
    "\n"
    "  # List all saved connections\n"
    "  quarrix_ctl config list\n"
    "\n"
    "  # Remove a connection\n"
    "  quarrix_ctl config remove myserver";

// The manual page lists the commands in a section of its own.
constexpr const char* kConfigPageHelp =
    "Manage Quarrix connection configurations: named connections, each with a server address, an API key "
    "and whether the server's certificate is checked, kept in ~/.quarrix_ctl/config.json (mode 0600). Every "
    "command uses the connection named by --config (-C), else the first one, unless --host (-H) names a "
    "server.";

// Used by both add and set as the help text of their --no-verify option, as the next constant is
// for --api-key-stdin.
constexpr const char* kNoVerifyHelp = "Don't verify the new host and API key before updating the config";
constexpr const char* kApiKeyStdinHelp =
    "Read the API key from the first line of standard input, keeping it off the command line";

// What config show prints in place of every stored API key.
constexpr const char* kApiKeyMask = "********";

// Flushes stdout after printing so the confirmation is written out at once, even when stdout is
// buffered because it is not a terminal.
void printSaved(std::string_view name, std::string_view host, std::string_view path) {
  fmt::print("Configuration for '{}' (connecting to {}) saved to {}\n", name, host, path);
  std::fflush(stdout);
}

// Sets debug, allow_insecure and daemon_socket in the entry for those of the
// three options that were given.
void applyOptional(const cli::Command& cmd, json::object& entry) {
  // Changed tells an option the user gave apart from its default. An absent option leaves the
  // entry's stored member, or its absence, untouched, while an option given as false is written as
  // false.
  if (cmd.Changed("debug")) entry["debug"] = cmd.GetBool("debug");
  if (cmd.Changed("allow-insecure")) entry["allow_insecure"] = cmd.GetBool("allow-insecure");
  if (cmd.Changed("daemon-socket")) entry["daemon_socket"] = cmd.GetString("daemon-socket");
}

// The API key the options give: --api-key, else one line of standard input
// with --api-key-stdin, else, when useEnvironment, the QUARRIX_API_KEY
// variable; empty without any of them.
Result<std::string> givenApiKey(const cli::Command& cmd, bool useEnvironment) {
  // The key options are checked in order of precedence. --api-key together with --api-key-stdin is
  // refused rather than letting one of them win unnoticed.
  std::string key = cmd.GetString("api-key");
  if (cmd.GetBool("api-key-stdin")) {
    if (!key.empty()) return Fail("--api-key and --api-key-stdin cannot be used together");
    // The key is read only when --api-key-stdin is given, and the prompt is passed along with it.
    // A read failure is reported with the reader's own message.
    auto line = ReadSecretInput("Enter the API key: ");
    if (!line) return Fail("Failed to read the API key from standard input: " + line.error().message);
    // Surrounding whitespace, such as the newline ending the line, is trimmed. An empty line
    // yields an empty key, which add rejects and set treats as no key given.
    return TrimSpace(*line);
  }
  // The environment is consulted only when no option supplied a key. set passes false, so a
  // variable left in the environment cannot replace the key stored for the connection.
  if (key.empty() && useEnvironment) key = cli::ApiKeyFromEnvironment();
  return key;
}

// Refuses texts that the file cannot hold (JSON text is UTF-8), before the
// server is contacted or anything is written.
Result<void> checkStorable(std::string_view name, const cli::Command& cmd, const std::string& apiKey) {
  // Every field is checked as the options give it, and the first one that is not valid UTF-8 names
  // itself in the error, for example "The host is not valid UTF-8 text".
  const std::pair<std::string_view, std::string> fields[] = {{"connection name", std::string(name)},
                                                             {"host", cmd.GetString("host")},
                                                             {"API key", apiKey},
                                                             {"daemon socket path", cmd.GetString("daemon-socket")}};
  for (const auto& [what, text] : fields) {
    if (!IsValidUtf8(text)) return Fail(fmt::format("The {} is not valid UTF-8 text", what));
  }
  return {};
}

// Takes the configuration lock, loads the file, lets change edit it and
// saves it; the lock is held only for these steps.
template <class Change>
Result<void> editConfigLocked(const std::string& path, Change change) {
  // The file is loaded only after the lock is taken, so the change applies to its latest saved
  // contents. A failure in any step returns before saveConfig, leaving the file as it was.
  auto lock = TRY(cli::ConfigLock::Acquire(path));
  auto config = TRY(cli::loadConfig(path));
  TRY(change(config));
  return cli::saveConfig(path, config);
}

// The named entry of a loaded configuration (null when loading failed), for
// config set.
Result<json::object*> findEntryForSet(json::object* config, const std::string& name) {
  // config is null when the caller's load failed, so a load error is reported with the same "Could
  // not find hosts" message as a file without hosts.
  json::value* hosts = config ? config->if_contains("hosts") : nullptr;
  // An empty hosts object is treated like a missing one, since it has no connection to set.
  if (!hosts || !hosts->is_object() || hosts->get_object().empty()) {
    return Fail("Could not find hosts in config file");
  }
  json::value* entry = hosts->get_object().if_contains(name);
  // A member that is not an object, or is an empty object, counts as absent, so set only ever
  // edits a real connection entry.
  if (!entry || !entry->is_object() || entry->get_object().empty()) {
    return Fail(fmt::format("Could not find host \"{}\" in config file", name));
  }
  // The pointer points into config's hosts object and stays usable only while that object is alive
  // and its members are not inserted or erased.
  return &entry->get_object();
}

// The entry's member as a non-empty string, if it is one.
std::string entryString(const json::object& entry, std::string_view key) {
  // A missing member, or one that is not a string, gives an empty string, which the callers treat
  // as "not stored".
  const json::value* value = entry.if_contains(key);
  return value && value->is_string() ? std::string(value->get_string()) : std::string();
}

// Adds the named connection or replaces it. An existing entry of the same name is overwritten
// whole, so members that the new options do not set, such as debug, are dropped.
Result<void> addHost(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  std::string host = cmd.GetString("host");
  if (host.empty()) return Fail("Hostname cannot be empty");
  // add passes true so that QUARRIX_API_KEY can supply the key, in line with KeyVariable::Keep in
  // its command row.
  auto givenKey = TRY(givenApiKey(cmd, true));
  std::string apiKey = givenKey;
  if (apiKey.empty()) return Fail("API key cannot be empty");
  TRY(checkStorable(name, cmd, apiKey));
  if (!cmd.GetBool("no-verify")) {
    // Only an explicit --allow-insecure given as true relaxes the check. When the option is left
    // out, the certificate is checked.
    bool allowInsecure = cmd.Changed("allow-insecure") && cmd.GetBool("allow-insecure");
    // Verification runs before the lock is taken, so a slow server does not hold up other config
    // commands. A failure returns before the file is touched.
    TRY(GetNetworkKit()->verifyHost(host, apiKey, allowInsecure));
  }
  std::string path = configFilePath();
  TRY(editConfigLocked(path, [&](json::object& config) -> Result<void> {
    json::object entry;
    entry["url"] = host;
    entry["api_key"] = apiKey;
    applyOptional(cmd, entry);
    // An entry already stored under this name is replaced by the freshly built one.
    config["hosts"].get_object()[name] = std::move(entry);
    return {};
  }));
  printSaved(name, host, path);
  return {};
}

// Updates only the members whose options were given and keeps the rest of the stored entry. The
// host and key used for verification fall back to the stored ones.
Result<void> setConfig(cli::Command& cmd, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  // false keeps QUARRIX_API_KEY out of set: the key changes only through --api-key or
  // --api-key-stdin.
  auto givenKey = TRY(givenApiKey(cmd, false));
  TRY(checkStorable(name, cmd, givenKey));
  std::string path = configFilePath();

  // This load takes no lock. The copy only supplies the stored url, api_key and allow_insecure for
  // verification and is never saved.
  auto config = cli::loadConfig(path);
  // A failed load is passed as null and is reported as "Could not find hosts in config file".
  auto entry = TRY(findEntryForSet(config ? &*config : nullptr, name));
  std::string host = cmd.GetString("host");
  // For example, "set prod --api-key K" leaves out --host, so verification uses the stored url
  // together with the new key K.
  if (host.empty()) host = entryString(*entry, "url");
  if (host.empty()) return Fail("Hostname cannot be empty");
  const bool keyGiven = !givenKey.empty();
  std::string apiKey = keyGiven ? givenKey : entryString(*entry, "api_key");
  if (apiKey.empty()) return Fail("API key cannot be empty");
  // The certificate check uses the option when it was given, else the stored allow_insecure when
  // it is a bool, else false, meaning the certificate is checked.
  bool allowInsecure = false;
  if (cmd.Changed("allow-insecure")) {
    allowInsecure = cmd.GetBool("allow-insecure");
  } else if (const json::value* stored = entry->if_contains("allow_insecure"); stored && stored->is_bool()) {
    allowInsecure = stored->get_bool();
  }

  if (!cmd.GetBool("no-verify")) {
    TRY(GetNetworkKit()->verifyHost(host, apiKey, allowInsecure));
  }

  // The file may have changed during the check: apply the change to what it
  // holds now.
  TRY(editConfigLocked(path, [&](json::object& current) -> Result<void> {
    // The entry is looked up again in the freshly loaded copy. If another process removed it in
    // the meantime, set fails and nothing is saved.
    auto fresh = TRY(findEntryForSet(&current, name));
    json::object& stored = *fresh;
    // url and api_key are written only when their options were given, so the stored values used as
    // fallbacks above are never rewritten.
    if (!cmd.GetString("host").empty()) stored["url"] = host;
    if (keyGiven) stored["api_key"] = apiKey;
    applyOptional(cmd, stored);
    return {};
  }));
  // The host printed may be the stored url rather than one given on the command line.
  printSaved(name, host, path);
  return {};
}

// Prints only the connection names, in the order of the hosts object. It takes no lock because it
// writes nothing.
Result<void> listConfigs(cli::Command&, const std::vector<std::string>&) {
  std::string path = configFilePath();
  auto text = readConfigText(path);
  if (!text) return Fail(fmt::format("Failed to read config file {}: {}", path, text.error().message));
  // A missing file comes back as an empty optional and is reported as a message with success, not
  // as an error.
  if (!*text) {
    PrintLine("No configurations found (config file does not exist)");
    return {};
  }
  // Unlike a missing file, a file that cannot be parsed is an error.
  auto config = ParseJsonObject(**text, WholeNumbers::AsInteger);
  if (!config) return Fail(fmt::format("Failed to parse config file {}: {}", path, config.error().message));
  const json::value* hosts = config->if_contains("hosts");
  // A missing hosts member, one that is not an object, and an empty one all print the same
  // message.
  if (!hosts || !hosts->is_object() || hosts->get_object().empty()) {
    PrintLine("No connections configured");
    return {};
  }
  PrintLine("Available connection names:");
  for (const auto& member : hosts->get_object()) fmt::print("  {}\n", std::string_view(member.key()));
  return {};
}

// Replaces the api_key of every connection entry by the mask.
void maskApiKeys(json::value& config) {
  // Works on the raw parsed value, so show can print a file whose top level is not an object. Such
  // a file, host members that are not objects and entries without api_key are left as they are.
  if (!config.is_object()) return;
  json::value* hosts = config.get_object().if_contains("hosts");
  if (!hosts || !hosts->is_object()) return;
  for (auto& member : hosts->get_object()) {
    if (!member.value().is_object()) continue;
    // Only an existing api_key is replaced, whatever its type; no member is added to an entry that
    // lacks one.
    if (json::value* key = member.value().get_object().if_contains("api_key")) *key = kApiKeyMask;
  }
}

Result<void> showConfig(cli::Command&, const std::vector<std::string>&) {
  std::string path = configFilePath();
  auto text = readConfigText(path);
  // Unlike list, show treats a missing file as an error, turning it into the system's "open" error
  // text for ENOENT with the path.
  if (text && !*text) text = Fail(PathErrorText("open", path, ENOENT));
  if (!text) return Fail(fmt::format("Failed to read config file {}: {}", path, text.error().message));
  // ParseJson accepts any JSON value, so the file is shown even when its top level is not an
  // object.
  auto config = ParseJson(**text, WholeNumbers::AsInteger);
  if (!config) return Fail(fmt::format("Failed to parse config file {}: {}", path, config.error().message));
  maskApiKeys(*config);
  // The masked copy is what gets printed, and the file itself is never written.
  auto shown = EncodeJsonIndented(*config);
  if (!shown) return Fail("Failed to format config file: " + shown.error().message);
  fmt::print("Configuration file: {}\n\n{}\n", path, *shown);
  return {};
}

Result<void> removeConfig(cli::Command&, const std::vector<std::string>& args) {
  const std::string& name = args.at(0);
  std::string path = configFilePath();
  // The lambda is defined before the lock but runs only after it is taken, so the read sees the
  // latest saved file.
  auto readAndParse = [&]() -> Result<json::object> {
    auto text = readConfigText(path);
    if (!text) return Fail(fmt::format("Failed to read config file {}: {}", path, text.error().message));
    if (!*text) return Fail("Config file does not exist: " + path);
    auto config = ParseJsonObject(**text, WholeNumbers::AsInteger);
    if (!config) return Fail(fmt::format("Failed to parse config file {}: {}", path, config.error().message));
    return config;
  };
  // A missing file is reported without creating the lock file beside it.
  if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return Fail("Config file does not exist: " + path);

  auto lock = TRY(cli::ConfigLock::Acquire(path));
  auto config = TRY(readAndParse());
  json::value* hosts = config.if_contains("hosts");
  if (!hosts || !hosts->is_object() || hosts->get_object().empty()) {
    return Fail("No connections configured in " + path);
  }
  // erase returns the number of members it removed, so zero means no connection had this name.
  if (!hosts->get_object().erase(name)) return Fail(fmt::format("Connection with name '{}' not found", name));
  // The file is saved while the lock is still held, and the lock is released when the function
  // returns.
  TRY(cli::saveConfig(path, config));
  fmt::print("Connection '{}' has been removed from the configuration\n", name);
  return {};
}

}  // namespace

std::string configFilePath() {
  const std::string& given = cli::Globals().configFile;
  return given.empty() ? cli::getDefaultConfigPath() : given;
}

// Only ENOENT gives an empty optional. Any other failure, a permission error for example, comes
// back as the read's own error.
Result<std::optional<std::string>> readConfigText(const std::string& path) {
  int error = 0;
  auto text = ReadWholeFile(path, &error);
  if (!text && error == ENOENT) return std::optional<std::string>();
  // TRY returns the read error, if there was one, and otherwise unwraps the text into the
  // optional.
  return std::optional<std::string>(TRY(std::move(text)));
}

Result<json::object> readConfigForLogin(const std::string& path) {
  auto text = readConfigText(path);
  if (!text) return Fail(fmt::format("Error reading config file {}: {}", path, text.error().message));
  json::object config;
  if (*text) {
    auto parsed = ParseJson(**text, WholeNumbers::AsInteger);
    // A file holding JSON null is accepted and treated like a missing file. Any other top level
    // that is not an object fails as a parse error.
    if (parsed && !parsed->is_object() && !parsed->is_null()) parsed = Fail("json: not an object");
    if (!parsed) return Fail(fmt::format("Failed to parse config file {}: {}", path, parsed.error().message));
    if (parsed->is_object()) config = std::move(parsed->get_object());
  }
  // A hosts member that is not an object is replaced by an empty object and its old value is
  // discarded, so later code can treat hosts as an object.
  if (json::value* hosts = config.if_contains("hosts"); !hosts || !hosts->is_object()) {
    config["hosts"] = json::object();
  }
  return config;
}

namespace {

// The first argument completes to a saved connection's name.
cli::CommandSpec::Completer connectionName() {
  // Only the first argument completes, to a saved connection name. Later arguments get no
  // candidates.
  return [](cli::Command& cmd, const std::vector<std::string>& args, const std::string&) {
    return args.empty() ? cli::ConnectionNames(cmd) : std::vector<cli::Candidate>{};
  };
}

// Each row is one subcommand, with its use line, aliases, argument count, handler and extra
// options.
std::vector<cli::CommandSpec> configRows() {
  return {
      {.use = "login",
       .shortHelp = "Interactively add a new connection to the configuration",
       .pageExamples = "quarrix_ctl config login",
       .args = ArgRule::None(),
       .run =
           NeedsNetworkKit(cli::WrapCommandFuncWithoutApi([](cli::Command& cmd, const std::vector<std::string>& args) {
             // login hands the command and its arguments to the network kit, which carries out the
             // interactive session.
             return GetNetworkKit()->loginToHost(cmd, args);
           }))},
      {.use = "show",
       .shortHelp = "Display the contents of the configuration file",
       .pageExamples = "quarrix_ctl config show",
       .args = ArgRule::None(),
       .run = cli::WrapCommandFuncWithoutApi(showConfig)},
      {.use = "list",
       .aliases = {"ls"},
       .shortHelp = "List all saved connection names",
       .pageExamples = "quarrix_ctl config list",
       .args = ArgRule::None(),
       .run = cli::WrapCommandFuncWithoutApi(listConfigs)},
      {.use = "remove <name>",
       .aliases = {"delete", "del", "rm"},
       .shortHelp = "Remove a saved connection by name",
       .pageExamples = "quarrix_ctl config remove lab",
       .args = ArgRule::Exactly(1),
       .run = cli::WrapCommandFuncWithoutApi(removeConfig),
       .complete = connectionName()},
      {.use = "add <name> [parameters...]",
       .aliases = {"create"},
       .shortHelp = "Non-interactively add a new connection to the configuration",
       .pageExamples = "# Read the API key from standard input, so that it stays out of ps and the history\n"
                       "quarrix_ctl config add prod --host storage1.example --api-key-stdin < key.txt\n"
                       "# A server with a self-signed certificate\n"
                       "quarrix_ctl config add lab --host 10.0.0.5:8443 --allow-insecure --api-key-stdin < key.txt",
       .args = ArgRule::Exactly(1),
       // add takes the key from QUARRIX_API_KEY when no option gives it.
       .run = NeedsNetworkKit(cli::WrapCommandFuncWithoutApi(addHost), KeyVariable::Keep),
       .options = {cli::BoolOption("no-verify", 0, false, kNoVerifyHelp),
                   cli::BoolOption("api-key-stdin", 0, false, kApiKeyStdinHelp)}},
      {.use = "set <name> [parameters...]",
       .aliases = {"update"},
       .shortHelp = "Edit the configuration of the given connection",
       .pageExamples = "quarrix_ctl config set prod --host storage2.example\n"
                       "# A new API key, read from standard input\n"
                       "quarrix_ctl config set prod --api-key-stdin < key.txt",
       .args = ArgRule::Exactly(1),
       .run = NeedsNetworkKit(cli::WrapCommandFuncWithoutApi(setConfig)),
       .options = {cli::BoolOption("no-verify", 0, false, kNoVerifyHelp),
                   cli::BoolOption("api-key-stdin", 0, false, kApiKeyStdinHelp)},
       .complete = connectionName()},
  };
}

}  // namespace

// Builds the config group row. The subcommand rows are handed over as the function configRows
// rather than as a ready list.
cli::CommandSpec ConfigGroup() {
  return GroupRow({.use = "config",
                   .shortHelp = "Manage local configuration settings",
                   .longHelp = kConfigLongHelp,
                   .example = kConfigExamples,
                   .pageHelp = kConfigPageHelp,
                   .pageExamples = "# Add a new connection interactively\n"
                                   "quarrix_ctl config login\n"
                                   "\n"
                                   "# Add a new connection, reading its API key from standard input\n"
                                   "quarrix_ctl config add myserver --host 10.0.0.10 --api-key-stdin < key.txt\n"
                                   "\n"
                                   "# List all saved connections\n"
                                   "quarrix_ctl config list\n"
                                   "\n"
                                   "# Remove a connection\n"
                                   "quarrix_ctl config remove myserver",
                   .body = BodyKind::HelpIfBare},
                  configRows);
}

}  // namespace qx::commands
