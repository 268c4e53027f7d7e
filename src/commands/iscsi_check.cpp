/*
 * Sets up and checks the iSCSI link between the server and this host. setupIscsiImpl starts the
 * server's iSCSI service when it is not running and makes sure a portal and an initiator group
 * exist. testIscsiImpl checks the local admin tool, then the service (unless told it runs), then
 * discovery through the portal. setupIscsi and testIscsi chain the two in opposite orders through
 * their --test and --setup options, and pass serviceKnownRunning as true after a setup.
 * refreshIscsi rescans the host's sessions as root, and listIscsi prints the activated shares.
 */
#include "commands/iscsi_check.h"

#include <fmt/format.h>

#include "commands/iscsi_initiator.h"
#include "commands/iscsi_lookup.h"
#include "commands/iscsi_portal.h"
#include "commands/kit.h"
#include "commands/service.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

// iscsiadm's exit status when there is no session to rescan.
constexpr int kNoSessions = 21;

}  // namespace

Result<void> setupIscsiImpl(const cli::Command& cmd, Session& session) {
  const bool parsable = cmd.GetBool("parsable");
  // A non-empty message means the service is not running; only then is it started.
  auto message = TRY(CheckRemoteIscsiServiceIsRunning(session));
  if (!message.empty()) {
    TRY(changeServiceStateImpl(session, "start", nullptr, true, false, {kIscsiServiceName}));
    if (!parsable) PrintLine("Started and enabled iscsitarget service");
  }
  auto portal = TRY(LookupPortalIdOrCreate(session, kIscsiDefaultPort, cmd.GetString("portal")));
  if (!parsable) PrintLine(fmt::format("Portal ID: {}", portal));
  auto initiator = TRY(LookupInitiatorOrCreateBlank(session, cmd.GetString("initiator")));
  if (!parsable) PrintLine(fmt::format("Initiator ID: {}", initiator));
  return {};
}

Result<void> setupIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  TRY(setupIscsiImpl(cmd, session));
  // The setup just made sure the service runs, so the test does not ask again.
  if (cmd.GetBool("test")) return testIscsiImpl(cmd, session, true);
  return {};
}

Result<void> testIscsiImpl(const cli::Command& cmd, Session& session, bool serviceKnownRunning) {
  IscsiHost host{.session = session};
  TRY(CheckIscsiAdminToolExists(host));
  if (!serviceKnownRunning) {
    auto message = TRY(CheckRemoteIscsiServiceIsRunning(session));
    if (!message.empty()) return Fail(message);
  }
  auto address = TRY(MaybeLookupIpPortFromPortal(session, kIscsiDefaultPort, cmd.GetString("portal")));
  auto record = TRY(TestIscsiDiscovery(host, address));
  if (!cmd.GetBool("parsable")) PrintLine(record);
  return {};
}

Result<void> testIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  // With --setup the setup runs first, and the test then skips the service check.
  if (!cmd.GetBool("setup")) return testIscsiImpl(cmd, session, false);
  TRY(setupIscsiImpl(cmd, session));
  return testIscsiImpl(cmd, session, true);
}

Result<void> refreshIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  // Nothing is run unless the command runs as root.
  TRY(CheckRunAsRoot());
  IscsiHost host{.session = session};
  TRY(CheckIscsiAdminToolExists(host));
  MaybeLaunchIscsiDaemon(host);
  // With no session there is nothing to rescan, which is no failure.
  TRY(RunIscsiAdminTool(host, IscsiRescanArgs(), kNoSessions));
  return {};
}

Result<void> listIscsi(cli::Command&, const std::vector<std::string>&) {
  IterateActivatedIscsiShares(
      "", [](const std::string& directory, const std::string& entry, const std::string&, const std::string&,
             const std::string&) { PrintLine(fmt::format("{}/{}", directory, entry)); });
  return {};
}

}  // namespace qx::commands
