#pragma once

// The environment of the programs this tool starts: variables that hold a
// secret stay with this process.

#include <string_view>
#include <vector>

namespace qx {

// The variable that gives commands the API key.
inline constexpr const char* kApiKeyEnvironmentVariable = "QUARRIX_API_KEY";

// This process's environment without the variables that hold secrets, as
// an array for exec and posix_spawn. It points into the environment: use
// it before the environment changes.
class ChildEnvironment {
 public:
  ChildEnvironment();
  char** Get() { return entries.data(); }

 private:
  std::vector<char*> entries;
};

// Removes the variables that hold secrets from this process's environment,
// their values overwritten with zeros where they were (the original block
// that /proc/<pid>/environ shows among them).
void RemoveSecretsFromEnvironment();

}  // namespace qx
