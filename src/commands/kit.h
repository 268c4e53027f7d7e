#pragma once

// The pieces every command group builds on: enum value lists shared by
// validation and help, the list options block and list pipeline, the call
// helpers with their debug printing, and readers of the option snapshot.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "api/bulk.h"
#include "api/query.h"
#include "api/session.h"
#include "cli/command.h"
#include "cli/flag_maps.h"
#include "util/error.h"
#include "util/flat_rows.h"

namespace qx::commands {

// ----- enum values ---------------------------------------------------------------

// One enum option's allowed values, declared once: the registry that
// validates the option and the help text that lists them both come from it.
struct EnumValues {
  std::string name;  // the option's name, kebab or snake case
  std::vector<std::string> values;
};

// A registry holding each of the lists.
cli::EnumRegistry MakeRegistry(const std::vector<const EnumValues*>& lists);

// The help text followed by the list of values: "help (a, b)".
std::string WithValues(std::string_view help, const EnumValues& values);

// A text option whose help ends with the list of its values, which
// completion offers.
cli::Option OptionWithValues(char shorthand, std::string def, std::string_view help, const EnumValues& values);

// ----- rows ----------------------------------------------------------------------

// Adds one child per row, in order.
void AddRows(cli::Command& parent, std::vector<cli::CommandSpec> rows);

// The record of a group whose children come from rows (built when the group
// is first looked at).
cli::CommandSpec GroupRow(cli::CommandSpec group, std::function<std::vector<cli::CommandSpec>()> rows);

// A command record's populate function for a command with many options:
// they are built when the command is first looked at, not with its group.
std::function<void(cli::Command&)> OptionsWhenLookedAt(std::vector<cli::Option> (*build)());

// ----- row members and texts ------------------------------------------------------

// The default text form of a row's member, empty when it lacks it or holds null.
std::string MemberText(const FlatObject& row, std::string_view name);

// The texts as JSON strings.
std::vector<boost::json::value> JsonStrings(const std::vector<std::string>& texts);

// ----- secrets from standard input -------------------------------------------------

// A secret option that "--<option>-stdin" may replace, so that the secret
// stays out of the process list and the shell history.
struct StdinSecret {
  std::string_view option;  // the secret's option, kebab case
  std::string_view what;    // its name in help, prompts and messages ("CHAP secret")
};

// The "--<option>-stdin" option of each secret, in order, with help that
// tells which line each reads when several are given.
std::vector<cli::Option> SecretStdinOptions(const std::vector<StdinSecret>& secrets);

// For each secret whose -stdin option the command has on, in order: refuses
// the secret's option given as well, reads one line of standard input (on a
// terminal after a prompt, without echo), refuses an empty one and puts it in
// the maps in the option's place. The -stdin options leave the maps.
Result<void> ReadStdinSecrets(const cli::Command& cmd, cli::typeFlagMaps& flags,
                              const std::vector<StdinSecret>& secrets);

// ----- dry runs ------------------------------------------------------------------

// The --dry-run option of a command that destroys (shorthand 0 where the
// letter is taken).
cli::Option DryRunOption(char shorthand, std::string_view destroys);

// The outcome of a dry run: one line per object that would go ("would
// destroy tank/a@s1"), printed once each as they are found; the objects named
// that do not exist make it fail.
class DryRunReport {
 public:
  explicit DryRunReport(std::string verb) : verb(std::move(verb)) {}
  void Would(const std::string& object);
  void Missing(std::string text) { missing.push_back(std::move(text)); }
  Result<void> Finish() const;

 private:
  std::string verb;
  std::set<std::string, std::less<>> shown;
  std::vector<std::string> missing;
};

// ----- calls ---------------------------------------------------------------------

// In debug mode prints the raw answer as a line: an empty line when there is
// none (a bulk job started and not awaited).
void DebugRaw(const std::optional<std::string>& raw);

// One plain call: prints the parameters in debug mode, calls, prints the raw
// answer in debug mode and returns it; a failed call returns its error.
Result<std::string> CallWithDebug(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                                  const boost::json::value& params);

// One call for a single value, one bulk job (not awaited here) for several;
// prints the answer in debug mode.
Result<void> SendMaybeBulk(Session& session, std::string_view method, std::int64_t timeoutSeconds,
                           const boost::json::array& templateParams, const BulkValueMap& values);

// ----- lists ---------------------------------------------------------------------

// The values of the list commands' format option.
const EnumValues& ListFormatValues();

// The enum registry of a list command that validates only its format.
const cli::EnumRegistry& ListRegistry();

// The options every list command offers: json (-j), no-headers (-c), format
// (its help is formatHelp followed by the values), output (-o), parsable (-p),
// all (with allShorthand, 0 for none) and sort-by; then the extra ones.
// columns completes the values of output and sort-by.
std::vector<cli::Option> ListOptionBlock(std::string_view formatHelp, char allShorthand,
                                         std::vector<cli::Option> extra = {}, cli::ValueCompleter columns = {});

// The output format chosen by the json and no-headers switches and the
// format text (a list command's format option, checked and in upper case).
Result<std::string> GetTableFormat(bool json, bool noHeaders, const std::string& format);

// The columns named by an output option's text, split at every ",".
std::vector<std::string> EnumerateOutputProperties(std::string_view output);

// One column of --sort-by.
struct SortKey {
  std::string column;
  bool descending = false;  // written with a leading "-"
};

// The columns of a --sort-by text ("used,-name"); an empty item is an error.
Result<std::vector<SortKey>> ParseSortKeys(std::string_view text);

// Orders the rows by the keys, stably: a column whose values are all numbers
// or numbers with a size unit ("1.5G", "512K", "20B") or a ratio or percent
// sign sorts by value, any other by text; rows without the column come last.
// A column that is neither in known nor in any row is an error that lists
// the columns known (nothing is checked when there are no rows).
Result<void> SortRows(FlatRows& rows, const std::vector<SortKey>& keys, const std::vector<std::string>& known);

// What a list command read from its options.
struct ListSettings {
  bool parsable = false;             // -p: the raw values
  bool all = false;                  // -a: every property, every column the rows use
  std::string format;                // table, csv, compact or json
  std::vector<std::string> columns;  // the -o columns, none when not given
  std::vector<SortKey> sortKeys;     // the --sort-by columns, in order

  // The columns to ask the server for: the -o ones and those sorted by
  // (none without either: then the server's defaults come).
  std::vector<std::string> QueryColumns() const;
  // Makes the query keep the parsed values of the columns sorted by, where
  // the rows show other forms (without -p), so that they sort by value.
  void AskSortValues(typeQueryParams& params) const;
};

// Reads the options of a list command with its enum registry and then the
// table format; fails with the first error.
Result<ListSettings> ReadListSettings(const cli::Command& cmd, const cli::EnumRegistry& registry);

// Names the query field of every list argument ("name", "pool", ...) and
// rewrites each argument to the value to look for.
using ListClassifier = std::function<Result<std::vector<std::string>>(std::vector<std::string>& args)>;

// One list command's query and table.
struct ListSpec {
  std::string objectType;                   // "pool.dataset"
  std::string typeName;                     // the JSON output's outer key, "datasets"
  std::vector<std::string> defaultColumns;  // shown without -o, leading the columns of -a
  ListClassifier classify;
  const cli::EnumRegistry* registry = &ListRegistry();  // validates the options
  const cli::EnumRegistry* lowerCased = nullptr;        // enum values shown in lower case
  // Whether user properties are asked for by -u or a column with ":".
  bool userProperties = false;
  // Whether the command offers -r (--recursive), which asks for child objects.
  bool recursiveOption = false;
  // Whether a list without arguments asks for child objects (a whole tree).
  bool recurseWithoutArgs = true;
};

// The rows, sorted as --sort-by asks, in the columns the settings choose
// (with -a every column the rows use, the default ones first), written in the
// chosen format to standard output; a row that cannot be written fails after
// the text is printed.
Result<void> PrintListRows(const ListSettings& settings, std::string_view typeName,
                           const std::vector<std::string>& defaultColumns, FlatRows rows);

// The whole list command: reads the options, marks the command so that its
// errors come without usage, classifies the arguments, queries (recursively
// with -r, and without arguments unless recurseWithoutArgs is off), flattens and
// orders the answer and prints it.
Result<void> RunList(cli::Command& cmd, Session& session, const std::vector<std::string>& args, const ListSpec& spec);

}  // namespace qx::commands
