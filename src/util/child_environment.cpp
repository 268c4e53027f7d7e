/*
 * Builds a null-terminated copy of environ without the secret variables, for starting child
 * programs. It also wipes those variables from this process's own environment.
 */
#include "util/child_environment.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace qx {

namespace {

constexpr std::string_view kSecretVariables[] = {kApiKeyEnvironmentVariable};

// Matches only an entry that is exactly the name followed by '=', so a longer name that starts the
// same way is kept.
bool holdsSecret(std::string_view entry) {
  for (std::string_view name : kSecretVariables) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
  }
  return false;
}

}  // namespace

ChildEnvironment::ChildEnvironment() {
  for (char** entry = environ; entry && *entry; ++entry) {
    if (!holdsSecret(*entry)) entries.push_back(*entry);
  }
  // The trailing null ends the array, as exec expects.
  entries.push_back(nullptr);
}

void RemoveSecretsFromEnvironment() {
  for (std::string_view name : kSecretVariables) {
    const std::string variable(name);
    if (char* value = std::getenv(variable.c_str())) ::explicit_bzero(value, std::strlen(value));
    ::unsetenv(variable.c_str());
  }
}

}  // namespace qx
