// Usage and help texts generated from the command records.

#include <algorithm>

#include <fmt/format.h>

#include "cli/command.h"
#include "util/strings.h"

namespace qx::cli {

// Decides whether the "(default ...)" suffix is shown: a zero default is an empty string, false
// for a bool and "0" for the integer kinds.
bool IsZeroDefault(const Option& o) {
  switch (o.kind) {
    case OptionKind::String: return o.defaultText.empty();
    case OptionKind::Bool: return o.defaultText == "false";
    case OptionKind::Int:
    case OptionKind::Int64: return o.defaultText == "0";
  }
  // Reached only for a kind outside the switch; it counts as zero, so no default is printed.
  return true;
}

// Hidden children are left out and the rest are sorted by name, which sets the order of the
// command list.
std::vector<const Command*> Command::VisibleChildren() const {
  std::vector<const Command*> out;
  for (const auto& child : Children()) {
    if (!child->Spec().hidden) out.push_back(child.get());
  }
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->Name() < b->Name(); });
  return out;
}

namespace {

// Aligned option lines: "  -x, --name type   help (default ...)".
std::string optionLines(std::vector<const Option*> options) {
  // Sorted by name, so lines come out alphabetically whatever the declaration order.
  std::sort(options.begin(), options.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  std::size_t width = 0;
  for (const Option* o : options) {
    if (o->hidden) continue;
    // Without a shorthand the name is indented six spaces, the width of "  -x, ", so all the long
    // names line up.
    std::string left =
        o->shorthand ? fmt::format("  -{}, --{}", o->shorthand, o->name) : fmt::format("      --{}", o->name);
    if (o->kind != OptionKind::Bool) left += fmt::format(" {}", TypeName(o->kind));
    std::string right = o->help;
    if (!IsZeroDefault(*o)) {
      if (!right.empty()) right += ' ';
      right += o->kind == OptionKind::String ? fmt::format("(default {})", Quote(o->defaultText))
                                             : fmt::format("(default {})", o->defaultText);
    }
    // width is the longest left column among the shown options; help starts three spaces after it,
    // so width 20 puts every help text at column 23.
    width = std::max(width, left.size());
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  // Continuation lines of a help text start under its first line.
  const std::string continuation = "\n" + std::string(width + 3, ' ');
  for (auto& [left, right] : lines) {
    out += left;
    if (!right.empty()) {
      out.append(width - left.size() + 3, ' ');
      out += ReplaceAll(right, "\n", continuation);
    }
    out += '\n';
  }
  return out;
}

bool isRunnable(const Command& c) { return c.Spec().body != BodyKind::Help; }

}  // namespace

namespace {

// "Usage:" and the ways to call the command, one per line.
std::string usageLines(const Command& cmd) {
  std::string out = "Usage:";
  // use is appended to the parent's path; a root command shows its use alone.
  std::string prefix = cmd.Parent() ? cmd.Parent()->CommandPath() + " " : std::string();
  if (isRunnable(cmd)) {
    out += "\n  " + prefix + cmd.Spec().use;
    // "[flags]" depends only on options declared on this command, not on inherited ones.
    if (!cmd.OwnOptions().empty()) out += " [flags]";
  }
  // A help-only command with visible children shows just this "[command]" line.
  if (!cmd.VisibleChildren().empty()) out += "\n  " + cmd.CommandPath() + " [command]";
  return out;
}

}  // namespace

std::string Command::ShortUsageText() const {
  return usageLines(*this) + fmt::format("\nRun '{} --help' for all options.\n", CommandPath());
}

std::string Command::UsageText() const {
  std::string out = usageLines(*this);
  const auto children = VisibleChildren();
  if (!spec_.aliases.empty()) {
    std::vector<std::string> names{Name()};
    names.insert(names.end(), spec_.aliases.begin(), spec_.aliases.end());
    out += "\n\nAliases:\n  " + Join(names, ", ");
  }
  if (!spec_.example.empty()) out += "\n\nExamples:\n" + spec_.example;
  if (!children.empty()) {
    std::size_t width = 0;
    // Names are padded to the longest name plus one space, so the short help texts start in one
    // column.
    for (const Command* c : children) width = std::max(width, c->Name().size());
    out += "\n\nAvailable Commands:";
    for (const Command* c : children) {
      out += "\n  " + c->Name() + std::string(width - c->Name().size() + 1, ' ') + c->Spec().shortHelp;
    }
  }
  std::vector<const Option*> local;
  for (const auto& o : OwnOptions()) local.push_back(&o);
  std::vector<const Option*> inherited;
  // Inherited options are those of AllOptions not among the command's own, compared by address.
  for (const Option* o : AllOptions()) {
    if (std::find(local.begin(), local.end(), o) == local.end()) inherited.push_back(o);
  }
  if (!local.empty()) out += "\n\nFlags:\n" + optionLines(local);
  if (!inherited.empty()) {
    // Without a Flags section the text ends mid-line, so the extra newline keeps a blank line
    // before Global Flags.
    if (local.empty()) out += "\n";
    out += "\nGlobal Flags:\n" + optionLines(inherited);
  }
  if (!children.empty()) {
    if (out.back() != '\n') out += '\n';
    out += fmt::format("\nUse \"{} [command] --help\" for more information about a command.\n", CommandPath());
  }
  // The returned text always ends in a newline.
  if (out.back() != '\n') out += '\n';
  return out;
}

std::string Command::HelpText() const {
  // Long help wins over short help; the chosen text is trimmed and followed by a blank line, and
  // when both are empty only the usage is returned.
  std::string text = !spec_.longHelp.empty() ? spec_.longHelp : spec_.shortHelp;
  std::string out;
  if (!text.empty()) out = TrimSpace(text) + "\n\n";
  out += UsageText();
  return out;
}

}  // namespace qx::cli
