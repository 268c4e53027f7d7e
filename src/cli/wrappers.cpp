/*
 * Adapts command bodies to the parser's run signature, opening an API client session for those
 * that need one and closing it with the body's result. The connection comes from the global
 * options, with the config file filling in a missing host or API key and possibly overriding
 * debug, insecure and socket settings. A failure to resolve the connection is logged fatally, with
 * a hint for a first run without any config file.
 */
#include "cli/wrappers.h"

#include <unistd.h>

#include <cerrno>

#include <boost/json/object.hpp>

#include "cli/config_file.h"
#include "cli/flag_maps.h"
#include "client/client_session.h"
#include "util/debug.h"
#include "util/log.h"

namespace qx::cli {

namespace {

constexpr const char* kDefaultSocketName = "qrxdaemon.sock";

// Runs an API body with a fresh session and closes it with the body's result.
template <class Run>
Result<void> runWithSession(Run&& run) {
  auto session = InitializeApiClient();
  auto result = run(*session);
  // The session receives the body's result at close and returns the value the command reports, so
  // a close can turn into the command's outcome.
  return session->Close(std::move(result));
}

}  // namespace

RunFunc WrapCommandFunc(ApiBody body) {
  return [body = std::move(body)](Command& command, const std::vector<std::string>& args) {
    return runWithSession([&](Session& session) { return body(command, session, args); });
  };
}

RunFunc WrapCommandFuncWithoutApi(LocalBody body) {
  return
      [body = std::move(body)](Command& command, const std::vector<std::string>& args) { return body(command, args); };
}

RunFunc WrapIscsiCrudFunc(IscsiCrudBody body, std::string kind) {
  return [body = std::move(body), kind = std::move(kind)](Command& command, const std::vector<std::string>& args) {
    return runWithSession([&](Session& session) { return body(command, session, args, kind); });
  };
}

RunFunc WrapIscsiCrudFuncNoArgs(IscsiCrudBodyNoArgs body, std::string kind) {
  return [body = std::move(body), kind = std::move(kind)](Command& command, const std::vector<std::string>&) {
    return runWithSession([&](Session& session) { return body(command, session, kind); });
  };
}

Result<ConnectionSettings> ResolveConnection(GlobalOptions& options) {
  // The config file is read only when the host or API key is missing; then its values replace
  // both, and an entry's debug, allow_insecure and daemon_socket settings override the
  // command-line values when the entry has them.
  if (options.host.empty() || options.apiKey.empty()) {
    auto creds = TRY(findCredsFromConfig(options.configFile, options.config, options.host, options.apiKey));
    options.host = creds.url;
    options.apiKey = creds.apiKey;
    const auto& entry = creds.entry;
    if (entry.contains("debug")) options.debug = IsValueTrue(entry, "debug");
    if (entry.contains("allow_insecure")) options.allowInsecure = IsValueTrue(entry, "allow_insecure");
    if (auto* socket = entry.if_contains("daemon_socket")) {
      // A daemon_socket that is not a string counts as unset, which later means the default
      // socket.
      options.daemonSocket = socket->is_string() ? std::string(socket->get_string()) : std::string();
    }
  }
  ConnectionSettings settings{options.host, options.apiKey, options.daemonSocket, options.debug, options.allowInsecure};
  // An unset socket falls back to "qrxdaemon.sock" in the home directory.
  if (settings.socketPath.empty()) settings.socketPath = HomeDirectory() + "/" + kDefaultSocketName;
  return settings;
}

std::string DaemonSocketPath(GlobalOptions& options) {
  // Resolution may fill options.daemonSocket from the config; if it fails, the explicit or default
  // path is used instead.
  if (options.daemonSocket.empty()) {
    if (auto resolved = ResolveConnection(options)) return resolved->socketPath;
  }
  return options.daemonSocket.empty() ? HomeDirectory() + "/" + kDefaultSocketName : options.daemonSocket;
}

std::unique_ptr<Session> InitializeApiClient() {
  auto settings = ResolveConnection(Globals());
  if (!settings) {
    std::string message = "Failed to parse config: " + settings.error().message;
    // A first run: no file yet, and no server named on the command line.
    if (Globals().configFile.empty() && ::access(getDefaultConfigPath().c_str(), F_OK) != 0 && errno == ENOENT) {
      message += "\nAdd a connection with: quarrix_ctl config add NAME --host HOST --api-key-stdin";
    }
    LogFatal(message);
  }
  // Debug is set before the session is built so its own setup can log.
  SetDebug(settings->debug);
  return std::make_unique<ClientSession>(settings->host, settings->apiKey, settings->socketPath, settings->debug,
                                         settings->allowInsecure);
}

}  // namespace qx::cli
