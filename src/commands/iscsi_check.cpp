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

Result<void> setupIscsiImpl(Session& session, const typeFlagMaps& flags) {
  const bool parsable = IsOn(flags.allFlags, "parsable");
  auto message = CheckRemoteIscsiServiceIsRunning(session);
  if (!message) return Fail(message.error());
  if (!message->empty()) {
    if (auto started = changeServiceStateImpl(session, "start", nullptr, true, false, {kIscsiServiceName}); !started) {
      return Fail(started.error());
    }
    if (!parsable) PrintLine("Started and enabled iscsitarget service");
  }
  auto portal = LookupPortalIdOrCreate(session, kIscsiDefaultPort, OptionText(flags.allFlags, "portal"));
  if (!portal) return Fail(portal.error());
  if (!parsable) PrintLine(fmt::format("Portal ID: {}", *portal));
  auto initiator = LookupInitiatorOrCreateBlank(session, OptionText(flags.allFlags, "initiator"));
  if (!initiator) return Fail(initiator.error());
  if (!parsable) PrintLine(fmt::format("Initiator ID: {}", *initiator));
  return {};
}

Result<void> setupIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  auto flags = GetCommandFlags(cmd, false, nullptr);
  if (!flags) return Fail(flags.error());
  if (auto setup = setupIscsiImpl(session, *flags); !setup) return Fail(setup.error());
  if (IsOn(flags->allFlags, "test")) return testIscsiImpl(session, *flags, true);
  return {};
}

Result<void> testIscsiImpl(Session& session, const typeFlagMaps& flags, bool serviceKnownRunning) {
  IscsiHost host{.session = session};
  if (auto tool = CheckIscsiAdminToolExists(host); !tool) return Fail(tool.error());
  if (!serviceKnownRunning) {
    auto message = CheckRemoteIscsiServiceIsRunning(session);
    if (!message) return Fail(message.error());
    if (!message->empty()) return Fail(*message);
  }
  auto address = MaybeLookupIpPortFromPortal(session, kIscsiDefaultPort, OptionText(flags.allFlags, "portal"));
  if (!address) return Fail(address.error());
  auto record = TestIscsiDiscovery(host, *address);
  if (!record) return Fail(record.error());
  if (!IsOn(flags.allFlags, "parsable")) PrintLine(*record);
  return {};
}

Result<void> testIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  auto flags = GetCommandFlags(cmd, false, nullptr);
  if (!flags) return Fail(flags.error());
  if (!IsOn(flags->allFlags, "setup")) return testIscsiImpl(session, *flags, false);
  if (auto setup = setupIscsiImpl(session, *flags); !setup) return Fail(setup.error());
  return testIscsiImpl(session, *flags, true);
}

Result<void> refreshIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>&) {
  cmd.SilenceUsage();
  if (auto root = CheckRunAsRoot(); !root) return Fail(root.error());
  IscsiHost host{.session = session};
  if (auto tool = CheckIscsiAdminToolExists(host); !tool) return Fail(tool.error());
  MaybeLaunchIscsiDaemon(host);
  // With no session there is nothing to rescan, which is no failure.
  if (auto rescan = RunIscsiAdminTool(host, IscsiRescanArgs(), kNoSessions); !rescan) return Fail(rescan.error());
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
