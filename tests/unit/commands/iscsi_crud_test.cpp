/*
 * Checks the command tree from BuildRootCommand under share iscsi. Each object kind must have
 * list, create, update and delete, with their aliases. Create and update must take the options of
 * a feature table with exact kinds, defaults and help. Delete must own only dry-run and help, and
 * list must carry the output options. Commands are reached by walking child names from the root
 * with find.
 */
#include "commands/iscsi_crud.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commands/root.h"

namespace qx::commands {
namespace {

// The command at the path below the root, or null.
cli::Command* find(cli::Command& root, const std::vector<std::string>& path) {
  // Walks one child per word; the first missing word ends the walk with null, so tests can check
  // absence without dereferencing.
  cli::Command* cmd = &root;
  for (const auto& word : path) {
    cmd = cmd->FindChild(word);
    if (!cmd) return nullptr;
  }
  return cmd;
}

TEST(IscsiCrudCommands, EveryKindHasItsFourCommands) {
  auto root = BuildRootCommand();
  for (const char* kind : {"target", "extent", "targetextent", "initiator", "portal", "auth"}) {
    // The ls and rm aliases are looked up as child names too, so they must resolve through
    // FindChild like the full words.
    for (const char* word : {"list", "ls", "create", "update", "delete", "rm"}) {
      EXPECT_NE(find(*root, {"share", "iscsi", kind, word}), nullptr) << kind << " " << word;
    }
    cli::Command* update = find(*root, {"share", "iscsi", kind, "update"});
    ASSERT_NE(update, nullptr);
    // The id option, and its fixed help text, must exist on update, while create must not have
    // one.
    const cli::Option* id = update->FindOption("id");
    ASSERT_NE(id, nullptr) << kind;
    EXPECT_EQ(id->help, "id of object to update, if not set the object is searched for with the given properties");
    EXPECT_EQ(find(*root, {"share", "iscsi", kind, "create"})->FindOption("id"), nullptr) << kind;
    std::vector<std::string> deleteOptions;
    // Names come from OwnOptions and are sorted so the comparison ignores declaration order;
    // delete must own exactly dry-run and help.
    for (const auto& option : find(*root, {"share", "iscsi", kind, "delete"})->OwnOptions()) {
      deleteOptions.push_back(option.name);
    }
    std::sort(deleteOptions.begin(), deleteOptions.end());
    EXPECT_EQ(deleteOptions, (std::vector<std::string>{"dry-run", "help"})) << kind;
  }
}

// A sample of the options the table gives create and update, with their
// kinds, defaults and help texts (allowed values listed in the help).
TEST(IscsiCrudCommands, OptionsComeFromTheFeatureTable) {
  // Each case must match on both create and update; defaults are compared as text, for example
  // "512" for blocksize and "true" for insecure-tpc.
  struct Case {
    std::string kind;
    std::string option;
    cli::OptionKind type;
    std::string def;
    std::string help;
  } cases[] = {
      {"target", "mode", cli::OptionKind::String, "iscsi", "(iscsi, fc, both)"},
      {"target", "auth-networks", cli::OptionKind::String, "", "Array of authorized networks"},
      {"extent", "blocksize", cli::OptionKind::String, "512", "(512, 1024, 2048, 4096)"},
      {"extent", "insecure-tpc", cli::OptionKind::Bool, "true", "?"},
      {"extent", "avail-threshold", cli::OptionKind::Int, "0", "Available threshold"},
      {"extent", "rpm", cli::OptionKind::String, "ssd", "(unknown, ssd, 5400, 7200, 10000, 15000)"},
      {"targetextent", "lunid", cli::OptionKind::Int64, "0", "LUN ID"},
      {"portal", "match-host", cli::OptionKind::Bool, "false", "Set remote IP to match the host on port 3260"},
      {"auth", "discovery-auth", cli::OptionKind::String, "none", "(none, chap, chap_mutual)"},
  };
  auto root = BuildRootCommand();
  for (const auto& c : cases) {
    for (const char* op : {"create", "update"}) {
      const cli::Option* option = find(*root, {"share", "iscsi", c.kind, op})->FindOption(c.option);
      ASSERT_NE(option, nullptr) << c.kind << " " << op << " " << c.option;
      EXPECT_EQ(option->kind, c.type) << c.option;
      EXPECT_EQ(option->defaultText, c.def) << c.option;
      EXPECT_EQ(option->help, c.help) << c.option;
      // None of the table options gets a one-letter shorthand.
      EXPECT_EQ(option->shorthand, 0) << c.option;
    }
  }
}

TEST(IscsiCrudCommands, ListOptions) {
  auto root = BuildRootCommand();
  cli::Command* list = find(*root, {"share", "iscsi", "portal", "list"});
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->FindOption("format")->help, "Output table format. Defaults to \"table\" (csv, json, table, compact)");
  // all has no shorthand, while recursive and parsable use r and p.
  EXPECT_EQ(list->FindOption("all")->shorthand, 0);
  EXPECT_EQ(list->FindOption("recursive")->shorthand, 'r');
  EXPECT_EQ(list->FindOption("user-properties")->help, "Include user-properties");
  EXPECT_EQ(list->FindOption("parsable")->shorthand, 'p');
}

}  // namespace
}  // namespace qx::commands
