#pragma once

// The settings of one command that decide how it reaches a server: the proxy
// variables and the location of the trust store, as its environment has them.
// A command hands them to the daemon with every request, so that each call is
// made with the settings of the command that makes it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx::protocol {

struct NetworkSettings {
  // The variables that are set, by name (empty values included).
  std::map<std::string, std::string, std::less<>> variables;

  // The settings of this process's environment.
  static NetworkSettings FromEnvironment();
  // The settings as one header value (a JSON object; empty when none is set).
  std::string Text() const;
  // The settings of a header value that Text made.
  static Result<NetworkSettings> FromText(std::string_view text);

  // The variables as the proxy rules read them (net::EnvLookup).
  std::function<std::optional<std::string>(const char* name)> Lookup() const;
  // SSL_CERT_FILE and SSL_CERT_DIR; empty when unset.
  std::string CertFile() const;
  std::string CertDir() const;
  // The proxy variables and the trust store for people to read: proxy
  // passwords are left out.
  std::string Shown() const;
};

}  // namespace qx::protocol
