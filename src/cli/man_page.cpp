// Manual pages generated from the command tree, in the man macro package.

#include "cli/man_page.h"

#include <algorithm>

#include <fmt/format.h>

#include "cli/command.h"
#include "util/strings.h"

namespace qx::cli {
namespace {

// The exit status text, rendered through paragraphs on every page; it has no empty lines, so it
// stays one paragraph whose source lines roff fills together.
constexpr std::string_view kExitStatus =
    "The command ends with status 0 when it succeeds, and with status 1 after printing\n"
    "\"Error: \" and the reason on standard error when it fails: a bad option or argument,\n"
    "an unusable configuration, an unreachable server or daemon, or an error reported by the\n"
    "server, including a failed job that the command waited for.";

// Text safe in a roff line: backslashes escaped, minus signs as such, and a
// line that would start with a control character guarded.
std::string escapeLine(std::string_view line) {
  // Each character maps on its own: "\e" prints a backslash and "\-" a real minus sign, so an
  // option such as "--host" stays copyable, while a tab becomes eight spaces.
  std::string out;
  for (char c : line) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else if (c == '\t') out += "        ";
    else out += c;
  }
  // Roff reads a line that begins with "." or "'" as a request; the zero-width "\&" in front makes
  // it plain text, so ".hidden" becomes "\&.hidden".
  if (out.starts_with(".") || out.starts_with("'")) out = "\\&" + out;
  return out;
}

// Paragraphs of free text: empty lines separate paragraphs, and runs of
// lines indented with blanks are kept as they are, in a block of their own.
std::string paragraphs(std::string_view text) {
  std::string out;
  bool pendingBreak = false;
  bool inBlock = false;
  // Trimming the whole text first drops leading and trailing blank lines, so the output never
  // starts with ".PP"; it also strips the first line's indentation, so that line never opens a
  // block.
  for (const auto& line : Split(TrimSpace(text), "\n")) {
    const bool indented = line.starts_with(" ") || line.starts_with("\t");
    // A block ends at the first unindented line, and an empty line counts as unindented, so "a\n\n
    // x\n  y\nb" gives "a", ".PP", ".RS 2", ".nf", "x", "y", ".fi", ".RE", "b".
    if (inBlock && !indented) {
      out += ".fi\n.RE\n";
      inBlock = false;
    }
    if (TrimSpace(line).empty()) {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) out += ".PP\n";
    pendingBreak = false;
    if (indented && !inBlock) {
      out += ".RS 2\n.nf\n";
      inBlock = true;
    }
    // Indented lines lose their leading blanks because ".RS 2" supplies the indent inside the
    // no-fill block; other lines go through unchanged apart from escaping.
    out += escapeLine(indented ? TrimSpace(line) : line) + "\n";
  }
  if (inBlock) out += ".fi\n.RE\n";
  return out;
}

// Examples are set 4 units in and unfilled, with each line trimmed, so blank lines stay but
// indentation within the examples is dropped.
std::string preformatted(std::string_view text) {
  std::string out = ".PP\n.RS 4\n.nf\n";
  for (const auto& line : Split(TrimSpace(text), "\n")) out += escapeLine(TrimSpace(line)) + "\n";
  return out + ".fi\n.RE\n";
}

// The command path with blanks as dashes, so "quarrix_ctl dataset create" names the page
// "quarrix_ctl-dataset-create".
std::string pageName(const Command& cmd) { return ReplaceAll(cmd.CommandPath(), " ", "-"); }

// What the page says of an option: its page text, followed by the list of
// values that ends its help, if any; else its help.
std::string pageText(const Option& o) {
  if (o.pageHelp.empty()) return o.help;
  std::string text = o.pageHelp;
  const std::string help = TrimSpace(o.help);
  // Only a help that ends in ")" gives up its text from the last "(", so pageHelp "Longer text."
  // with help "Output format (json, table)" yields "Longer text. (json, table)".
  if (const auto open = help.rfind('('); help.ends_with(')') && open != std::string::npos) {
    text += " " + help.substr(open);
  }
  return text;
}

// The vector is taken by value so that sorting by name leaves the caller's order alone.
std::string optionList(std::vector<const Option*> options) {
  std::sort(options.begin(), options.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const Option* o : options) {
    if (o->hidden) continue;
    out += ".TP\n";
    if (o->shorthand) out += fmt::format("\\fB\\-{}\\fR, ", o->shorthand);
    out += "\\fB\\-\\-" + escapeLine(o->name) + "\\fR";
    // Bool options show no value placeholder, since they are given without one.
    if (o->kind != OptionKind::Bool) out += fmt::format(" \\fI{}\\fR", TypeName(o->kind));
    out += "\n";
    std::string help = pageText(*o);
    if (help.empty()) help = "(no description)";
    // The default joins the end of the last help line before paragraphs runs, so it lands in the
    // final paragraph or block.
    if (!IsZeroDefault(*o)) help += fmt::format(" (default {})", o->defaultText);
    out += paragraphs(help);
  }
  return out;
}

// A list of terms and their meanings, after a section heading.
std::string termList(std::string_view heading, const std::vector<std::pair<std::string, std::string>>& terms) {
  // An empty list gives no section at all, heading included.
  if (terms.empty()) return {};
  std::string out = ".SH " + std::string(heading) + "\n";
  for (const auto& [term, meaning] : terms) out += ".TP\n\\fB" + escapeLine(term) + "\\fR\n" + paragraphs(meaning);
  return out;
}

std::string page(const Command& cmd, const ManPageTexts& texts) {
  const bool isRoot = cmd.Parent() == nullptr;
  const std::string name = pageName(cmd);
  const Command* root = &cmd;
  while (root->Parent()) root = root->Parent();
  // The header puts the upper-cased page name in section 1, with an empty date, the root's name
  // and version as source, and "User Commands" as the manual title.
  std::string out = fmt::format(".TH \"{}\" 1 \"\" \"{} {}\" \"User Commands\"\n", ToUpper(escapeLine(name)),
                                escapeLine(root->Name()), texts.version);
  std::string summary = cmd.Spec().shortHelp.empty() ? "the " + cmd.Name() + " commands" : cmd.Spec().shortHelp;
  if (isRoot && !texts.summary.empty()) summary = texts.summary;
  // The description falls back from pageHelp to longHelp to the summary, so every page has one.
  std::string description = !cmd.Spec().pageHelp.empty()   ? cmd.Spec().pageHelp
                            : !cmd.Spec().longHelp.empty() ? cmd.Spec().longHelp
                                                           : summary;
  if (isRoot && !texts.description.empty()) description = texts.description;
  // Left-aligned text without hyphenation, so option names and paths are never split or stretched.
  out += ".ad l\n.nh\n";
  out += ".SH NAME\n" + escapeLine(name) + " \\- " + escapeLine(summary) + "\n";

  out += ".SH SYNOPSIS\n";
  std::string prefix = cmd.Parent() ? cmd.Parent()->CommandPath() + " " : std::string();
  const auto children = cmd.VisibleChildren();
  // The own usage line is left out only for a help-only command with subcommands; the words of use
  // after its first are the argument names, so use "create NAME" gives "NAME".
  if (cmd.Spec().body != BodyKind::Help || children.empty()) {
    std::string use = cmd.Spec().use;
    std::string args = use.find(' ') == std::string::npos ? std::string() : use.substr(use.find(' ') + 1);
    out += "\\fB" + escapeLine(prefix + cmd.Name()) + "\\fR";
    if (!args.empty()) out += " \\fI" + escapeLine(args) + "\\fR";
    out += " [flags]\n";
  }
  if (!children.empty()) {
    // When there are subcommands, the first synopsis line exists exactly when the body is not
    // Help, so the break is only emitted between two lines.
    if (cmd.Spec().body != BodyKind::Help) out += ".br\n";
    out += "\\fB" + escapeLine(cmd.CommandPath()) + "\\fR \\fIcommand\\fR [flags]\n";
  }

  out += ".SH DESCRIPTION\n";
  out += paragraphs(description);
  if (!cmd.Spec().aliases.empty()) {
    out += ".PP\n" + escapeLine("Also called: " + Join(cmd.Spec().aliases, ", ") + ".") + "\n";
  }

  std::vector<const Option*> own;
  for (const auto& o : cmd.OwnOptions()) own.push_back(&o);
  std::vector<const Option*> inherited;
  // Options are compared by address: one counts as own only when AllOptions yields the very object
  // held in OwnOptions.
  for (const Option* o : cmd.AllOptions()) {
    if (std::find(own.begin(), own.end(), o) == own.end()) inherited.push_back(o);
  }
  // The OPTIONS heading is written even when the command has no options of its own.
  out += ".SH OPTIONS\n" + optionList(own);
  if (!inherited.empty()) out += ".SH GLOBAL OPTIONS\n" + optionList(inherited);

  if (!children.empty()) {
    out += ".SH COMMANDS\n";
    for (const Command* c : children) {
      out += ".TP\n\\fB" + escapeLine(pageName(*c)) + "\\fR(1)\n";
      out += escapeLine(c->Spec().shortHelp.empty() ? "the " + c->Name() + " commands" : c->Spec().shortHelp) + "\n";
    }
  }
  const std::string& examples = PageExamples(cmd);
  if (!examples.empty()) out += ".SH EXAMPLES\n" + preformatted(examples);
  out += ".SH EXIT STATUS\n" + paragraphs(kExitStatus);
  // ENVIRONMENT and FILES come only from texts, so only the root page has them.
  if (isRoot) out += termList("ENVIRONMENT", texts.environment) + termList("FILES", texts.files);

  std::vector<std::string> related;
  if (cmd.Parent()) related.push_back("\\fB" + escapeLine(pageName(*cmd.Parent())) + "\\fR(1)");
  for (const Command* c : children) related.push_back("\\fB" + escapeLine(pageName(*c)) + "\\fR(1)");
  // The parent page comes first, then each listed subcommand, separated by commas.
  if (!related.empty()) out += ".SH SEE ALSO\n" + Join(related, ",\n") + "\n";
  return out;
}

void collect(const Command& cmd, const ManPageTexts& texts, std::vector<ManPage>& out) {
  out.push_back({pageName(cmd) + ".1", page(cmd, texts)});
  // Pages come out depth-first, each command before its subcommands; commands that are not
  // visible, and everything below them, get no page.
  for (const Command* c : cmd.VisibleChildren()) collect(*c, texts, out);
}

}  // namespace

const std::string& PageExamples(const Command& cmd) {
  // The reference points into the command's spec and stays valid only as long as the command does.
  return !cmd.Spec().pageExamples.empty() ? cmd.Spec().pageExamples : cmd.Spec().example;
}

std::vector<ManPage> ManPages(const Command& root, const ManPageTexts& texts) {
  std::vector<ManPage> out;
  collect(root, texts, out);
  return out;
}

}  // namespace qx::cli
