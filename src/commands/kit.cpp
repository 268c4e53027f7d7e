#include "commands/kit.h"

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "api/api_call.h"
#include "api/query.h"
#include "output/table_format.h"
#include "util/debug.h"
#include "util/strings.h"
#include "util/terminal_input.h"
#include "util/terminal_text.h"

namespace qx::commands {

namespace json = boost::json;

EnumRegistry MakeRegistry(const std::vector<const EnumValues*>& lists) {
  EnumRegistry registry;
  for (const EnumValues* list : lists) AddFlagsEnum(registry, list->name, list->values);
  return registry;
}

std::string WithValues(std::string_view help, const EnumValues& values) {
  EnumRegistry unused;
  return std::string(help) + AddFlagsEnum(unused, values.name, values.values);
}

cli::Option OptionWithValues(char shorthand, std::string def, std::string_view help, const EnumValues& values) {
  cli::Option option = cli::StringOption(values.name, shorthand, std::move(def), WithValues(help, values));
  option.values = values.values;
  return option;
}

void AddRows(cli::Command& parent, std::vector<cli::CommandSpec> rows) {
  for (auto& row : rows) parent.Add(std::move(row));
}

cli::CommandSpec GroupRow(cli::CommandSpec group, std::function<std::vector<cli::CommandSpec>()> rows) {
  group.populate = [rows = std::move(rows)](cli::Command& parent) { AddRows(parent, rows()); };
  return group;
}

std::function<void(cli::Command&)> OptionsWhenLookedAt(std::vector<cli::Option> (*build)()) {
  return [build](cli::Command& command) { command.AddOptions(build()); };
}

bool IsOn(const FlagMap& flags, std::string_view name) {
  auto it = flags.find(name);
  return it != flags.end() && it->second == "true";
}

std::string OptionText(const FlagMap& flags, std::string_view name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

namespace {

std::string stdinOptionName(const StdinSecret& secret) { return std::string(secret.option) + "-stdin"; }

}  // namespace

std::vector<cli::Option> SecretStdinOptions(const std::vector<StdinSecret>& secrets) {
  std::vector<cli::Option> options;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    std::string help = fmt::format("Read the {} from standard input instead of --{}, keeping it off the command line",
                                   secrets[i].what, secrets[i].option);
    if (i > 0) help += fmt::format(" (the line after the {}'s when both are read)", secrets[i - 1].what);
    options.push_back(cli::BoolOption(stdinOptionName(secrets[i]), 0, false, help));
  }
  return options;
}

Result<void> ReadStdinSecrets(typeFlagMaps& flags, const std::vector<StdinSecret>& secrets) {
  for (const auto& secret : secrets) {
    const std::string stdinOption = stdinOptionName(secret);
    const std::string name = ReplaceAll(secret.option, "-", "_");
    const bool wanted = IsOn(flags.allFlags, ReplaceAll(stdinOption, "-", "_"));
    RemoveFlag(flags, stdinOption);
    if (!wanted) continue;
    if (flags.usedFlags.contains(name)) {
      return Fail(fmt::format("--{} and --{} cannot be used together", secret.option, stdinOption));
    }
    auto line = ReadSecretInput(fmt::format("Enter the {}: ", secret.what));
    if (!line) {
      return Fail(fmt::format("Failed to read the {} from standard input: {}", secret.what, line.error().message));
    }
    if (line->empty()) return Fail(fmt::format("The {} read from standard input is empty", secret.what));
    flags.usedFlags[name] = *line;
    flags.allFlags[name] = std::move(*line);
  }
  return {};
}

std::vector<json::value> JsonStrings(const std::vector<std::string>& texts) {
  std::vector<json::value> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.emplace_back(json::string(t));
  return values;
}

void DebugRaw(const std::optional<std::string>& raw) {
  if (DebugEnabled()) PrintLine(raw ? *raw : std::string());
}

Result<std::string> CallWithDebug(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                                  const json::value& params) {
  DebugJson(params);
  ApiReply reply = ApiCall(session, method, timeoutSeconds, params);
  if (reply.error) return Fail(*reply.error);
  DebugRaw(reply.raw);
  return std::move(reply.raw);
}

Result<void> SendMaybeBulk(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                           const json::array& templateParams, const BulkValueMap& values) {
  BulkReply reply = MaybeBulkApiCall(session, method, timeoutSeconds, templateParams, values, false);
  if (reply.error) return Fail(*reply.error);
  DebugRaw(reply.raw);
  return {};
}

const EnumValues& ListFormatValues() {
  static const EnumValues values{"format", {"csv", "json", "table", "compact"}};
  return values;
}

const EnumRegistry& ListRegistry() {
  static const EnumRegistry registry = MakeRegistry({&ListFormatValues()});
  return registry;
}

std::vector<cli::Option> ListOptionBlock(std::string_view formatHelp, char allShorthand,
                                         std::vector<cli::Option> extra, cli::ValueCompleter columns) {
  cli::Option output = cli::StringOption("output", 'o', "", "Output property list");
  output.completeValue = std::move(columns);
  std::vector<cli::Option> options{
      cli::BoolOption("json", 'j', false, "Equivalent to --format=json"),
      cli::BoolOption("no-headers", 'c', false, "Equivalent to --format=compact. More easily parsed by scripts"),
      OptionWithValues(0, "table", formatHelp, ListFormatValues()),
      std::move(output),
      cli::BoolOption("parsable", 'p', false, "Show raw values instead of the already parsed values"),
      cli::BoolOption("all", allShorthand, false, "Output all properties"),
  };
  for (auto& option : extra) options.push_back(std::move(option));
  return options;
}

Result<std::string> GetTableFormat(const FlagMap& options) {
  bool json = IsOn(options, "json");
  bool compact = IsOn(options, "no_headers");
  if (json && compact) return Fail("--json and --no_headers cannot be used together");
  if (json) return std::string("json");
  if (compact) return std::string("compact");
  return OptionText(options, "format");
}

std::vector<std::string> EnumerateOutputProperties(const FlagMap& options) {
  const std::string output = OptionText(options, "output");
  std::string_view text = output;
  std::vector<std::string> columns;
  if (text.empty()) return columns;
  while (true) {
    auto comma = text.find(',');
    columns.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return columns;
}

Result<ListSettings> ReadListSettings(const cli::Command& cmd, const EnumRegistry& registry) {
  auto flags = GetCommandFlags(cmd, false, &registry);
  if (!flags) return Fail(flags.error());
  auto format = GetTableFormat(flags->allFlags);
  if (!format) return Fail(format.error());
  std::vector<std::string> columns = EnumerateOutputProperties(flags->allFlags);
  return ListSettings{std::move(*flags), std::move(*format), std::move(columns)};
}

Result<void> PrintListRows(const ListSettings& settings, std::string_view typeName,
                           const std::vector<std::string>& defaultColumns, const FlatRows& rows) {
  std::vector<std::string> shown;
  if (IsOn(settings.flags.allFlags, "all")) {
    shown = GetUsedPropertyColumns(rows, defaultColumns);
  } else {
    shown = settings.columns.empty() ? defaultColumns : settings.columns;
  }
  auto text = BuildTableData(settings.format, typeName, shown, rows, StdoutIsTerminal());
  PrintTable(text ? *text : std::string());
  if (!text) return Fail(text.error());
  return {};
}

Result<void> RunList(cli::Command& cmd, Session& session, const std::vector<std::string>& args,
                     const ListSpec& spec) {
  auto settings = ReadListSettings(cmd, *spec.registry);
  if (!settings) return Fail(settings.error());
  cmd.SilenceUsage();
  const FlagMap& flags = settings->flags.allFlags;

  std::vector<std::string> entries = args;
  auto types = spec.classify(entries);
  if (!types) return Fail(types.error());

  typeQueryParams params;
  params.valueOrder = IsOn(flags, "parsable") ? kValueOrderParsedFirst : kValueOrderHumanFirst;
  params.shouldGetAllProps = IsOn(flags, "all");
  const bool userColumn = std::any_of(settings->columns.begin(), settings->columns.end(),
                                      [](const std::string& c) { return c.find(':') != std::string::npos; });
  params.shouldGetUserProps = spec.userProperties && (IsOn(flags, "user_properties") || userColumn);
  params.shouldRecurse = IsOn(flags, "recursive") || (args.empty() && spec.recurseWithoutArgs);

  auto response = QueryApi(session, spec.objectType, entries, *types, settings->columns, params);
  if (!response) return Fail(response.error());
  FlatRows rows = GetListFromQueryResponse(std::move(*response));
  LowerCaseValuesFromEnums(rows, spec.lowerCased);
  return PrintListRows(*settings, spec.typeName, spec.defaultColumns, rows);
}

}  // namespace qx::commands
