/*
 * Builds the tree of commands and their options, and answers option lookups for command bodies.
 * Each Command owns its spec and its own options, with help kept last. It also owns its children,
 * created by Add or, on first lookup, by the spec's populate callback. Lookups see the command's
 * own options first, then the persistent options of each ancestor, nearest first, and a name
 * already seen hides later ones. The typed getters read an option's value text and stop the
 * program when the name was never declared.
 */
#include "cli/command.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qx::cli {

// Values outside the four enumerators fall through to "string".
std::string_view TypeName(OptionKind kind) {
  switch (kind) {
    case OptionKind::String: return "string";
    case OptionKind::Bool: return "bool";
    case OptionKind::Int: return "int";
    case OptionKind::Int64: return "int64";
  }
  return "string";
}

// The help option must exist before the spec's options are added, because AddOption inserts before
// the last element; the moved-from spec list is then cleared.
Command::Command(CommandSpec spec) : spec_(std::move(spec)) {
  Option help;
  help.name = "help";
  help.shorthand = 'h';
  help.kind = OptionKind::Bool;
  help.defaultText = "false";
  help.valueText = "false";
  help.help = "help for " + Name();
  options_.push_back(std::move(help));
  AddOptions(std::move(spec_.options));
  spec_.options.clear();
}

void Command::ensurePopulated() const {
  if (populated_ || !spec_.populate) return;
  // The flag is set before the callback runs, so a callback that looks up children or options does
  // not start itself again.
  populated_ = true;
  spec_.populate(const_cast<Command&>(*this));
}

Command& Command::Add(CommandSpec spec) {
  // Children live behind unique_ptr, so the returned reference and each child's parent_ pointer
  // stay valid as children_ grows.
  auto child = std::make_unique<Command>(std::move(spec));
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Option& Command::AddOption(Option option) {
  // Any value text the option came with is replaced by its default.
  option.valueText = option.defaultText;
  // The help option stays last among the command's own options.
  options_.insert(options_.end() - 1, std::move(option));
  // The new option sits just before help. The reference lasts only until the next option is added,
  // because insertion moves the vector's elements.
  return options_[options_.size() - 2];
}

void Command::AddOptions(std::vector<Option> options) {
  options_.reserve(options_.size() + options.size());
  for (auto& option : options) AddOption(std::move(option));
}

Option StringOption(std::string name, char shorthand, std::string def, std::string help) {
  return {std::move(name), shorthand, OptionKind::String, std::move(def), std::move(help)};
}

Option BoolOption(std::string name, char shorthand, bool def, std::string help) {
  return {std::move(name), shorthand, OptionKind::Bool, def ? "true" : "false", std::move(help)};
}

Option IntOption(std::string name, char shorthand, long long def, std::string help) {
  return {std::move(name), shorthand, OptionKind::Int, std::to_string(def), std::move(help)};
}

Option Int64Option(std::string name, char shorthand, long long def, std::string help) {
  return {std::move(name), shorthand, OptionKind::Int64, std::to_string(def), std::move(help)};
}

Option WithPageHelp(Option option, std::string pageHelp) {
  option.pageHelp = std::move(pageHelp);
  return option;
}

Option& Command::AddString(std::string name, char shorthand, std::string def, std::string help) {
  return AddOption(StringOption(std::move(name), shorthand, std::move(def), std::move(help)));
}

Option& Command::AddBool(std::string name, char shorthand, bool def, std::string help) {
  return AddOption(BoolOption(std::move(name), shorthand, def, std::move(help)));
}

Option& Command::AddInt(std::string name, char shorthand, long long def, std::string help) {
  return AddOption(IntOption(std::move(name), shorthand, def, std::move(help)));
}

Option& Command::AddInt64(std::string name, char shorthand, long long def, std::string help) {
  return AddOption(Int64Option(std::move(name), shorthand, def, std::move(help)));
}

std::string Command::Name() const {
  // The first word of use, e.g. "list [flags]" gives "list"; without a space, find returns npos
  // and the whole text is kept.
  auto space = spec_.use.find(' ');
  return spec_.use.substr(0, space);
}

std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::FindChild(std::string_view word) const {
  ensurePopulated();
  for (const auto& child : children_) {
    if (child->Name() == word) return child.get();
  }
  // Exact names are checked across all children before any alias, so a child's name wins over
  // another child's alias.
  for (const auto& child : children_) {
    const auto& aliases = child->spec_.aliases;
    if (std::find(aliases.begin(), aliases.end(), word) != aliases.end()) return child.get();
  }
  return nullptr;
}

std::vector<const Option*> Command::AllOptions() const {
  ensurePopulated();
  std::vector<const Option*> out;
  for (const auto& o : options_) out.push_back(&o);
  for (const Command* p = parent_; p; p = p->parent_) {
    for (const auto& o : p->OwnOptions()) {
      if (!o.persistent) continue;
      // A nearer option with the same name hides this one.
      bool shadowed = std::any_of(out.begin(), out.end(), [&](const Option* x) { return x->name == o.name; });
      if (!shadowed) out.push_back(&o);
    }
  }
  return out;
}

std::vector<Option*> Command::AllOptions() {
  std::vector<Option*> out;
  for (const Option* o : std::as_const(*this).AllOptions()) out.push_back(const_cast<Option*>(o));
  return out;
}

const Option* Command::FindOption(std::string_view name) const {
  for (const Option* o : AllOptions()) {
    if (o->name == name) return o;
  }
  return nullptr;
}

Option* Command::FindOption(std::string_view name) {
  return const_cast<Option*>(std::as_const(*this).FindOption(name));
}

Option* Command::FindShorthand(char letter) {
  for (Option* o : AllOptions()) {
    // The first match in lookup order wins. Shorthands are not checked for hiding, so an
    // ancestor's persistent option with the same letter is reached only when no nearer option has
    // it.
    if (o->shorthand == letter) return o;
  }
  return nullptr;
}

namespace {

// A body that reads an option its command never declared has a misspelled
// or stale name: it would read an empty value and carry on, so the program
// stops at once, naming the option and the command.
[[noreturn]] void undeclaredOption(const Command& command, std::string_view name) {
  fmt::print(stderr, "Programming error: \"{}\" reads the option \"--{}\", which it does not declare\n",
             command.CommandPath(), name);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

const Option& Command::declared(std::string_view name) const {
  // Every getter goes through here, so reading an undeclared name aborts instead of returning
  // empty text.
  const Option* o = FindOption(name);
  if (o == nullptr) undeclaredOption(*this, name);
  return *o;
}

bool Command::Changed(std::string_view name) const { return declared(name).changed; }

std::string Command::ValueText(std::string_view name) const { return declared(name).valueText; }

std::string Command::GetString(std::string_view name) const { return ValueText(name); }

// Only the exact text "true" counts; "1" or "TRUE" reads as false.
bool Command::GetBool(std::string_view name) const { return ValueText(name) == "true"; }

long long Command::GetInt(std::string_view name) const {
  std::string text = ValueText(name);
  long long v = 0;
  // A failed parse leaves v at 0, so empty text, a leading "+" or space, and a value out of range
  // all read as 0, while "12abc" reads as 12.
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace qx::cli
