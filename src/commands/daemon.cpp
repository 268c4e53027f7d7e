/*
 * Provides the daemon-status, daemon-stop and hidden daemon commands. The first two share
 * askDaemon, which connects to the per-user socket named by the global options, sends one request
 * naming a daemon procedure and returns the answer's body. When no daemon answers it returns an
 * empty result rather than an error, so each command can word that case itself. The hidden daemon
 * command hands its arguments and --timeout to the network kit, which runs the daemon, and exits
 * the process with the kit's status when it is not zero.
 */
#include <cstdlib>

#include "cli/command.h"
#include "cli/globals.h"
#include "cli/wrappers.h"
#include "client/daemon_connection.h"
#include "commands/groups.h"
#include "commands/network_kit.h"
#include "protocol/daemon_protocol.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

// Asks the daemon on the socket for one of its own procedures; none when no
// daemon serves the socket. Never starts a daemon.
Result<std::optional<std::string>> askDaemon(const std::string& socketPath, std::string_view procedure) {
  DaemonConnection connection;
  std::string error;
  // Answered means a connection was made, and NoDaemon becomes an empty result. Any other outcome
  // fails with the text Connect wrote into error.
  switch (DaemonConnection::Connect(socketPath, connection, error)) {
    case DaemonExchange::Answered: break;
    case DaemonExchange::NoDaemon: return std::optional<std::string>();
    default: return Fail(error);
  }
  // The procedure travels as the value paired with protocol::kCallMethod, and the request is
  // allowed 30 seconds.
  DaemonHttpRequest request{
      false, {{std::string(protocol::kCallMethod), std::string(procedure)}}, {}, std::chrono::seconds(30)};
  DaemonHttpResponse response;
  switch (connection.Exchange(request, false, response, error)) {
    case DaemonExchange::Answered: break;
    case DaemonExchange::NotDelivered: return std::optional<std::string>();  // it was ending
    default: return Fail(error);
  }
  // A status of 400 or more turns the daemon's body into the error text.
  if (response.status >= 400) return Fail(response.body);
  return std::optional<std::string>(std::move(response.body));
}

Result<void> daemonStatus(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  const std::string socketPath = cli::DaemonSocketPath(cli::Globals());
  auto status = TRY(askDaemon(socketPath, protocol::kStatus));
  // Status fails when no daemon answers, while stop treats the same case as success and prints a
  // note.
  if (!status) return Fail("No daemon is running on " + socketPath);
  // The body is written to stdout byte for byte with fwrite, with no newline added.
  std::fwrite(status->data(), 1, status->size(), stdout);
  return {};
}

Result<void> daemonStop(cli::Command& cmd, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  const std::string socketPath = cli::DaemonSocketPath(cli::Globals());
  auto stopped = TRY(askDaemon(socketPath, protocol::kStop));
  PrintLine(stopped ? "The daemon on " + socketPath + " ends once it has answered the requests it accepted"
                    : "No daemon is running on " + socketPath);
  return {};
}

Result<void> runDaemon(cli::Command& cmd, const std::vector<std::string>& args) {
  // A non-zero status ends the process at once through std::exit, skipping the normal Result
  // return. A zero status returns normally.
  int status = GetNetworkKit()->runDaemon(args, cmd.GetString("timeout"));
  if (status != 0) std::exit(status);
  return {};
}

}  // namespace

cli::CommandSpec DaemonStatusCommand() {
  return {.use = "daemon-status",
          .shortHelp = "Show the background daemon that serves this user's commands",
          .longHelp =
              "Shows the daemon that serves this user's commands on its socket: its process, program and "
              "build, when it started, how long it has been idle, and its sessions by server address, "
              "whether each is busy and the proxy and trust store it connected with. Never starts a "
              "daemon; fails when none is running.",
          .pageExamples =
              "quarrix_ctl daemon-status\n"
              "# The daemon of another socket\n"
              "quarrix_ctl --daemon-socket /run/user/1000/qrx.sock daemon-status",
          .args = cli::ArgRule::None(),
          .run = daemonStatus};
}

cli::CommandSpec DaemonStopCommand() {
  return {.use = "daemon-stop",
          .shortHelp = "Stop the background daemon once it has answered what it accepted",
          .longHelp =
              "Asks the daemon on this user's socket to end: it takes no new request, answers the ones it "
              "accepted (a job wait among them) and then exits. The next command starts a new daemon, with "
              "this program's build.",
          .pageExamples =
              "# After an upgrade, or a change of proxy settings: the next command starts a new daemon\n"
              "quarrix_ctl daemon-stop",
          .args = cli::ArgRule::None(),
          .run = daemonStop};
}

// Hidden from help and needs at least one argument. The arguments are passed unchanged to the
// network kit's runDaemon.
cli::CommandSpec DaemonCommand() {
  return {.use = "daemon",
          .args = cli::ArgRule::AtLeast(1),
          .run = NeedsNetworkKit(runDaemon),
          .hidden = true,
          .options = {
              cli::StringOption("timeout", 't', "", "Exit the daemon if no communication occurs after this duration")}};
}

}  // namespace qx::commands
