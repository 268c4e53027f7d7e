#pragma once

#include <string>

namespace qx::cli {

class Command;

// The seven global option values, filled by the parser and updated by
// connection resolution; one set per process.
struct GlobalOptions {
  bool debug = false;
  bool allowInsecure = false;
  std::string daemonSocket;
  std::string configFile;
  std::string config;
  std::string host;
  std::string apiKey;
};

// The process's global option values.
GlobalOptions& Globals();

// Declares the global options on the root command, inherited by every command.
void AddGlobalOptions(Command& root);

// Copies the parsed global options of the command into the process-wide values.
void FillGlobals(Command& cmd);

}  // namespace qx::cli
