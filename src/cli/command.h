#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/enum_registry.h"
#include "util/error.h"

namespace qx::cli {

class Command;

// One completion candidate and the words shown beside it by shells that
// show descriptions.
struct Candidate {
  std::string value;
  std::string description;

  bool operator==(const Candidate&) const = default;
};

// Run-time candidates for an option's value, given the text typed so far.
using ValueCompleter = std::function<std::vector<Candidate>(Command&, const std::string& current)>;

// The kinds of option the parser knows; their type names are "string",
// "bool", "int" and "int64".
enum class OptionKind { String, Bool, Int, Int64 };

// The parser's type name of an option kind.
std::string_view TypeName(OptionKind kind);

// One declared option and, after parsing, its value.
struct Option {
  std::string name;    // kebab case, as typed after "--"
  char shorthand = 0;  // the letter after "-", or 0
  OptionKind kind = OptionKind::String;
  std::string defaultText;
  std::string help;
  // What the manual page says of the option in place of help (a list of
  // values ending help is kept); the help (-h) leaves it out.
  std::string pageHelp;
  bool persistent = false;  // inherited by every command below
  bool hidden = false;
  // Completion of the value: the allowed values (else those of the
  // command's enum registry), a file name, or candidates computed at run time.
  std::vector<std::string> values;
  bool fileValue = false;
  ValueCompleter completeValue;
  // Parse state.
  std::string valueText;  // current value as text (default until given)
  bool changed = false;   // given on the command line
};

// How many positional arguments a command accepts.
struct ArgRule {
  enum class Kind { None, Exactly, AtLeast, Any };
  Kind kind = Kind::Any;
  int count = 0;

  static ArgRule None() { return {Kind::None, 0}; }
  static ArgRule Exactly(int n) { return {Kind::Exactly, n}; }
  static ArgRule AtLeast(int n) { return {Kind::AtLeast, n}; }
  static ArgRule Any() { return {Kind::Any, 0}; }
};

// Whether the option's default is its kind's zero value (empty, false, 0),
// which help texts leave unmentioned.
bool IsZeroDefault(const Option& option);

// Option records for a command's row.
Option StringOption(std::string name, char shorthand, std::string def, std::string help);
Option BoolOption(std::string name, char shorthand, bool def, std::string help);
Option IntOption(std::string name, char shorthand, long long def, std::string help);
Option Int64Option(std::string name, char shorthand, long long def, std::string help);
// The option with what its manual page says of it (Option::pageHelp).
Option WithPageHelp(Option option, std::string pageHelp);

// A command's run function; returns the command's error, if any.
using RunFunc = std::function<Result<void>(Command&, const std::vector<std::string>&)>;

// What a command does when it runs.
enum class BodyKind {
  Run,         // calls run
  Help,        // prints its help, whatever the arguments
  HelpIfBare,  // prints its help without arguments, nothing with some
};

// Declaration of a command: the record the tree is built from.
struct CommandSpec {
  std::string use;  // usage string; its first word is the name
  std::vector<std::string> aliases;
  std::string shortHelp;
  std::string longHelp;
  // Examples, shown by the help (-h) and the manual page.
  std::string example;
  // The manual page's description and examples, in place of longHelp and
  // example; the help (-h) leaves them out. Each example line that is not a
  // comment ("# ...") runs the program, which a test parses.
  std::string pageHelp;
  std::string pageExamples;
  ArgRule args = ArgRule::Any();
  BodyKind body = BodyKind::Run;
  RunFunc run;
  bool hidden = false;
  // The command's own options, declared with the command.
  std::vector<Option> options;
  // Runs before the body of this command or any command below it (the
  // nearest one from the chosen command upwards).
  std::function<void(Command&)> preRun;
  // Declares the command's children and options when they are first looked
  // at, so that a run builds only the command groups it touches.
  std::function<void(Command&)> populate;
  // Run-time completion candidates for positional arguments: given the
  // arguments so far and the word being completed.
  using Completer =
      std::function<std::vector<Candidate>(Command&, const std::vector<std::string>&, const std::string&)>;
  Completer complete;
  // The allowed values of this command's enum options, offered by
  // completion; commands below inherit it unless they name their own.
  const EnumRegistry* enums = nullptr;
};

// A node of the command tree with its options and parse state.
class Command {
 public:
  explicit Command(CommandSpec spec);

  // Adds a child command and returns it.
  Command& Add(CommandSpec spec);
  // Declares an option of this command (persistent: inherited by children).
  Option& AddOption(Option option);
  // Declares several options of this command, in order.
  void AddOptions(std::vector<Option> options);
  // Shorthands for declaring options.
  Option& AddString(std::string name, char shorthand, std::string def, std::string help);
  Option& AddBool(std::string name, char shorthand, bool def, std::string help);
  Option& AddInt(std::string name, char shorthand, long long def, std::string help);
  Option& AddInt64(std::string name, char shorthand, long long def, std::string help);

  const CommandSpec& Spec() const { return spec_; }
  CommandSpec& Spec() { return spec_; }
  // The first word of the usage string.
  std::string Name() const;
  // The names from the root, joined by blanks ("quarrix_ctl dataset list").
  std::string CommandPath() const;
  Command* Parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& Children() const {
    ensurePopulated();
    return children_;
  }
  // The children that are not hidden, sorted by name.
  std::vector<const Command*> VisibleChildren() const;
  // The child named or aliased by word, or null.
  Command* FindChild(std::string_view word) const;

  // Options this command declares itself.
  std::vector<Option>& OwnOptions() {
    ensurePopulated();
    return options_;
  }
  const std::vector<Option>& OwnOptions() const {
    ensurePopulated();
    return options_;
  }
  // Every option that applies: own options, then inherited persistent ones
  // from the parent upwards.
  std::vector<const Option*> AllOptions() const;
  std::vector<Option*> AllOptions();
  // The applicable option of that kebab name, or null.
  const Option* FindOption(std::string_view name) const;
  Option* FindOption(std::string_view name);
  Option* FindShorthand(char letter);

  // Option reads by the kebab name the option was declared with. A name that
  // no applicable option has is a programming error: the read prints the
  // name and the command path and aborts.
  // Whether the option was given on the command line.
  bool Changed(std::string_view name) const;
  // The option's current value as text.
  std::string ValueText(std::string_view name) const;
  // Typed reads of the current value.
  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  long long GetInt(std::string_view name) const;

  // The usage-suppression mark: errors are then printed without usage text.
  void SilenceUsage() { silenceUsage_ = true; }
  bool UsageSilenced() const { return silenceUsage_; }

  // The usage text of the help: usage lines, aliases, examples, subcommands
  // and options.
  std::string UsageText() const;
  // What follows an error: the usage lines and where all options are shown.
  std::string ShortUsageText() const;
  // The whole help text.
  std::string HelpText() const;

 private:
  // Runs the command record's populate function once.
  void ensurePopulated() const;
  // The applicable option of that name; aborts when there is none.
  const Option& declared(std::string_view name) const;

  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Option> options_;
  bool silenceUsage_ = false;
  mutable bool populated_ = false;
};

// Parses args (without the program name) against the tree and runs the
// chosen command. Prints errors; returns the process exit status.
int Execute(Command& root, const std::vector<std::string>& args);

// Parses args (without the program name) as Execute does, running nothing:
// the chosen command, with its options set, or the error Execute would print.
Result<Command*> Parse(Command& root, const std::vector<std::string>& args);

}  // namespace qx::cli
