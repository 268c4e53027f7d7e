#pragma once

#include <string>
#include <vector>

namespace qx::cli {

class Command;

// One generated manual page: its file name and its roff text.
struct ManPage {
  std::string fileName;  // "quarrix_ctl-dataset-create.1"
  std::string text;
};

// The section-1 manual pages of a command and every visible command below
// it: name, synopsis, description, options, inherited options, subcommands,
// examples, exit status and related pages. examples maps a command path
// ("quarrix_ctl dataset create") to example lines, used where the command
// declares none.
std::vector<ManPage> ManPages(const Command& root, const std::string& version,
                              const std::vector<std::pair<std::string, std::string>>& examples);

}  // namespace qx::cli
