#pragma once

#include <string>

#include "util/child_environment.h"

namespace qx::cli {

class Command;

// The seven global option values, filled by the parser and updated by
// connection resolution; one set per process. The debug value is also the
// process's debug switch (util/debug.h) once parsed or resolved.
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

// The global options as parsed for the command; without --api-key the key
// comes from the environment.
GlobalOptions GlobalOptionsOf(const Command& cmd);

// Copies the parsed global options of the command into the process-wide
// values (see GlobalOptionsOf).
void FillGlobals(Command& cmd);

// The variable that holds the API key where --api-key is not given.
inline constexpr const char* kApiKeyVariable = kApiKeyEnvironmentVariable;

// The API key from the environment, empty without one.
std::string ApiKeyFromEnvironment();

}  // namespace qx::cli
