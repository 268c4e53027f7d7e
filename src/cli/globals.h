#pragma once

#include <string>

namespace qx::cli {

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

}  // namespace qx::cli
