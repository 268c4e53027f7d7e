// Shell completion: the scripts only ask the program itself for candidates
// (through the hidden __complete command), so commands, options and any
// candidates a command computes at run time complete the same way in every
// shell.

#include "cli/completion.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "cli/command.h"
#include "util/strings.h"

namespace qx::cli {
namespace {

constexpr std::string_view kCompleteCommand = "__complete";

constexpr std::string_view kBashScript = R"(# bash completion for {0}
_{1}_complete() {{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    local candidates
    candidates=$("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:COMP_CWORD-1}}" "$cur" 2>/dev/null)
    COMPREPLY=($(compgen -W "$candidates" -- "$cur"))
}}
complete -o default -F _{1}_complete {0}
)";

constexpr std::string_view kZshScript = R"(#compdef {0}
# zsh completion for {0}
_{1}_complete() {{
    local -a candidates
    candidates=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    compadd -- ${{candidates:#}}
}}
compdef _{1}_complete {0}
)";

constexpr std::string_view kFishScript = R"(# fish completion for {0}
function __{1}_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    $tokens[1] __complete $tokens[2..-1] $current 2>/dev/null
end
complete -c {0} -f -a '(__{1}_complete)'
)";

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

std::string identifier(std::string_view program) {
  std::string id;
  for (char c : program) id += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return id;
}

}  // namespace

std::string CompletionScript(std::string_view shell, std::string_view program) {
  std::string id = identifier(program);
  if (shell == "bash") return fmt::format(fmt::runtime(kBashScript), program, id);
  if (shell == "zsh") return fmt::format(fmt::runtime(kZshScript), program, id);
  if (shell == "fish") return fmt::format(fmt::runtime(kFishScript), program, id);
  return {};
}

std::vector<std::string> CompletionCandidates(Command& root, const std::vector<std::string>& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& current = words.back();
  Command* cmd = &root;
  std::vector<std::string> positional;
  bool valueExpected = false;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const std::string& w = words[i];
    valueExpected = false;
    if (w.size() > 1 && w[0] == '-') {
      Option* o = nullptr;
      if (w.starts_with("--")) {
        if (w.find('=') == std::string::npos) o = cmd->FindOption(std::string_view(w).substr(2));
      } else if (w.size() == 2) {
        o = cmd->FindShorthand(w[1]);
      }
      valueExpected = o && o->kind != OptionKind::Bool;
      if (valueExpected && i + 2 < words.size()) {
        ++i;
        valueExpected = false;
      }
      continue;
    }
    Command* child = positional.empty() ? cmd->FindChild(w) : nullptr;
    if (child) {
      cmd = child;
    } else {
      positional.push_back(w);
    }
  }
  if (valueExpected) return out;
  if (current.starts_with("-")) {
    for (const Option* o : std::as_const(*cmd).AllOptions()) {
      if (o->hidden) continue;
      out.push_back("--" + o->name);
      if (o->shorthand && current.size() <= 2) out.push_back(std::string("-") + o->shorthand);
    }
  } else {
    if (positional.empty()) {
      for (const auto& child : cmd->Children()) {
        if (!child->Spec().hidden) out.push_back(child->Name());
      }
    }
    if (cmd->Spec().complete) {
      auto more = cmd->Spec().complete(*cmd, positional, current);
      out.insert(out.end(), more.begin(), more.end());
    }
  }
  std::erase_if(out, [&](const std::string& c) { return !c.starts_with(current); });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void AddParserCommands(Command& root) {
  if (root.FindChild("help")) return;
  Command* rootPtr = &root;
  root.Add({.use = "help [command]",
            .shortHelp = "Help about any command",
            .longHelp = "Help provides help for any command in the application.\n"
                        "Simply type " + root.Name() + " help [path to command] for full details.",
            .args = ArgRule::Any(),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) { return runHelp(*rootPtr, args); }});
  root.Add({.use = "completion [bash|zsh|fish]",
            .shortHelp = "Generate the autocompletion script for the specified shell",
            .longHelp = "Generate the autocompletion script for " + root.Name() +
                        " for the specified shell.\nLoad it in bash with: source <(" + root.Name() +
                        " completion bash)",
            .args = ArgRule::Exactly(1),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) -> Result<void> {
              std::string script = CompletionScript(args[0], rootPtr->Name());
              if (script.empty()) {
                return Fail(fmt::format("unsupported shell \"{}\" (bash, zsh or fish)", args[0]));
              }
              std::fwrite(script.data(), 1, script.size(), stdout);
              return {};
            }});
  root.Add({.use = std::string(kCompleteCommand),
            .args = ArgRule::Any(),
            .run = [rootPtr](Command&, const std::vector<std::string>& args) -> Result<void> {
              for (const auto& c : CompletionCandidates(*rootPtr, args)) PrintLine(c);
              return {};
            },
            .hidden = true});
}

}  // namespace qx::cli
