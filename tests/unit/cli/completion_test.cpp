/*
 * Tests for shell completion. Tree builds a small command tree; word lists, as a shell passes them
 * with the word being completed last, go through CompletionCandidates or Complete. The tests check
 * the candidates, the request for file-name completion, and the text CompletionOutput writes. The
 * list command's completer records the arguments and the host value it was called with, so tests
 * can see which words reach it. Most tests build a fresh Tree because that completer writes into
 * the tree's fields.
 */
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/completion.h"

namespace qx::cli {
namespace {

using V = std::vector<std::string>;

// The group's registry supplies enum values for its commands, but list names its own registry. So
// --format under list offers table, csv and json, not just table.
const EnumRegistry kGroupEnums{{"sync", {"standard", "always", "disabled"}}, {"format", {"table"}}};
const EnumRegistry kListEnums{{"format", {"table", "csv", "json"}}};

// A small tree: enum values come from the group's registry unless a command
// names its own; one option completes at run time, one takes a file.
struct Tree {
  Command root{CommandSpec{.use = "prog", .body = BodyKind::Help}};
  std::vector<std::string> seenArgs;
  std::string seenHost;

  Tree() {
    // Persistent options are accepted below root, which is how -H srv placed before dataset list
    // still reaches the list completer as the host.
    auto& host = root.AddOption({"host", 'H', OptionKind::String, "", "Server"});
    host.persistent = true;
    auto& file = root.AddOption({"config-file", 'F', OptionKind::String, "", "Config file"});
    file.persistent = true;
    // fileValue makes completing this option's value ask the shell for file names instead of
    // giving candidates.
    file.fileValue = true;
    auto& group =
        root.Add({.use = "dataset", .shortHelp = "Datasets", .body = BodyKind::HelpIfBare, .enums = &kGroupEnums});
    auto& create = group.Add({.use = "create", .shortHelp = "Creates", .run = noop()});
    create.AddString("sync", 0, "standard", "Sync mode (standard, always, disabled)");
    create.AddBool("force", 'f', false, "Force");
    auto& list = group.Add({.use = "list",
                            .run = noop(),
                            .complete =
                                [this](Command& cmd, const V& args, const std::string&) {
                                  seenArgs = args;
                                  seenHost = cmd.GetString("host");
                                  return std::vector<Candidate>{{"tank", "filesystem"}, {"tank/a", "volume"}};
                                },
                            .enums = &kListEnums});
    list.AddString("format", 0, "table", "Format (table, csv, json)");
    // Only the text after the last comma is matched, and entries already listed are left out. So
    // "name," offers "name,type" and "name,used", never "name,name".
    list.AddString("output", 'o', "", "Columns").completeValue = [](Command&, const std::string& current) {
      return CommaListCandidates(current, {{"name", ""}, {"used", ""}, {"type", ""}});
    };
    // Adds the completion and help commands that HiddenCommandsAndTheParserCommands expects at the
    // top level.
    AddParserCommands(root);
  }
  static RunFunc noop() {
    return [](Command&, const V&) -> Result<void> { return {}; };
  }
  V values(const V& words) { return CompletionCandidates(root, words); }
};

// Candidates come back sorted, not in registry order. For --opt=prefix each candidate repeats the
// option text so the shell replaces the whole word, and bash's split of = into its own word is
// joined back. A plain string option offers nothing, and a switch offers neither values nor
// subcommands.
TEST(Completion, OptionValues) {
  struct Case {
    V words;
    V expected;
  };
  const Case cases[] = {
      {{"dataset", "create", "--sync", ""}, {"always", "disabled", "standard"}},
      {{"dataset", "create", "--sync", "a"}, {"always"}},
      {{"dataset", "create", "--sync=d"}, {"--sync=disabled"}},
      {{"dataset", "create", "--sync", "=", "d"}, {"--sync=disabled"}},  // as bash splits it
      {{"dataset", "list", "--format", ""}, {"csv", "json", "table"}},   // the command's own registry
      {{"dataset", "list", "-o", "name,"}, {"name,type", "name,used"}},
      {{"dataset", "list", "-o", "ty"}, {"type"}},
      {{"dataset", "list", "--output=name,u"}, {"--output=name,used"}},
      {{"dataset", "create", "--host", ""}, {}},   // a free text
      {{"dataset", "create", "--force", ""}, {}},  // a switch takes no value: no subcommands either
      {{"dataset", "create", "--force=tr"}, {}},
  };
  for (const auto& c : cases) {
    Tree tree;
    EXPECT_EQ(tree.values(c.words), c.expected) << ::testing::PrintToString(c.words);
  }
}

// Files are requested only when the word being completed is the value of the fileValue option, in
// either the -F value or the --config-file=value form.
TEST(Completion, FilesAreAskedForOnlyWhereAFileIsExpected) {
  Tree tree;
  EXPECT_TRUE(Complete(tree.root, {"-F", ""}).files);
  EXPECT_TRUE(Complete(tree.root, {"dataset", "list", "--config-file=/tm"}).files);
  EXPECT_FALSE(Complete(tree.root, {"dataset", "list", ""}).files);
  EXPECT_FALSE(Complete(tree.root, {"dataset", "create", "--sync", ""}).files);
}

// Options before and among the arguments are consumed first, so only x counts as an argument and
// host reads srv. The last word, ta, is the one being completed and is not passed as an argument.
TEST(Completion, ArgumentsAndTheOptionsBeforeThemReachTheCompleter) {
  Tree tree;
  EXPECT_EQ(tree.values({"-H", "srv", "dataset", "list", "-o", "name", "x", "--format=csv", "ta"}),
            (V{"tank", "tank/a"}));
  EXPECT_EQ(tree.seenArgs, V{"x"});
  EXPECT_EQ(tree.seenHost, "srv");
  Tree after;
  EXPECT_EQ(after.values({"dataset", "list", "--", "-o", ""}), (V{"tank", "tank/a"}));
  EXPECT_EQ(after.seenArgs, V{"-o"}) << "after -- every word is an argument";
}

// Each candidate is written as its text, a tab and its description, and the output ends with a
// line holding a colon, followed by "files" when file completion is wanted. An option's
// description is its help text cut before the parenthesised list of values.
TEST(Completion, OutputCarriesDescriptionsAndTheFileRequest) {
  Tree tree;
  EXPECT_EQ(CompletionOutput(Complete(tree.root, {"dataset", "list", "tank/"})), "tank/a\tvolume\n:\n");
  EXPECT_EQ(CompletionOutput(Complete(tree.root, {"dataset", "c"})), "create\tCreates\n:\n");
  EXPECT_EQ(CompletionOutput(Complete(tree.root, {"dataset", "create", "--sy"})), "--sync\tSync mode\n:\n")
      << "the list of values stays out of the description";
  EXPECT_EQ(CompletionOutput(Complete(tree.root, {"--config-file", "x"})), ":files\n");
}

// Hidden commands are left out. After help, command names complete along its path; completion
// offers the shell names and nothing after one is chosen.
TEST(Completion, HiddenCommandsAndTheParserCommands) {
  Tree tree;
  tree.root.Add({.use = "secret", .run = Tree::noop(), .hidden = true});
  EXPECT_EQ(tree.values({""}), (V{"completion", "dataset", "help"}));
  EXPECT_EQ(tree.values({"help", "dataset", ""}), (V{"create", "list"}));
  EXPECT_EQ(tree.values({"completion", ""}), (V{"bash", "fish", "zsh"}));
  EXPECT_EQ(tree.values({"completion", "zsh", ""}), V{});
}

}  // namespace
}  // namespace qx::cli
