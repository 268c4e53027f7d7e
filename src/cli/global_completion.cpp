/*
 * Completes the global options' values in the shell: the configuration file and daemon socket
 * options complete file names, and --config completes connection names read from the configuration
 * file's hosts object.
 */
#include "cli/global_completion.h"

#include <fstream>
#include <sstream>

#include <boost/json.hpp>

#include "cli/command.h"
#include "cli/config_file.h"
#include "util/json.h"

namespace qx::cli {

std::vector<Candidate> ConnectionNames(Command& cmd) {
  std::string path = cmd.GetString("config-file");
  if (path.empty()) path = getDefaultConfigPath();
  std::ifstream file(path);
  // A read or parse failure, or a missing hosts object, gives no candidates rather than an error.
  if (!file) return {};
  std::stringstream text;
  text << file.rdbuf();
  auto config = ParseJsonObject(text.str());
  if (!config) return {};
  const auto* hosts = config->if_contains("hosts");
  if (!hosts || !hosts->is_object()) return {};
  std::vector<Candidate> out;
  for (const auto& [name, entry] : hosts->get_object()) {
    std::string url;
    if (const auto* object = entry.if_object()) {
      if (const auto* u = object->if_contains("url"); u && u->is_string()) url = u->get_string();
    }
    // An entry without a string url is still offered with an empty description; only an empty name
    // is skipped.
    if (!name.empty()) out.push_back({std::string(name), url});
  }
  return out;
}

void AddGlobalOptionCompletion(Command& root) {
  for (const char* name : {"config-file", "daemon-socket"}) {
    if (Option* o = root.FindOption(name)) o->fileValue = true;
  }
  if (Option* o = root.FindOption("config")) {
    o->completeValue = [](Command& cmd, const std::string&) { return ConnectionNames(cmd); };
  }
}

}  // namespace qx::cli
