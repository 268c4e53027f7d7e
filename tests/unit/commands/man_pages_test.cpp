// The manual pages of the whole command tree: every example parses, every
// option is described, and what only the pages say leaves the help alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <regex>
#include <utility>

#include "cli/command.h"
#include "cli/completion.h"
#include "cli/man_page.h"
#include "commands/root.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

// Builds a new tree on each call, with the parser commands added, so a test that clears page texts
// changes no other test's tree.
std::unique_ptr<cli::Command> fullTree() {
  auto root = BuildRootCommand();
  cli::AddParserCommands(*root);
  return root;
}

// A pre-order walk: a hidden child is skipped together with its whole subtree, while the starting
// command is always visited.
void forEachCommand(cli::Command& cmd, const std::function<void(cli::Command&)>& visit) {
  visit(cmd);
  for (const auto& child : cmd.Children()) {
    if (!child->Spec().hidden) forEachCommand(*child, visit);
  }
}

// The words of a shell line; quotes group and are removed, and the shell's
// operators (| < > ; & and the parentheses) are words of their own.
std::vector<std::string> shellWords(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  // Ends the current word. inWord decides rather than non-empty text, so a quoted empty string
  // still yields an empty word.
  auto end = [&] {
    if (inWord) words.push_back(word);
    word.clear();
    inWord = false;
  };
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\'' || c == '"') {
      // An unclosed quote takes the rest of the line, since with npos the count covers the
      // remainder and i jumps to the end. Quoted text joins its neighbours, so a'b'c gives abc.
      const std::size_t close = line.find(c, i + 1);
      word += line.substr(i + 1, close - i - 1);
      inWord = true;
      i = close == std::string_view::npos ? line.size() : close;
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      end();
    } else if (std::string_view("|<>;&()").find(c) != std::string_view::npos) {
      end();
      words.emplace_back(1, c);
    } else {
      word += c;
      inWord = true;
    }
  }
  end();
  return words;
}

// A quoted "|" also comes out as a one-character word and counts as an operator here.
bool isOperator(const std::string& word) {
  return word.size() == 1 && std::string_view("|<>;&()").find(word[0]) != std::string_view::npos;
}

// The argument lists of the program's runs on one example line.
std::vector<std::vector<std::string>> invocations(std::string_view line, const std::string& program) {
  std::vector<std::vector<std::string>> out;
  const auto words = shellWords(line);
  // Every word equal to the program starts a run, and its arguments are the words up to the next
  // operator or the end. A word that only begins with the program's name is not a run.
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] != program) continue;
    std::vector<std::string> args;
    for (std::size_t j = i + 1; j < words.size() && !isOperator(words[j]); ++j) args.push_back(words[j]);
    out.push_back(std::move(args));
  }
  return out;
}

// Why the run does not parse, or "" when it does; an option with a fixed
// set of values must be given one of them.
std::string parseProblem(const std::vector<std::string>& args) {
  // Parsing records option values on the tree, so each run gets a fresh tree.
  auto root = fullTree();
  auto parsed = cli::Parse(*root, args);
  if (!parsed) return parsed.error().message;
  for (const cli::Option* option : (*parsed)->AllOptions()) {
    const auto* values = cli::AllowedValues(**parsed, *option);
    // Checks only options the run set that also have fixed values, and compares each value by
    // exact text.
    if (option->changed && values && std::find(values->begin(), values->end(), option->valueText) == values->end()) {
      return "--" + option->name + " " + option->valueText + " is none of its values";
    }
  }
  return {};
}

TEST(ManPages, EveryExampleLineRunsTheProgramWithArgumentsThatParse) {
  auto root = fullTree();
  int checked = 0;
  forEachCommand(*root, [&](cli::Command& cmd) {
    // Checks both the examples in the help and those that only the manual page shows.
    for (const std::string* examples : {&std::as_const(cmd).Spec().example, &cli::PageExamples(cmd)}) {
      for (const auto& line : Split(*examples, "\n")) {
        const std::string text = TrimSpace(line);
        // Blank and comment lines are skipped; any other line must contain at least one run of the
        // program.
        if (text.empty() || text.starts_with("#")) continue;
        const auto runs = invocations(text, root->Name());
        EXPECT_FALSE(runs.empty()) << cmd.CommandPath() << ": no run of the program in: " << text;
        for (const auto& args : runs) {
          EXPECT_EQ(parseProblem(args), "") << cmd.CommandPath() << ": " << text;
          ++checked;
        }
      }
    }
  });
  // Guards against a walk that found no examples at all.
  EXPECT_GT(checked, 0);
}

TEST(ManPages, TheExampleCheckFindsAWrongExample) {
  for (const char* wrong :
       {"quarrix_ctl share iscsi create tank/vm-disk --activate", "quarrix_ctl dataset frobnicate tank",
        "quarrix_ctl snapshot rename tank@a", "quarrix_ctl replication start a b --direction sideways -R x"}) {
    const auto runs = invocations(wrong, "quarrix_ctl");
    ASSERT_EQ(runs.size(), 1u) << wrong;
    // Each wrong line is one run that must not parse, which shows the check can fail.
    EXPECT_NE(parseProblem(runs[0]), "") << wrong;
  }
}

TEST(ManPages, ShellLinesYieldTheProgramsArguments) {
  using Runs = std::vector<std::vector<std::string>>;
  EXPECT_EQ(invocations("source <(prog completion bash)", "prog"), (Runs{{"completion", "bash"}}));
  EXPECT_EQ(invocations("prog completion fish | source", "prog"), (Runs{{"completion", "fish"}}));
  EXPECT_EQ(invocations("KEY=... sudo prog a --x \"b c\" < key.txt", "prog"), (Runs{{"a", "--x", "b c"}}));
  EXPECT_EQ(invocations("prog -R '.*'; prog b", "prog"), (Runs{{"-R", ".*"}, {"b"}}));
  EXPECT_EQ(invocations("other prog-like words", "prog"), Runs{});
}

// The words a page says of an option, without the list of its values.
std::string describingWords(const cli::Option& option) {
  // Removes every parenthesised part, such as a value list "(sys, krb5)", so a bare list of values
  // does not count as a description.
  static const std::regex valueList(R"(\([^)]*\))");
  return std::regex_replace(option.pageHelp + " " + option.help, valueList, "");
}

TEST(ManPages, EveryOptionIsDescribed) {
  auto root = fullTree();
  // An option counts as described when at least three ASCII letters in a row remain.
  static const std::regex word("[A-Za-z]{3,}");
  forEachCommand(*root, [&](cli::Command& cmd) {
    for (const cli::Option* option : cmd.AllOptions()) {
      if (option->hidden) continue;
      EXPECT_TRUE(std::regex_search(describingWords(*option), word))
          << cmd.CommandPath() << " --" << option->name << ": \"" << option->help << "\"";
    }
  });
}

TEST(ManPages, WhatOnlyThePagesSayLeavesTheHelpAsItIs) {
  auto root = fullTree();
  std::vector<std::string> before;
  forEachCommand(*root, [&](cli::Command& cmd) { before.push_back(cmd.HelpText()); });
  int pageOnly = 0;
  forEachCommand(*root, [&](cli::Command& cmd) {
    // Each non-empty page text adds one, since each bool counts as 0 or 1.
    pageOnly += !cmd.Spec().pageHelp.empty() + !cmd.Spec().pageExamples.empty();
    cmd.Spec().pageHelp.clear();
    cmd.Spec().pageExamples.clear();
    for (auto& option : cmd.OwnOptions()) {
      pageOnly += !option.pageHelp.empty();
      option.pageHelp.clear();
    }
  });
  // Proves that some page-only text existed, so the comparison below tests something.
  EXPECT_GT(pageOnly, 0);
  std::size_t i = 0;
  // The walk visits commands in the same order each time, so before[i] holds the same command's
  // earlier help.
  forEachCommand(*root, [&](cli::Command& cmd) { EXPECT_EQ(cmd.HelpText(), before[i++]) << cmd.CommandPath(); });
}

}  // namespace
}  // namespace qx::commands
