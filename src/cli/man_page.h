#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qx::cli {

class Command;

// One generated manual page: its file name and its roff text.
struct ManPage {
  std::string fileName;  // "quarrix_ctl-dataset-create.1"
  std::string text;
};

// Texts of the manual pages that the command tree does not hold.
struct ManPageTexts {
  std::string version;
  // The root page's one-line summary and description.
  std::string summary;
  std::string description;
  // The root page's ENVIRONMENT and FILES sections: name, then meaning.
  std::vector<std::pair<std::string, std::string>> environment;
  std::vector<std::pair<std::string, std::string>> files;
};

// The section-1 manual pages of a command and every visible command below
// it: name, synopsis, description, options, inherited options, subcommands,
// examples, exit status and related pages.
std::vector<ManPage> ManPages(const Command& root, const ManPageTexts& texts);

// The examples of the command's page: its pageExamples, else its example.
const std::string& PageExamples(const Command& cmd);

}  // namespace qx::cli
