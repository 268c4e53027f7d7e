// Shell completion: the scripts only ask the program itself for candidates
// (through the hidden __complete command), so commands, options, option
// values and any candidates a command computes at run time complete the same
// way in every shell.

#include "cli/completion.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "util/strings.h"

namespace qx::cli {
namespace {

// Complete replays the typed words through the command tree much as the parser does: it descends
// into subcommands, sets the options it meets, and remembers an option still waiting for its
// value. The kind of the last word then picks the source of candidates: a pending option's values,
// the value part of "--name=", option names, or subcommands plus the command's own completer.
// keepMatching filters and orders the result, and CompletionOutput turns it into the line protocol
// the scripts read. Options set during a completion stay set on the tree, which is how completers
// see them.
constexpr std::string_view kCompleteCommand = "__complete";
constexpr std::string_view kShells[] = {"bash", "zsh", "fish"};

// Walks the arguments down the tree; with no arguments the root's help is printed. An unknown word
// prints the root's usage after the message and still returns success.
Result<void> runHelp(Command& root, const std::vector<std::string>& args) {
  Command* target = &root;
  for (const auto& word : args) {
    Command* child = target->FindChild(word);
    if (!child) {
      std::string text = fmt::format("Unknown help topic [`{}`]\n", fmt::join(args, " "));
      text += root.UsageText();
      std::fwrite(text.data(), 1, text.size(), stdout);
      return {};
    }
    target = child;
  }
  std::string text = target->HelpText();
  std::fwrite(text.data(), 1, text.size(), stdout);
  return {};
}

// With no newline, find gives npos and substr keeps the whole text.
std::string firstLine(std::string_view text) { return TrimSpace(text.substr(0, text.find('\n'))); }

// The option's help as a description: its first line, without the list of
// values that enum options append.
std::string optionDescription(const Command& cmd, const Option& option) {
  // Example: help "Output format (json, text)" with allowed values json and text gives "Output
  // format".
  std::string text = firstLine(option.help);
  if (const auto* values = AllowedValues(cmd, option)) {
    const std::string list = "(" + Join(*values, ", ") + ")";
    if (text.ends_with(list)) text = TrimSpace(text.substr(0, text.size() - list.size()));
  }
  return text;
}

std::vector<Candidate> subcommands(const Command& cmd) {
  std::vector<Candidate> out;
  for (const auto& child : cmd.Children()) {
    if (!child->Spec().hidden) out.push_back({child->Name(), child->Spec().shortHelp});
  }
  return out;
}

std::vector<Candidate> optionNames(const Command& cmd, const std::string& current) {
  std::vector<Candidate> out;
  for (const Option* o : cmd.AllOptions()) {
    if (o->hidden) continue;
    std::string description = optionDescription(cmd, *o);
    out.push_back({"--" + o->name, description});
    // Shorthands are offered only while the word is at most two characters ("", "-" or "-v"), so
    // "--f" lists long names alone.
    if (o->shorthand && current.size() <= 2) out.push_back({std::string("-") + o->shorthand, description});
  }
  return out;
}

Completion optionValues(Command& cmd, Option& option, const std::string& current) {
  Completion out;
  // Allowed values come first and run-time candidates are appended; keepMatching later drops the
  // duplicates.
  out.files = option.fileValue;
  if (const auto* values = AllowedValues(cmd, option)) {
    for (const auto& v : *values) out.candidates.push_back({v, {}});
  }
  if (option.completeValue) {
    auto more = option.completeValue(cmd, current);
    out.candidates.insert(out.candidates.end(), more.begin(), more.end());
  }
  return out;
}

// Bash hands "--name=value" over as three words; the others as one.
std::vector<std::string> joinEqualsSigns(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Example: "--out", "=", "x" becomes "--out=x", and a trailing "--out", "=" becomes "--out=".
    // The check for an existing '=' keeps an already joined word from absorbing a second "=".
    if (words[i] == "=" && !out.empty() && out.back().starts_with("--") && out.back().find('=') == std::string::npos) {
      out.back() += "=";
      if (i + 1 < words.size()) out.back() += words[++i];
      continue;
    }
    out.push_back(words[i]);
  }
  return out;
}

// Keeps the candidates that start with the word, each once, in order of
// their values; drops values that the line protocol cannot carry.
void keepMatching(std::vector<Candidate>& candidates, const std::string& current) {
  // Empty values and values starting with ":" are dropped because the scripts read a line starting
  // with ":" as the directive line. Tabs and line breaks would split a candidate across the
  // protocol's fields or lines.
  std::erase_if(candidates, [&](const Candidate& c) {
    return !c.value.starts_with(current) || c.value.empty() || c.value.starts_with(":") ||
           c.value.find_first_of("\t\n\r") != std::string::npos;
  });
  // The sort is stable and unique keeps the first of equal values, so a duplicate keeps the
  // description of its earliest source.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.value == b.value; }),
                   candidates.end());
  for (auto& c : candidates) {
    std::replace_if(
        c.description.begin(), c.description.end(), [](char ch) { return ch == '\t' || ch == '\n' || ch == '\r'; },
        ' ');
  }
}

}  // namespace

Completion Complete(Command& root, const std::vector<std::string>& rawWords) {
  Completion out;
  const std::vector<std::string> words = joinEqualsSigns(rawWords);
  if (words.empty()) return out;
  const std::string& current = words.back();
  Command* cmd = &root;
  std::vector<std::string> positional;
  Option* pending = nullptr;  // an option whose value is the next word
  bool onlyArgs = false;
  // The last word is the one being completed, so only the words before it are replayed.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    if (pending) {
      // The word is taken as the value verbatim, even when it starts with '-'.
      pending->valueText = w;
      pending->changed = true;
      pending = nullptr;
      continue;
    }
    if (!onlyArgs && w == "--") {
      onlyArgs = true;
      continue;
    }
    if (!onlyArgs && w.size() > 1 && w[0] == '-') {
      if (w.starts_with("--")) {
        auto eq = w.find('=');
        // The length is eq - 2 because the name starts at index 2. Example: "--out=x" has eq 5,
        // giving "out". Without '=', npos takes the rest of the word.
        Option* o = cmd->FindOption(std::string_view(w).substr(2, eq == std::string::npos ? eq : eq - 2));
        // An unknown option is skipped without taking a value, so a following value word is seen
        // as a subcommand or positional argument.
        if (!o) continue;
        if (eq != std::string::npos) {
          o->valueText = w.substr(eq + 1);
          o->changed = true;
        } else if (o->kind == OptionKind::Bool) {
          o->valueText = "true";
          o->changed = true;
        } else {
          pending = o;
        }
        continue;
      }
      // A cluster of letters: the first letter that takes a value takes the
      // rest of the cluster, or the next word.
      for (std::size_t j = 1; j < w.size(); ++j) {
        Option* o = cmd->FindShorthand(w[j]);
        if (!o) break;
        if (o->kind == OptionKind::Bool) {
          o->valueText = "true";
          o->changed = true;
          continue;
        }
        if (j + 1 < w.size()) {
          o->valueText = w.substr(w[j + 1] == '=' ? j + 2 : j + 1);
          o->changed = true;
        } else {
          pending = o;
        }
        break;
      }
      continue;
    }
    // Subcommands are matched only before the first positional argument and before "--".
    Command* child = positional.empty() && !onlyArgs ? cmd->FindChild(w) : nullptr;
    if (child) {
      cmd = child;
    } else {
      positional.push_back(w);
    }
  }

  std::string prefix;  // kept in front of every candidate
  if (pending) {
    out = optionValues(*cmd, *pending, current);
  } else if (!onlyArgs && current.starts_with("--") && current.find('=') != std::string::npos) {
    auto eq = current.find('=');
    Option* o = cmd->FindOption(std::string_view(current).substr(2, eq - 2));
    if (o && o->kind != OptionKind::Bool) {
      prefix = current.substr(0, eq + 1);
      out = optionValues(*cmd, *o, current.substr(eq + 1));
      for (auto& c : out.candidates) c.value = prefix + c.value;
    }
  } else if (!onlyArgs && current.starts_with("-")) {
    out.candidates = optionNames(*cmd, current);
  } else {
    if (positional.empty() && !onlyArgs) out.candidates = subcommands(*cmd);
    if (cmd->Spec().complete) {
      auto more = cmd->Spec().complete(*cmd, positional, current);
      out.candidates.insert(out.candidates.end(), more.begin(), more.end());
    }
  }
  // All branches share this filter. When nothing matched above, the result is just the ":" line.
  keepMatching(out.candidates, current);
  return out;
}

std::vector<std::string> CompletionCandidates(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  for (auto& c : Complete(root, words).candidates) out.push_back(std::move(c.value));
  return out;
}

std::string CompletionOutput(const Completion& completion) {
  std::string out;
  for (const auto& c : completion.candidates) {
    out += c.value;
    if (!c.description.empty()) out += "\t" + c.description;
    out += "\n";
  }
  // The directive line always ends the output, even when there are no candidates.
  out += completion.files ? ":files\n" : ":\n";
  return out;
}

// Items already typed before the last comma are skipped, and each candidate carries that typed
// part in front. Example: "json,te" yields "json,text" for item text. Narrowing to the last item's
// start is left to keepMatching, which compares the whole value with current.
std::vector<Candidate> CommaListCandidates(const std::string& current, const std::vector<Candidate>& items) {
  auto comma = current.rfind(',');
  std::string before = comma == std::string::npos ? std::string() : current.substr(0, comma + 1);
  std::vector<std::string> typed = Split(before, ",");
  std::vector<Candidate> out;
  for (const auto& item : items) {
    if (std::find(typed.begin(), typed.end(), item.value) != typed.end()) continue;
    out.push_back({before + item.value, item.description});
  }
  return out;
}

const std::vector<std::string>* AllowedValues(const Command& cmd, const Option& option) {
  if (!option.values.empty()) return &option.values;
  // Registries are keyed by snake-case names. A registry without the key does not stop the search,
  // which goes on to the parent.
  const std::string snake = ReplaceAll(option.name, "-", "_");
  for (const Command* c = &cmd; c; c = c->Parent()) {
    if (!c->Spec().enums) continue;
    if (auto found = c->Spec().enums->find(snake); found != c->Spec().enums->end()) return &found->second;
  }
  return nullptr;
}

void AddParserCommands(Command& root) {
  // A second call adds nothing, since a child named "help" already exists.
  if (root.FindChild("help")) return;
  // The closures capture the root, so help and __complete always resolve words from the root,
  // whichever command object runs them.
  Command* rootPtr = &root;
  root.Add({.use = "help [command]",
            .shortHelp = "Help about any command",
            .longHelp = "Help provides help for any command in the application.\n"
                        "Simply type " +
                        root.Name() + " help [path to command] for full details.",
            .pageExamples = root.Name() + " help dataset create",
            .args = ArgRule::Any(),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) { return runHelp(*rootPtr, args); },
            .complete =
                [rootPtr](Command&, const std::vector<std::string>& args, const std::string&) {
                  // Walks the typed arguments as a command path. An unknown word gives no
                  // candidates; otherwise the visible children of the reached command are offered.
                  const Command* target = rootPtr;
                  for (const auto& word : args) {
                    target = target->FindChild(word);
                    if (!target) return std::vector<Candidate>{};
                  }
                  return subcommands(*target);
                }});
  root.Add({.use = "completion [bash|zsh|fish]",
            .shortHelp = "Generate the autocompletion script for the specified shell",
            .longHelp = "Generate the autocompletion script for " + root.Name() +
                        " for the specified shell.\nLoad it in bash with: source <(" + root.Name() +
                        " completion bash)",
            .pageExamples = "# Load completion into the running bash, zsh or fish\n"
                            "source <(" +
                            root.Name() +
                            " completion bash)\n"
                            "source <(" +
                            root.Name() + " completion zsh)\n" + root.Name() + " completion fish | source",
            .args = ArgRule::Exactly(1),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) -> Result<void> {
              // ArgRule::Exactly(1) guarantees args[0] exists. An empty script means the shell
              // name is not one of the three.
              std::string script = CompletionScript(args[0], rootPtr->Name());
              if (script.empty()) {
                return Fail(fmt::format("unsupported shell \"{}\" (bash, zsh or fish)", args[0]));
              }
              std::fwrite(script.data(), 1, script.size(), stdout);
              return {};
            },
            .complete =
                [](Command&, const std::vector<std::string>& args, const std::string&) {
                  std::vector<Candidate> out;
                  // Shell names are offered only for the first argument.
                  if (args.empty()) {
                    for (auto shell : kShells) out.push_back({std::string(shell), {}});
                  }
                  return out;
                }});
  root.Add({.use = std::string(kCompleteCommand),
            .args = ArgRule::Any(),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) -> Result<void> {
              // The arguments after __complete are treated as the words after the program name,
              // the last being the word under the cursor.
              std::string text = CompletionOutput(Complete(*rootPtr, args));
              std::fwrite(text.data(), 1, text.size(), stdout);
              return {};
            },
            .hidden = true});
}

}  // namespace qx::cli
