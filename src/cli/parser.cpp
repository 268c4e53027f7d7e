// Parsing of the command line against the command tree, and the run of the
// chosen command: the one place that prints "Error: " and decides the exit
// status.

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>

#include <fmt/format.h>

#include "cli/command.h"
#include "cli/completion.h"
#include "util/strings.h"
#include "util/terminal_text.h"

namespace qx::cli {
namespace {

bool isNegativeNumber(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::size_t i = 1;
  if (arg[i] == '.') ++i;
  return i < arg.size() && arg[i] >= '0' && arg[i] <= '9';
}

// Whether the word is an option rather than an argument of the command.
bool looksLikeOption(std::string_view arg, Command& cmd) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  if (isNegativeNumber(arg) && !cmd.FindShorthand(arg[1])) return false;
  return true;
}

// Whether an option of this name, declared anywhere from cmd downwards or
// inherited by it, takes a value.
bool optionTakesValue(Command& cmd, std::string_view name, char shorthand) {
  Option* o = shorthand ? cmd.FindShorthand(shorthand) : cmd.FindOption(name);
  if (o) return o->kind != OptionKind::Bool;
  for (const auto& child : cmd.Children()) {
    if (optionTakesValue(*child, name, shorthand)) return true;
  }
  return false;
}

// How many of the words after args[i] the option at args[i] consumes when
// the command is still being looked for.
int valueWordsOf(Command& cmd, std::string_view arg) {
  if (arg.starts_with("--")) {
    if (arg.find('=') != std::string_view::npos) return 0;
    return optionTakesValue(cmd, arg.substr(2), 0) ? 1 : 0;
  }
  // A cluster of letters: the first letter that takes a value takes the
  // rest of the cluster, or the next word when it is the last letter.
  for (std::size_t i = 1; i < arg.size(); ++i) {
    if (optionTakesValue(cmd, {}, arg[i])) return i + 1 == arg.size() ? 1 : 0;
  }
  return 0;
}

Result<void> setOption(Option& o, std::string_view value, std::string_view shown) {
  switch (o.kind) {
    case OptionKind::String: o.valueText = std::string(value); break;
    case OptionKind::Bool: {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (std::find(std::begin(kTrue), std::end(kTrue), value) != std::end(kTrue)) {
        o.valueText = "true";
      } else if (std::find(std::begin(kFalse), std::end(kFalse), value) != std::end(kFalse)) {
        o.valueText = "false";
      } else {
        return Fail(fmt::format("invalid argument {} for {} flag: strconv.ParseBool: parsing {}: invalid syntax",
                                Quote(value), Quote(shown), Quote(value)));
      }
      break;
    }
    case OptionKind::Int:
    case OptionKind::Int64: {
      std::string_view digits = value;
      bool negative = false;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
      }
      int base = 10;
      if (digits.size() > 1 && digits[0] == '0') {
        char p = digits[1];
        if (p == 'x' || p == 'X') base = 16, digits.remove_prefix(2);
        else if (p == 'b' || p == 'B') base = 2, digits.remove_prefix(2);
        else if (p == 'o' || p == 'O') base = 8, digits.remove_prefix(2);
        else base = 8, digits.remove_prefix(1);
      }
      long long v = 0;
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
      if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
        const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
        return Fail(fmt::format("invalid argument {} for {} flag: strconv.ParseInt: parsing {}: {}", Quote(value),
                                Quote(shown), Quote(value), why));
      }
      o.valueText = std::to_string(negative ? -v : v);
      break;
    }
  }
  o.changed = true;
  return {};
}

std::string shownName(const Option& o) {
  if (o.shorthand) return fmt::format("-{}, --{}", o.shorthand, o.name);
  return "--" + o.name;
}

int levenshtein(std::string_view a, std::string_view b) {
  std::vector<int> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = static_cast<int>(j);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    int diagonal = row[0];
    row[0] = static_cast<int>(i);
    for (std::size_t j = 1; j <= b.size(); ++j) {
      int up = row[j];
      int cost = std::tolower(a[i - 1]) == std::tolower(b[j - 1]) ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// " Did you mean --x?" for options of the command with a name close to the
// unknown one (or that it begins), empty when there is none.
std::string flagSuggestion(const Command& cmd, std::string_view name) {
  std::vector<std::string> close;
  for (const Option* o : cmd.AllOptions()) {
    if (o->hidden) continue;
    if (levenshtein(name, o->name) <= 2 || (name.size() >= 2 && o->name.starts_with(name))) {
      close.push_back("--" + o->name);
    }
  }
  if (close.empty()) return {};
  std::sort(close.begin(), close.end());
  std::string last = close.back();
  close.pop_back();
  return "\nDid you mean " + (close.empty() ? last : Join(close, ", ") + " or " + last) + "?";
}

struct Parsed {
  Command* command = nullptr;
  std::vector<std::string> positional;
};

// Parses the options of the chosen command; the words at the indices in
// pathWords are the command names and are skipped.
Result<void> parseOptions(Command& cmd, const std::vector<std::string>& args, const std::vector<bool>& pathWord,
                          std::vector<std::string>& positional) {
  bool onlyArgs = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (pathWord[i]) continue;
    const std::string& arg = args[i];
    if (onlyArgs || !looksLikeOption(arg, cmd)) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyArgs = true;
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view body = std::string_view(arg).substr(2);
      auto eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      Option* o = cmd.FindOption(name);
      if (!o) return Fail("unknown flag: --" + std::string(name) + flagSuggestion(cmd, name));
      if (eq != std::string_view::npos) {
        TRY(setOption(*o, body.substr(eq + 1), shownName(*o)));
      } else if (o->kind == OptionKind::Bool) {
        TRY(setOption(*o, "true", shownName(*o)));
      } else if (i + 1 < args.size()) {
        TRY(setOption(*o, args[++i], shownName(*o)));
      } else {
        return Fail("flag needs an argument: --" + std::string(name));
      }
      continue;
    }
    // One or more letters after a single "-".
    for (std::size_t j = 1; j < arg.size(); ++j) {
      char letter = arg[j];
      Option* o = cmd.FindShorthand(letter);
      if (!o) return Fail(fmt::format("unknown shorthand flag: '{}' in {}", letter, arg));
      std::string_view rest = std::string_view(arg).substr(j + 1);
      if (o->kind == OptionKind::Bool) {
        if (rest.starts_with("=")) {
          TRY(setOption(*o, rest.substr(1), shownName(*o)));
          break;
        }
        TRY(setOption(*o, "true", shownName(*o)));
        continue;
      }
      if (!rest.empty()) {
        if (rest.starts_with("=")) rest.remove_prefix(1);
        TRY(setOption(*o, rest, shownName(*o)));
      } else if (i + 1 < args.size()) {
        TRY(setOption(*o, args[++i], shownName(*o)));
      } else {
        return Fail(fmt::format("flag needs an argument: '{}' in {}", letter, arg));
      }
      break;
    }
  }
  return {};
}

// Finds the chosen command: each leading word that names a child of the
// command found so far descends into it; options are skipped.
Command& findCommand(Command& root, const std::vector<std::string>& args, std::vector<bool>& pathWord) {
  Command* cmd = &root;
  pathWord.assign(args.size(), false);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") break;
    if (looksLikeOption(arg, *cmd)) {
      i += valueWordsOf(*cmd, arg);
      continue;
    }
    Command* child = cmd->FindChild(arg);
    if (!child) break;
    cmd = child;
    pathWord[i] = true;
  }
  return *cmd;
}

std::string unknownCommandMessage(Command& cmd, const std::string& word) {
  std::string message = fmt::format("unknown command {} for {}", Quote(word), Quote(cmd.CommandPath()));
  std::vector<std::string> suggestions;
  for (const auto& child : cmd.Children()) {
    if (child->Spec().hidden) continue;
    std::string name = child->Name();
    if (levenshtein(word, name) <= 2 || ToLower(name).starts_with(ToLower(word))) {
      suggestions.push_back(name);
    }
  }
  if (!suggestions.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const auto& s : suggestions) message += "\t" + s + "\n";
  }
  return message;
}

std::optional<std::string> checkArgs(Command& cmd, const std::vector<std::string>& args) {
  const ArgRule& rule = cmd.Spec().args;
  const int n = static_cast<int>(args.size());
  switch (rule.kind) {
    case ArgRule::Kind::None:
      if (n > 0) return fmt::format("unknown command {} for {}", Quote(args[0]), Quote(cmd.CommandPath()));
      break;
    case ArgRule::Kind::Exactly:
      if (n != rule.count) return fmt::format("accepts {} arg(s), received {}", rule.count, n);
      break;
    case ArgRule::Kind::AtLeast:
      if (n < rule.count) {
        return fmt::format("requires at least {} arg(s), only received {}", rule.count, n);
      }
      break;
    case ArgRule::Kind::Any: break;
  }
  return std::nullopt;
}

void writeOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Messages may carry a server's text: on a terminal its control characters
// are shown escaped.
void writeErr(const std::string& message) {
  std::string text = ForStderr(message);
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int fail(Command& cmd, const std::string& message, bool withUsage) {
  std::string text = "Error: " + message + "\n";
  if (withUsage) text += cmd.ShortUsageText();
  writeErr(text);
  return 1;
}

void runPreRun(Command& cmd) {
  for (Command* c = &cmd; c; c = c->Parent()) {
    if (c->Spec().preRun) {
      c->Spec().preRun(cmd);
      return;
    }
  }
}

}  // namespace

Result<Command*> Parse(Command& root, const std::vector<std::string>& args) {
  AddParserCommands(root);
  std::vector<bool> pathWord;
  Command& cmd = findCommand(root, args, pathWord);
  std::vector<std::string> positional;
  TRY(parseOptions(cmd, args, pathWord, positional));
  if (cmd.GetBool("help")) return &cmd;
  if (cmd.Spec().body != BodyKind::Run && !cmd.Children().empty() && !positional.empty()) {
    return Fail(unknownCommandMessage(cmd, positional[0]));
  }
  if (auto problem = checkArgs(cmd, positional)) return Fail(*problem);
  return &cmd;
}

int Execute(Command& root, const std::vector<std::string>& args) {
  AddParserCommands(root);
  if (!args.empty() && args[0] == "__complete") {
    // The completion scripts pass the words as typed: no option parsing. A
    // completer that gave up on a slow server may leave a thread blocked:
    // the process ends without waiting for it.
    writeOut(CompletionOutput(Complete(root, {args.begin() + 1, args.end()})));
    std::fflush(stderr);
    ::_exit(0);
  }
  std::vector<bool> pathWord;
  Command& cmd = findCommand(root, args, pathWord);

  std::vector<std::string> positional;
  if (auto parsed = parseOptions(cmd, args, pathWord, positional); !parsed) {
    return fail(cmd, parsed.error().message, true);
  }
  if (cmd.GetBool("help")) {
    writeOut(cmd.HelpText());
    return 0;
  }
  runPreRun(cmd);

  const BodyKind body = cmd.Spec().body;
  // A parent command's first argument must name one of its subcommands, so
  // that a mistyped subcommand fails instead of doing nothing.
  const bool parent = body != BodyKind::Run && !cmd.Children().empty();
  if (parent && !positional.empty()) {
    writeErr("Error: " + unknownCommandMessage(cmd, positional[0]) + "\n" +
             fmt::format("Run '{} --help' for usage.\n", cmd.CommandPath()));
    return 1;
  }
  if (auto problem = checkArgs(cmd, positional)) return fail(cmd, *problem, true);

  if (body == BodyKind::Help || (body == BodyKind::HelpIfBare && positional.empty()) ||
      (body == BodyKind::Run && !cmd.Spec().run)) {
    writeOut(cmd.HelpText());
    return 0;
  }
  if (body == BodyKind::HelpIfBare) return 0;

  Result<void> result = cmd.Spec().run(cmd, positional);
  std::fflush(stdout);
  if (!result) return fail(cmd, result.error().message, !cmd.UsageSilenced());
  return 0;
}

}  // namespace qx::cli
