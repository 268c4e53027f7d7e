/*
 * Exercises the command-line parser and shell completion against small command trees. Recorder
 * builds a root with two persistent options and a dataset group holding list and delete; their run
 * functions store the command's name and the positional arguments they received. Each test builds
 * a fresh Recorder and runs Execute with an argv that omits the program name. It then reads option
 * values back from the list command. The cases cover long, short, bundled and equals forms, the --
 * terminator, options given before the subcommand, error exits, aborting reads of undeclared
 * options, and groups filled only on demand.
 */
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/completion.h"
#include "commands/root.h"

namespace qx::cli {
namespace {

// A tree whose run functions record what they saw.
struct Recorder {
  Command root{CommandSpec{.use = "prog", .body = BodyKind::Help}};
  std::string ran;
  std::vector<std::string> args;
  // Kept so a test can read the list command's options after Execute returns.
  Command* list = nullptr;

  Recorder() {
    // Persistent root options are readable from every descendant, which is why list can read host.
    root.AddOption({"host", 'H', OptionKind::String, "", ""}).persistent = true;
    root.AddOption({"debug", 0, OptionKind::Bool, "false", ""}).persistent = true;
    auto& group = root.Add({.use = "dataset", .body = BodyKind::HelpIfBare});
    list = &group.Add({.use = "list", .aliases = {"ls"}, .run = record("list")});
    list->AddBool("recursive", 'r', false, "");
    list->AddBool("force", 'f', false, "");
    list->AddString("output", 'o', "", "");
    list->AddInt("depth", 'd', 0, "");
    // Needs at least one argument, so a bare "dataset delete" is one of the error cases.
    group.Add({.use = "delete", .args = ArgRule::AtLeast(1), .run = record("delete")});
  }
  RunFunc record(std::string name) {
    // Captures this, so the function writes into the Recorder that built the tree; each test keeps
    // both in one object.
    return [this, name](Command&, const std::vector<std::string>& a) -> Result<void> {
      ran = name;
      args = a;
      return {};
    };
  }
  // Returns Execute's exit status: 0 on success and 1 for the parse and argument errors tested
  // below.
  int run(std::vector<std::string> argv) { return Execute(root, argv); }
};

TEST(Parser, OptionForms) {
  struct Case {
    std::vector<std::string> argv;
    std::string output;
    std::string depth;
    bool recursive;
    bool force;
    std::vector<std::string> args;
  };
  // Each row traces one spelling. "-rfo x" sets two bools and takes x as the value of o, the last
  // letter. In "--depth -3 -5" the int option takes -3 as its value and -5 stays an argument.
  // "0x10" parses as 16. After "--" every word is an argument. Options may come before the command
  // that declares them, and arguments may surround options.
  const Case cases[] = {
      {{"dataset", "list", "--output=name"}, "name", "0", false, false, {}},
      {{"dataset", "list", "--output", "name"}, "name", "0", false, false, {}},
      {{"dataset", "list", "-oname"}, "name", "0", false, false, {}},
      {{"dataset", "list", "-o=name"}, "name", "0", false, false, {}},
      {{"dataset", "list", "-rf"}, "", "0", true, true, {}},
      {{"dataset", "list", "-rfo", "x"}, "x", "0", true, true, {}},
      {{"dataset", "list", "-r", "--recursive=false"}, "", "0", false, false, {}},
      {{"dataset", "list", "--depth", "-3", "-5"}, "", "-3", false, false, {"-5"}},
      {{"dataset", "list", "--depth=0x10"}, "", "16", false, false, {}},
      {{"dataset", "list", "--", "-r", "--x"}, "", "0", false, false, {"-r", "--x"}},
      {{"-H", "h", "dataset", "--debug", "ls", "a", "-r", "b"}, "", "0", true, false, {"a", "b"}},
      {{"dataset", "-o", "x", "list", "tank"}, "x", "0", false, false, {"tank"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    // c.argv[2] labels a failing row; every row has at least three words.
    ASSERT_EQ(r.run(c.argv), 0) << c.argv[2];
    EXPECT_EQ(r.ran, "list");
    // ValueText gives text even for an int, so an unset depth reads as its default "0".
    EXPECT_EQ(r.list->ValueText("output"), c.output);
    EXPECT_EQ(r.list->ValueText("depth"), c.depth);
    EXPECT_EQ(r.list->GetBool("recursive"), c.recursive);
    EXPECT_EQ(r.list->GetBool("force"), c.force);
    EXPECT_EQ(r.args, c.args);
  }
}

TEST(Parser, ChangedCountsAGivenDefault) {
  Recorder r;
  // Giving "0", the default, still marks depth as changed; an option never given stays unchanged.
  ASSERT_EQ(r.run({"dataset", "list", "--depth", "0"}), 0);
  EXPECT_TRUE(r.list->Changed("depth"));
  EXPECT_FALSE(r.list->Changed("output"));
  // FindOption also finds an option inherited from the root.
  EXPECT_TRUE(r.list->FindOption("host") != nullptr);
}

// A read by a name the command never declared (a snake-case spelling, a
// misspelling, another command's option) stops the program and names the
// option and the command; inherited options read as declared.
TEST(Parser, ReadOfAnUndeclaredOptionAborts) {
  Recorder r;
  ASSERT_EQ(r.run({"dataset", "list", "-H", "server1"}), 0);
  EXPECT_EQ(r.list->GetString("host"), "server1");
  // The threadsafe style runs each death assertion in a freshly started copy of the test binary
  // instead of a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Command& list = *r.list;
  EXPECT_DEATH(list.GetBool("dry-run"),
               "\"prog dataset list\" reads the option \"--dry-run\", which it does not declare");
  EXPECT_DEATH(list.GetString("out_put"), "\"--out_put\"");
  EXPECT_DEATH(list.GetInt("dept"), "\"--dept\"");
  EXPECT_DEATH(list.Changed("recursiv"), "\"--recursiv\"");
  // Lookups reach upward only: the root cannot read an option that its descendant declares.
  EXPECT_DEATH(r.root.GetBool("recursive"), "\"prog\" reads the option \"--recursive\"");
}

TEST(Parser, CommandNameAsArgument) {
  Recorder r;
  // Once delete is chosen, a word matching a sibling command's name is an ordinary argument.
  ASSERT_EQ(r.run({"dataset", "delete", "list"}), 0);
  EXPECT_EQ(r.ran, "delete");
  EXPECT_EQ(r.args, std::vector<std::string>{"list"});
}

TEST(Parser, Errors) {
  // Every row fails before any run function: an unknown long or short option, a value missing at
  // the end, a non-number for an int, "maybe" for a bool, too few arguments for delete, and an
  // unknown command.
  const std::vector<std::vector<std::string>> failing = {
      {"dataset", "list", "--nope"},
      {"dataset", "list", "-z"},
      {"dataset", "list", "--output"},
      {"dataset", "list", "--depth", "abc"},
      {"dataset", "list", "--recursive=maybe"},
      {"dataset", "delete"},
      {"unknown"},
  };
  for (const auto& argv : failing) {
    Recorder r;
    testing::internal::CaptureStderr();
    EXPECT_EQ(r.run(argv), 1) << argv.back();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("Error: ")) << err;
    EXPECT_EQ(r.ran, "");
  }
}

TEST(Completion, CommandsAndOptions) {
  // Completes against the program's full command tree plus AddParserCommands' additions, so the
  // candidates are real command and option names.
  auto root = commands::BuildRootCommand();
  AddParserCommands(*root);
  using V = std::vector<std::string>;
  EXPECT_EQ(CompletionCandidates(*root, {"dat"}), V{"dataset"});
  EXPECT_EQ(CompletionCandidates(*root, {"dataset", "l"}), V{"list"});
  EXPECT_EQ(CompletionCandidates(*root, {"share", "iscsi", "target", "c"}), V{"create"});
  // -H takes x as its value, so completion continues into config add.
  EXPECT_EQ(CompletionCandidates(*root, {"-H", "x", "config", "add", "--no"}), V{"--no-verify"})
      << "after a valued option";
  auto options = CompletionCandidates(*root, {"version", "--"});
  EXPECT_NE(std::find(options.begin(), options.end(), "--api-key"), options.end());
  // The word after --host is that option's value, for which no candidates are offered.
  EXPECT_EQ(CompletionCandidates(*root, {"dataset", "--host", ""}), V{}) << "an option value";
}

}  // namespace
}  // namespace qx::cli

namespace qx::cli {
namespace {

TEST(Parser, GroupsAreDeclaredOnlyWhenARunReachesThem) {
  int declared = 0;
  Command root{CommandSpec{.use = "prog", .body = BodyKind::Help}};
  std::string ran;
  // populate fills the group on demand. A run that goes to a sibling leaves it unfilled. Once
  // filled, it is not filled again when completion walks the same group, so declared ends at one.
  root.Add({.use = "lazy", .body = BodyKind::HelpIfBare, .populate = [&](Command& group) {
              ++declared;
              group
                  .Add({.use = "leaf",
                        .run = [&](Command& cmd, const std::vector<std::string>&) -> Result<void> {
                          ran = cmd.ValueText("level");
                          return {};
                        }})
                  .AddString("level", 'l', "", "");
            }});
  root.Add({.use = "other", .run = [](Command&, const std::vector<std::string>&) -> Result<void> { return {}; }});

  ASSERT_EQ(Execute(root, {"other"}), 0);
  EXPECT_EQ(declared, 0);
  ASSERT_EQ(Execute(root, {"lazy", "leaf", "-l", "3"}), 0);
  EXPECT_EQ(ran, "3");
  EXPECT_EQ(CompletionCandidates(root, {"lazy", "l"}), std::vector<std::string>{"leaf"});
  EXPECT_EQ(declared, 1);
}

}  // namespace
}  // namespace qx::cli
