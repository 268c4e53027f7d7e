/*
 * Shared building blocks for the command groups: enum lists become registries and help text,
 * groups fill in their children lazily, secrets read from standard input replace their options in
 * the flag maps, dry runs are reported, and calls print their traffic in debug mode. The list
 * pipeline runs ReadListSettings, then RunList turns the settings and a ListSpec into query
 * parameters, QueryRows fetches the rows, and PrintListRows sorts them with SortRows, strips the
 * sort-value members and prints the chosen columns. Sort keys reach the query through QueryColumns
 * and AskSortValues, so the rows can carry parsed values under SortValueKey names, which sortCell
 * prefers over the shown text.
 */
#include "commands/kit.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/query.h"
#include "output/table_format.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/strings.h"
#include "util/terminal_input.h"
#include "util/terminal_text.h"

namespace qx::commands {

namespace json = boost::json;

cli::EnumRegistry MakeRegistry(const std::vector<const EnumValues*>& lists) {
  cli::EnumRegistry registry;
  // Each list adds its name and values to the one registry; the help text AddFlagsEnum returns is
  // not needed here.
  for (const EnumValues* list : lists) cli::AddFlagsEnum(registry, list->name, list->values);
  return registry;
}

std::string WithValues(std::string_view help, const EnumValues& values) {
  cli::EnumRegistry unused;
  // The registry is thrown away: only the help suffix AddFlagsEnum returns is kept, so help and
  // validation come from the same value list.
  return std::string(help) + cli::AddFlagsEnum(unused, values.name, values.values);
}

cli::Option OptionWithValues(char shorthand, std::string def, std::string_view help, const EnumValues& values) {
  cli::Option option = cli::StringOption(values.name, shorthand, std::move(def), WithValues(help, values));
  // Setting the values on the option is what lets completion offer them.
  option.values = values.values;
  return option;
}

void AddRows(cli::Command& parent, std::vector<cli::CommandSpec> rows) {
  for (auto& row : rows) parent.Add(std::move(row));
}

cli::CommandSpec GroupRow(cli::CommandSpec group, std::function<std::vector<cli::CommandSpec>()> rows) {
  // The rows function is moved into the populate callback and called each time populate runs,
  // building the children then and not when the group record is made.
  group.populate = [rows = std::move(rows)](cli::Command& parent) { AddRows(parent, rows()); };
  return group;
}

std::function<void(cli::Command&)> OptionsWhenLookedAt(std::vector<cli::Option> (*build)()) {
  return [build](cli::Command& command) { command.AddOptions(build()); };
}

namespace {

// e.g. option "chap-secret" gives "chap-secret-stdin".
std::string stdinOptionName(const StdinSecret& secret) { return std::string(secret.option) + "-stdin"; }

}  // namespace

std::vector<cli::Option> SecretStdinOptions(const std::vector<StdinSecret>& secrets) {
  std::vector<cli::Option> options;
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    std::string help = fmt::format("Read the {} from standard input instead of --{}, keeping it off the command line",
                                   secrets[i].what, secrets[i].option);
    // From the second secret on, the help names the previous secret, matching the order in which
    // ReadStdinSecrets reads the lines.
    if (i > 0) help += fmt::format(" (the line after the {}'s when both are read)", secrets[i - 1].what);
    options.push_back(cli::BoolOption(stdinOptionName(secrets[i]), 0, false, help));
  }
  return options;
}

Result<void> ReadStdinSecrets(const cli::Command& cmd, cli::typeFlagMaps& flags,
                              const std::vector<StdinSecret>& secrets) {
  for (const auto& secret : secrets) {
    const std::string stdinOption = stdinOptionName(secret);
    // The flag maps key by snake case: "chap-secret" becomes "chap_secret".
    const std::string name = ReplaceAll(secret.option, "-", "_");
    const bool wanted = cmd.GetBool(stdinOption);
    // The -stdin switch leaves the maps whether on or off, so it is never sent on as a parameter.
    cli::RemoveFlag(flags, stdinOption);
    if (!wanted) continue;
    // Giving the secret on the command line as well is refused rather than letting one silently
    // win.
    if (cmd.Changed(secret.option)) {
      return Fail(fmt::format("--{} and --{} cannot be used together", secret.option, stdinOption));
    }
    auto line = ReadSecretInput(fmt::format("Enter the {}: ", secret.what));
    if (!line) {
      return Fail(fmt::format("Failed to read the {} from standard input: {}", secret.what, line.error().message));
    }
    if (line->empty()) return Fail(fmt::format("The {} read from standard input is empty", secret.what));
    // Both maps get the line, as if the secret's own option had been given with it.
    flags.usedFlags[name] = *line;
    flags.allFlags[name] = std::move(*line);
  }
  return {};
}

std::string MemberText(const FlatObject& row, std::string_view name) {
  const json::value* value = row.if_contains(name);
  // Null and absent members both give an empty text, so callers cannot tell them apart.
  return value == nullptr || value->is_null() ? std::string() : TextForm(*value);
}

std::vector<json::value> JsonStrings(const std::vector<std::string>& texts) {
  std::vector<json::value> values;
  values.reserve(texts.size());
  for (const auto& t : texts) values.emplace_back(json::string(t));
  return values;
}

cli::Option DryRunOption(char shorthand, std::string_view destroys) {
  return cli::BoolOption(
      "dry-run", shorthand, false,
      "Print the " + std::string(destroys) + " that would be destroyed, one per line, and change nothing");
}

void DryRunReport::Would(const std::string& object) {
  // The set's insert reports a new entry only the first time, so an object found twice prints one
  // line.
  if (shown.insert(object).second) PrintLine("would " + verb + " " + object);
}

Result<void> DryRunReport::Finish() const {
  if (missing.empty()) return {};
  // Each missing text becomes one line of the single error.
  return Fail(Join(missing, "\n"));
}

void DebugRaw(const std::optional<std::string>& raw) {
  if (DebugEnabled()) PrintLine(raw ? *raw : std::string());
}

Result<std::string> CallWithDebug(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                                  const json::value& params) {
  DebugJson(params);
  ApiReply reply = ApiCall(session, method, timeoutSeconds, params);
  // A failed call returns before the raw answer is printed.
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
  // Built once on first use; ListRegistry below refers to this same object.
  static const EnumValues values{"format", {"csv", "json", "table", "compact"}};
  return values;
}

const cli::EnumRegistry& ListRegistry() {
  static const cli::EnumRegistry registry = MakeRegistry({&ListFormatValues()});
  return registry;
}

std::vector<cli::Option> ListOptionBlock(std::string_view formatHelp, char allShorthand, std::vector<cli::Option> extra,
                                         cli::ValueCompleter columns) {
  cli::Option output = cli::StringOption("output", 'o', "", "Output property list");
  // output gets a copy of the completer and sortBy the moved original, so both complete the same
  // columns.
  output.completeValue = columns;
  cli::Option sortBy = cli::StringOption(
      "sort-by", 0, "",
      "Sort the rows by these columns (COL[,COL...]); a leading - sorts that column descending (--sort-by=-used). "
      "Sizes and numbers sort by value, texts by text, ties keep the usual order");
  sortBy.completeValue = std::move(columns);
  std::vector<cli::Option> options{
      cli::BoolOption("json", 'j', false, "Equivalent to --format=json"),
      cli::BoolOption("no-headers", 'c', false, "Equivalent to --format=compact. More easily parsed by scripts"),
      OptionWithValues(0, "table", formatHelp, ListFormatValues()),
      std::move(output),
      cli::BoolOption("parsable", 'p', false, "Show raw values instead of the already parsed values"),
      cli::BoolOption("all", allShorthand, false, "Output all properties"),
      std::move(sortBy),
  };
  for (auto& option : extra) options.push_back(std::move(option));
  return options;
}

Result<std::string> GetTableFormat(bool json, bool noHeaders, const std::string& format) {
  // Both switches together are refused; otherwise json beats no-headers, which beats the format
  // text, returned as given.
  if (json && noHeaders) return Fail("--json and --no_headers cannot be used together");
  if (json) return std::string("json");
  if (noHeaders) return std::string("compact");
  return format;
}

std::vector<std::string> EnumerateOutputProperties(std::string_view text) {
  std::vector<std::string> columns;
  // Empty text gives no columns; otherwise "a,,b" gives a, an empty name and b, and a trailing
  // comma leaves an empty last column.
  if (text.empty()) return columns;
  while (true) {
    auto comma = text.find(',');
    columns.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return columns;
}

Result<ListSettings> ReadListSettings(const cli::Command& cmd, const cli::EnumRegistry& registry) {
  // The snapshot checks the enum options against the registry.
  TRY(cli::GetCommandFlags(cmd, false, &registry));
  ListSettings settings{.parsable = cmd.GetBool("parsable"), .all = cmd.GetBool("all")};
  settings.format =
      TRY(GetTableFormat(cmd.GetBool("json"), cmd.GetBool("no-headers"), ToUpper(cmd.GetString("format"))));
  settings.columns = EnumerateOutputProperties(cmd.GetString("output"));
  settings.sortKeys = TRY(ParseSortKeys(cmd.GetString("sort-by")));
  return settings;
}

std::vector<std::string> ListSettings::QueryColumns() const {
  // e.g. -o name,used with --sort-by=-avail,name asks for name, used, avail: sort columns are
  // appended once each, after the -o ones.
  std::vector<std::string> asked = columns;
  for (const auto& key : sortKeys) {
    if (std::find(asked.begin(), asked.end(), key.column) == asked.end()) asked.push_back(key.column);
  }
  return asked;
}

void ListSettings::AskSortValues(typeQueryParams& params) const {
  // With -p the rows already hold the raw values, so no extra sort values are requested.
  if (parsable) return;
  for (const auto& key : sortKeys) params.sortValuesOf.push_back(key.column);
}

Result<std::vector<SortKey>> ParseSortKeys(std::string_view text) {
  std::vector<SortKey> keys;
  if (text.empty()) return keys;
  // "-used,name" gives used descending and name ascending; a lone "-" leaves an empty name and
  // fails.
  for (std::string item : Split(text, ",")) {
    SortKey key;
    if (item.starts_with('-')) {
      key.descending = true;
      item.erase(0, 1);
    }
    if (item.empty()) return Fail("--sort-by: every item must name a column (\"" + std::string(text) + "\")");
    key.column = std::move(item);
    keys.push_back(std::move(key));
  }
  return keys;
}

namespace {

// A cell's place in the order: missing, a number, or a text.
struct SortCell {
  // present is false for a cell that is absent or null; such cells sort after all others.
  bool present = false;
  std::optional<long double> number;
  std::string text;
};

// The value of a number written with an optional binary size unit (B, K, M,
// G, T, P, E, also with "iB" or "B" after it) or a ratio or percent sign.
std::optional<long double> numberWithUnit(std::string_view text) {
  std::size_t i = 0;
  // An optional sign, then digits and dots, at least one of them; "K5" or "" are not numbers.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t digitsStart = i;
  while (i < text.size() && ((text[i] >= '0' && text[i] <= '9') || text[i] == '.')) ++i;
  if (i == digitsStart) return std::nullopt;
  long double value = 0;
  try {
    std::size_t used = 0;
    value = std::stold(std::string(text.substr(0, i)), &used);
    // std::stold must consume exactly the scanned part: "1.2.3" stops after "1.2" and is refused;
    // out-of-range text throws and is refused too.
    if (used != i) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  std::string_view unit = text.substr(i);
  // A bare number or one followed by B, x or % keeps its value: "1.5x" is 1.5, "20B" is 20.
  if (unit.empty() || unit == "B" || unit == "x" || unit == "%") return value;
  static constexpr std::string_view kUnits = "KMGTPE";
  // The unit letter's case is ignored and its place in KMGTPE gives the power of 1024: K
  // multiplies once, "1.5G" becomes 1.5 × 1024³ = 1610612736.
  const auto power = kUnits.find(static_cast<char>(std::toupper(static_cast<unsigned char>(unit.front()))));
  if (power == std::string_view::npos) return std::nullopt;
  unit.remove_prefix(1);
  // After the letter only B, iB or i may follow, so "512KiB" is a number and "512Kb" is not.
  if (!unit.empty() && unit != "B" && unit != "iB" && unit != "i") return std::nullopt;
  for (std::size_t p = 0; p <= power; ++p) value *= 1024;
  return value;
}

// A row's cell for sorting: the parsed value the query kept for the column
// when there is one, else the shown one.
SortCell sortCell(const FlatObject& row, const std::string& column) {
  SortCell cell;
  // The parsed value kept under the sort-value key wins over the shown member of the same column.
  const json::value* value = row.if_contains(SortValueKey(column));
  if (value == nullptr) value = row.if_contains(column);
  if (value == nullptr || value->is_null()) return cell;
  cell.present = true;
  if (value->is_number()) {
    cell.number = value->to_number<long double>();
  } else if (value->is_string()) {
    cell.text = std::string(value->get_string());
    // A text cell keeps its text and, when it reads as a number, the number too; which one sorts
    // is decided per column in SortRows.
    cell.number = numberWithUnit(cell.text);
  } else {
    // Booleans, objects and arrays have no number, so any such cell forces the column to sort by
    // text.
    cell.text = TextForm(*value);
  }
  return cell;
}

}  // namespace

Result<void> SortRows(FlatRows& rows, const std::vector<SortKey>& keys, const std::vector<std::string>& known) {
  // With no keys or no rows nothing is checked, so an unknown sort column goes unnoticed on an
  // empty list.
  if (keys.empty() || rows.empty()) return {};
  std::vector<std::string> columns;
  auto note = [&](std::string_view column) {
    if (std::find(columns.begin(), columns.end(), column) == columns.end()) columns.emplace_back(column);
  };
  for (const auto& column : known) note(column);
  // Columns are gathered in first-seen order, known ones first, so the error message lists them
  // predictably; sort-value members are not offered.
  for (const auto& row : rows) {
    for (const auto& member : row) {
      if (!IsSortValueKey(member.key())) note(member.key());
    }
  }
  for (const auto& key : keys) {
    if (std::find(columns.begin(), columns.end(), key.column) == columns.end()) {
      return Fail("--sort-by: unknown column \"" + key.column + "\"; the known columns are: " + Join(columns, ", "));
    }
  }
  // One cell per key and row; a column sorts by value only when every value
  // it has is a number.
  std::vector<std::vector<SortCell>> cells(keys.size());
  std::vector<bool> byValue(keys.size(), true);
  for (std::size_t k = 0; k < keys.size(); ++k) {
    cells[k].reserve(rows.size());
    for (const auto& row : rows) {
      cells[k].push_back(sortCell(row, keys[k].column));
      // A single present cell without a number switches the whole column to text order.
      if (cells[k].back().present && !cells[k].back().number) byValue[k] = false;
    }
  }
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices keeps the cell vectors aligned with the rows; stable_sort keeps the incoming
  // order among ties.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      const SortCell& x = cells[k][a];
      const SortCell& y = cells[k][b];
      // Missing cells go last in descending columns as well, since this test comes before the
      // direction is applied.
      if (x.present != y.present) return x.present;  // missing values last
      if (!x.present) continue;
      int compared = 0;
      if (byValue[k]) {
        compared = *x.number < *y.number ? -1 : (*y.number < *x.number ? 1 : 0);
      } else {
        // Text comparison is byte by byte, so upper-case letters order before lower-case ones.
        compared = x.text.compare(y.text);
      }
      // The first key that differs decides; descending only flips a non-zero comparison.
      if (compared != 0) return keys[k].descending ? compared > 0 : compared < 0;
    }
    return false;
  });
  FlatRows sorted;
  sorted.reserve(rows.size());
  for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
  return {};
}

namespace {

// The columns a sort may name whatever the rows hold: the default ones and
// those of -o.
std::vector<std::string> knownColumns(const ListSettings& settings, const std::vector<std::string>& defaultColumns) {
  std::vector<std::string> known = defaultColumns;
  known.insert(known.end(), settings.columns.begin(), settings.columns.end());
  return known;
}

}  // namespace

Result<void> PrintListRows(const ListSettings& settings, std::string_view typeName,
                           const std::vector<std::string>& defaultColumns, FlatRows rows) {
  // Sorting happens before the sort-value members are removed, since sortCell reads them.
  TRY(SortRows(rows, settings.sortKeys, knownColumns(settings, defaultColumns)));
  if (!settings.sortKeys.empty()) {
    // The parsed values kept for sorting are never shown.
    for (auto& row : rows) {
      // erase returns the next iterator, so the loop advances only when nothing is removed.
      for (auto it = row.begin(); it != row.end();) it = IsSortValueKey(it->key()) ? row.erase(it) : std::next(it);
    }
  }
  std::vector<std::string> shown;
  if (settings.all) {
    shown = GetUsedPropertyColumns(rows, defaultColumns);
  } else {
    // -o replaces the default columns entirely rather than adding to them.
    shown = settings.columns.empty() ? defaultColumns : settings.columns;
  }
  return PrintTableData(settings.format, typeName, shown, rows, StdoutIsTerminal());
}

Result<void> RunList(cli::Command& cmd, Session& session, const std::vector<std::string>& args, const ListSpec& spec) {
  auto settings = TRY(ReadListSettings(cmd, *spec.registry));
  cmd.SilenceUsage();

  // The arguments are copied because classify rewrites each one into the value to look for.
  std::vector<std::string> entries = args;
  auto types = TRY(spec.classify(entries));

  typeQueryParams params;
  params.valueOrder = settings.parsable ? kValueOrderParsedFirst : kValueOrderHumanFirst;
  params.shouldGetAllProps = settings.all;
  const std::vector<std::string> asked = settings.QueryColumns();
  // Any asked column containing ':' is taken as a user property and turns on user properties.
  const bool userColumn =
      std::any_of(asked.begin(), asked.end(), [](const std::string& c) { return c.find(':') != std::string::npos; });
  params.shouldGetUserProps = spec.userProperties && (cmd.GetBool("user-properties") || userColumn);
  params.shouldRecurse =
      (spec.recursiveOption && cmd.GetBool("recursive")) || (args.empty() && spec.recurseWithoutArgs);
  settings.AskSortValues(params);
  // Rows hold only what is shown, sorted by and keyed on, unless every
  // member may be shown or a sort column must be looked for among them.
  std::vector<std::string> known = knownColumns(settings, spec.defaultColumns);
  const bool sortsByKnown = std::all_of(settings.sortKeys.begin(), settings.sortKeys.end(), [&](const SortKey& key) {
    return std::find(known.begin(), known.end(), key.column) != known.end();
  });
  // When a sort column is neither default nor in -o, the members are not restricted, so that
  // column can still turn up in the rows; e.g. sorting by a column absent from both fetches
  // everything.
  if (!settings.all && sortsByKnown) {
    params.onlyMembers = std::move(known);
    // id and name are always kept since the rows are keyed on them.
    params.onlyMembers.insert(params.onlyMembers.end(), {"id", "name"});
  }

  FlatRows rows = TRY(QueryRows(session, spec.objectType, entries, types, asked, params));
  cli::LowerCaseValuesFromEnums(rows, spec.lowerCased);
  return PrintListRows(settings, spec.typeName, spec.defaultColumns, std::move(rows));
}

}  // namespace qx::commands
