/*
 * Checks that ManPages writes one roff page per visible command, in the order root, group, leaf,
 * and names each file after the command path joined by hyphens with section 1. The test builds a
 * three-level tree: a persistent root option, a group, a hidden command, and a leaf with an alias,
 * long help, examples and three kinds of options. It then looks for each expected fragment in the
 * leaf's page. The fragments pin the escaping: hyphens become \-, a backslash becomes \e, and a
 * line opening with a dot or a quote gets a \& guard. Environment and files sections appear on the
 * root page only.
 */
#include <gtest/gtest.h>

#include "cli/command.h"
#include "cli/man_page.h"

namespace qx::cli {
namespace {

Result<void> noop(Command&, const std::vector<std::string>&) { return {}; }

TEST(ManPage, OnePagePerVisibleCommandWithItsSections) {
  Command root{CommandSpec{.use = "prog", .body = BodyKind::Help}};
  // Persistent, so the leaf page lists --host under GLOBAL OPTIONS rather than with the leaf's own
  // options.
  root.AddOption({"host", 'H', OptionKind::String, "", "Server"}).persistent = true;
  auto& group = root.Add({.use = "pool", .shortHelp = "Pools", .body = BodyKind::HelpIfBare});
  // On the synopsis line the command path is bold, and "<name>..." is italic followed by [flags].
  // The indented last paragraph of longHelp becomes a .RS 2 no-fill block: its leading spaces are
  // dropped and its inner spaces kept.
  auto& make = group.Add({.use = "make <name>...",
                          .aliases = {"mk"},
                          .shortHelp = "Makes a pool",
                          .longHelp = "First line.\n.starts with a dot\n'and a quote\nback\\slash -x\n\n  kept   as is",
                          .pageExamples = "prog pool make tank",
                          .run = noop});
  // The default is appended to the help as "(default fast)", and the one-letter name -m is listed
  // before --mode.
  make.AddString("mode", 'm', "fast", "How");
  // The page text "How deep" comes before the option's own help "(low, high)".
  make.AddOption(WithPageHelp(StringOption("level", 0, "", "(low, high)"), "How deep"));
  // Empty help shows as "(no description)", and a bool option gets no value placeholder.
  make.AddBool("bare", 0, false, "");
  // Hidden, so it gets no page: three pages, not four.
  group.Add({.use = "secret", .run = noop, .hidden = true});

  // The version joins the root's name in the header's source field as "prog 1.2", and the summary
  // becomes the root page's NAME line.
  auto pages = ManPages(root, {.version = "1.2",
                               .summary = "keep pools",
                               .environment = {{"PROG_KEY", "The key."}},
                               .files = {{"~/.prog", "Settings."}}});
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_EQ(pages[0].fileName, "prog.1");
  EXPECT_EQ(pages[1].fileName, "prog-pool.1");
  EXPECT_EQ(pages[2].fileName, "prog-pool-make.1");
  const std::string& text = pages[2].text;
  for (const char* expected :
       {".TH \"PROG\\-POOL\\-MAKE\" 1 \"\" \"prog 1.2\" \"User Commands\"\n",
        ".SH NAME\nprog\\-pool\\-make \\- Makes a pool\n", "\\fBprog pool make\\fR \\fI<name>...\\fR [flags]\n",
        "\\&.starts with a dot\n", "\\&'and a quote\n", "back\\eslash \\-x\n",
        ".PP\n.RS 2\n.nf\nkept   as is\n.fi\n.RE\n", "Also called: mk.",
        ".TP\n\\fB\\-m\\fR, \\fB\\-\\-mode\\fR \\fIstring\\fR\nHow (default fast)\n",
        ".TP\n\\fB\\-\\-level\\fR \\fIstring\\fR\nHow deep (low, high)\n",
        ".TP\n\\fB\\-\\-bare\\fR\n(no description)\n",
        ".SH GLOBAL OPTIONS\n.TP\n\\fB\\-H\\fR, \\fB\\-\\-host\\fR \\fIstring\\fR\nServer\n", ".SH EXAMPLES\n",
        "prog pool make tank\n", ".SH EXIT STATUS\n", ".SH SEE ALSO\n\\fBprog\\-pool\\fR(1)\n"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find(".SH ENVIRONMENT"), std::string::npos) << "only on the first page";
  for (const char* expected : {".SH NAME\nprog \\- keep pools\n", ".SH ENVIRONMENT\n.TP\n\\fBPROG_KEY\\fR\nThe key.\n",
                               ".SH FILES\n.TP\n\\fB~/.prog\\fR\nSettings.\n"}) {
    EXPECT_NE(pages[0].text.find(expected), std::string::npos) << expected << "\nin:\n" << pages[0].text;
  }
  // The group page links each visible child to its page, followed by the child's short help.
  EXPECT_NE(pages[1].text.find(".SH COMMANDS\n.TP\n\\fBprog\\-pool\\-make\\fR(1)\nMakes a pool\n"), std::string::npos)
      << pages[1].text;
}

}  // namespace
}  // namespace qx::cli
