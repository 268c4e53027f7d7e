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

Result<void> setupIscsiImpl(Session& session, const cli::typeFlagMaps& flags) {
  const bool parsable = IsOn(flags.allFlags, "parsable");
  auto message = TRY(CheckRemoteIscsiServiceIsRunning(session));
  if (!message.empty()) {
    TRY(changeServiceStateImpl(session, "start", nullptr, true, false, {kIscsiServiceName}));
    if (!parsable) PrintLine("Started and enabled iscsitarget service");
  }
  auto portal = TRY(LookupPortalIdOrCreate(session, kIscsiDefaultPort, OptionText(flags.allFlags, "portal")));
  if (!parsable) PrintLine(fmt::format("Portal ID: {}", portal));
  auto initiator = TRY(LookupInitiatorOrCreateBlank(session, OptionText(flags.allFlags, "initiator")));
  if (!parsable) PrintLine(fmt::format("Initiator ID: {}", initiator));
  return {};
}

Result<void> setupIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  auto flags = TRY(cli::GetCommandFlags(cmd, false, nullptr));
  TRY(setupIscsiImpl(session, flags));
  if (IsOn(flags.allFlags, "test")) return testIscsiImpl(session, flags, true);
  return {};
}

Result<void> testIscsiImpl(Session& session, const cli::typeFlagMaps& flags, bool serviceKnownRunning) {
  IscsiHost host{.session = session};
  TRY(CheckIscsiAdminToolExists(host));
  if (!serviceKnownRunning) {
    auto message = TRY(CheckRemoteIscsiServiceIsRunning(session));
    if (!message.empty()) return Fail(message);
  }
  auto address = TRY(MaybeLookupIpPortFromPortal(session, kIscsiDefaultPort, OptionText(flags.allFlags, "portal")));
  auto record = TRY(TestIscsiDiscovery(host, address));
  if (!IsOn(flags.allFlags, "parsable")) PrintLine(record);
  return {};
}

Result<void> testIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  auto flags = TRY(cli::GetCommandFlags(cmd, false, nullptr));
  if (!IsOn(flags.allFlags, "setup")) return testIscsiImpl(session, flags, false);
  TRY(setupIscsiImpl(session, flags));
  return testIscsiImpl(session, flags, true);
}

Result<void> refreshIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  TRY(CheckRunAsRoot());
  IscsiHost host{.session = session};
  TRY(CheckIscsiAdminToolExists(host));
  MaybeLaunchIscsiDaemon(host);
  // With no session there is nothing to rescan, which is no failure.
  TRY(RunIscsiAdminTool(host, IscsiRescanArgs(), kNoSessions));
  return {};
}

Result<void> listIscsi(cli::Command&, const std::vector<std::string>&) {
  IterateActivatedIscsiShares("", [](const std::string& directory, const std::string& entry, const std::string&,
                                     const std::string&, const std::string&) {
    PrintLine(fmt::format("{}/{}", directory, entry));
  });
  return {};
}

}  // namespace qx::commands
