#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qx::tools {

// Example lines for the manual pages, by command path, for the commands
// that declare no examples of their own.
std::vector<std::pair<std::string, std::string>> CommandExamples();

}  // namespace qx::tools
