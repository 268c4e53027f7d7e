#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "cli/command.h"
#include "cli/globals.h"
#include "util/error.h"

namespace qx::cli {

// A command body that reaches the server through its session.
using ApiBody = std::function<Result<void>(Command&, Session&, const std::vector<std::string>&)>;
// A command body that works locally.
using LocalBody = std::function<Result<void>(Command&, const std::vector<std::string>&)>;
// An iSCSI object body: also given the object kind name.
using IscsiCrudBody =
    std::function<Result<void>(Command&, Session&, const std::vector<std::string>&, std::string_view kind)>;
// An iSCSI object body that takes no positional arguments.
using IscsiCrudBodyNoArgs = std::function<Result<void>(Command&, Session&, std::string_view kind)>;

// The run function of an API command: resolves the connection, runs the body
// and returns what closing the session makes of the body's result.
RunFunc WrapCommandFunc(ApiBody body);

// The run function of a local command: the body's result unchanged.
RunFunc WrapCommandFuncWithoutApi(LocalBody body);

// Like WrapCommandFunc, passing the kind name as well.
RunFunc WrapIscsiCrudFunc(IscsiCrudBody body, std::string kind);

// Like WrapIscsiCrudFunc, without the positional arguments.
RunFunc WrapIscsiCrudFuncNoArgs(IscsiCrudBodyNoArgs body, std::string kind);

// The settings of the session a command will use.
struct ConnectionSettings {
  std::string host;
  std::string apiKey;
  std::string socketPath;
  bool debug = false;
  bool allowInsecure = false;
};

// Resolves the connection: with --host and --api-key both given, from them
// alone; otherwise from the configuration file, whose entry then replaces
// host and key and, where present, the debug, allow-insecure and daemon
// socket options. Updates the global options; fails with the lookup's error.
Result<ConnectionSettings> ResolveConnection(GlobalOptions& options);

// The daemon socket a command of these options uses: --daemon-socket, else
// that of the configuration entry it would use, else ~/qrxdaemon.sock.
std::string DaemonSocketPath(GlobalOptions& options);

// The session for an API command; ends the process with the logged "Failed
// to parse config: %v" when the connection cannot be resolved.
std::unique_ptr<Session> InitializeApiClient();

}  // namespace qx::cli
