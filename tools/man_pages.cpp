// Writes the manual pages of every command into a directory:
//   man_pages <directory>

#include <cstdio>
#include <fstream>

#include "cli/completion.h"
#include "cli/man_page.h"
#include "commands/root.h"
#include "man_texts.h"
#include "util/build_info.h"

// Takes exactly one argument, the output directory, which must already exist because nothing here
// creates it. Any other count prints the usage line and exits with 1.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
    return 1;
  }
  auto root = qx::commands::BuildRootCommand();
  // Adds these commands to the tree before ManPages walks it, so they get pages too.
  qx::cli::AddParserCommands(*root);
  auto pages = qx::cli::ManPages(*root, qx::tools::ManTexts());
  // The network program is not in the command tree, so its page is appended by hand.
  pages.push_back(qx::tools::NetworkProgramPage());
  for (const auto& page : pages) {
    std::string path = std::string(argv[1]) + "/" + page.fileName;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << page.text;
    // A file that failed to open also fails the flush, so this one check catches both cases. The
    // first failure stops the run, and the pages already written stay.
    if (!file.flush()) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
