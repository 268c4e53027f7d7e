/*
 * Drives the local iscsiadm tool to discover, log in to, log out of and rescan iSCSI targets, and
 * watches the by-path directory for the device links those sessions add or remove. Small builders
 * supply the arguments for each iscsiadm mode. RunIscsiAdminTool runs them, retrying transient
 * start-up failures; on a real failure it asks the server through the API whether its iSCSI
 * service is started, to add a hint. WaitForDeviceLinks pairs a detached watcher thread with a
 * polling loop over a shared Handoff. Deactivation flushes the matching devices with sync, logs
 * out each IQN, then can wait until their links are gone.
 */
#include "commands/iscsi_initiator.h"

#include <pwd.h>
#include <unistd.h>

#include <set>
#include <thread>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "cli/flag_maps.h"
#include "util/debug.h"
#include "util/file_wait.h"
#include "util/handoff.h"
#include "util/json.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

constexpr const char* kIscsiAdmin = "iscsiadm";
constexpr const char* kIscsiDaemon = "iscsid";
constexpr const char* kSync = "sync";
// Up to this many runs in total, with host.retryPause between runs that fail transiently.
constexpr int kIscsiAdminAttempts = 10;
// A run of iscsiadm ends within three minutes: a login tries for up to two
// (8 attempts of 15 s each by default), a discovery for about 90 s.
constexpr Duration kIscsiAdminLimit = std::chrono::minutes(3);
// iscsid starts its daemon and returns at once.
constexpr Duration kIscsiDaemonLimit = std::chrono::seconds(30);
// Flushing what is written to a network disk may take minutes on a slow link.
constexpr Duration kSyncLimit = std::chrono::minutes(5);

// Start-up failures of iscsiadm that go away by themselves.
constexpr std::string_view kTransientFailures[] = {
    "iscsiadm: Could not scan /sys/class/iscsi_transport",
    "iscsiadm: Could not stat",
};

constexpr std::string_view kServiceNotStarted =
    "The iSCSI service has not been started\nRun this tool with:\nservice start --enable iscsitarget\n"
    "To start the service";
constexpr std::string_view kServiceRunningHint =
    "\nThe remote iscsitarget service is running. It may need to be restarted with:\nservice restart iscsitarget";
constexpr std::string_view kInstallHint =
    "Could not find iscsiadm in $PATH.\nMake sure that the open-iscsi package is installed on your system.";

// A missing error is not transient, so a successful run ends the retry loop at once.
bool isTransient(const std::optional<Error>& error) {
  if (!error) return false;
  for (auto prefix : kTransientFailures) {
    if (error->message.starts_with(prefix)) return true;
  }
  return false;
}

void debugLine(const std::vector<std::string>& words) {
  if (DebugEnabled()) PrintLine(Join(words, " "));
}

}  // namespace

// Checks the user name when the passwd lookup succeeds, and falls back to uid 0 only when it
// fails, so a uid-0 account under another name is refused.
Result<void> CheckRunAsRoot() {
  // A user the name service cannot name is root only by its id.
  const passwd* user = getpwuid(getuid());
  const bool root = user != nullptr ? std::string_view(user->pw_name) == "root" : getuid() == 0;
  if (!root) return Fail("This command must be run as root.");
  return {};
}

// Queries the portal with sendtargets and stores what it finds as discovery records; the check
// arguments below only list those stored records.
std::vector<std::string> IscsiDiscoveryArgs(const std::string& address) {
  return {"--mode", "discoverydb", "--type", "sendtargets", "--discover", "--portal", address};
}

std::vector<std::string> IscsiDiscoveryCheckArgs(const std::string& address) {
  return {"--mode", "discovery", "--portal", address};
}

std::vector<std::string> IscsiSessionArgs() { return {"--mode", "session"}; }

std::vector<std::string> IscsiLoginArgs(const std::string& fullIqn, const std::string& address) {
  return {"--mode", "node", "--targetname", fullIqn, "--portal", address, "--login"};
}

std::vector<std::string> IscsiLogoutArgs(const std::string& fullIqn, const std::string& address) {
  return {"--mode", "node", "--targetname", fullIqn, "--portal", address, "--logout"};
}

std::vector<std::string> IscsiRescanArgs() { return {"-m", "node", "-R"}; }

Result<std::string> CheckRemoteIscsiServiceIsRunning(Session& session) {
  auto reply = ApiCall(session, "service.started", kDefaultCallTimeoutSeconds, boost::json::array{kIscsiServiceName});
  if (reply.error) return Fail(*reply.error);
  auto response = TRY(ParseJsonObject(reply.raw));
  // A started service yields an empty string; a stopped one yields the not-started text, still as
  // a success, so callers tell the cases apart by emptiness.
  if (cli::IsValueTrue(response, "result")) return std::string();
  return std::string(kServiceNotStarted);
}

// Returns iscsiadm's output on success, or an empty string when the failure's exit code is 0 or
// acceptedExitCode. Other failures get a hint from the server's service state appended to the
// error message.
Result<std::string> RunIscsiAdminTool(IscsiHost& host, const std::vector<std::string>& args, int acceptedExitCode) {
  CommandOutput last;
  for (int attempt = 0; attempt < kIscsiAdminAttempts; ++attempt) {
    last = RunCommand(host.runner, kIscsiAdmin, args, kIscsiAdminLimit);
    if (!isTransient(last.error)) break;
    std::this_thread::sleep_for(host.retryPause);
  }
  // After ten transient failures in a row, the tenth failure is the one judged here.
  if (!last.error) return last.output;
  if (last.exitCode == 0 || last.exitCode == acceptedExitCode) return std::string();

  auto message = CheckRemoteIscsiServiceIsRunning(host.session);
  // If asking the server fails too, only iscsiadm's own error is reported.
  if (!message) return Fail(*last.error);
  if (!message->empty()) return Fail(last.error->message + "\n" + *message);
  return Fail(last.error->message + std::string(kServiceRunningHint));
}

Result<void> CheckIscsiAdminToolExists(IscsiHost& host) {
  auto found = host.runner.LookPath(kIscsiAdmin);
  // The install hint is printed before TRY passes the lookup error on.
  if (!found) PrintLine(kInstallHint);
  TRY(std::move(found));
  return {};
}

// The outcome is discarded, so a failed launch (for instance when the daemon already runs) is not
// reported.
void MaybeLaunchIscsiDaemon(IscsiHost& host) { RunCommandRaw(host.runner, kIscsiDaemon, {}, kIscsiDaemonLimit); }

Result<std::vector<typeIscsiLoginSpec>> GetIscsiTargetsFromDiscovery(IscsiHost& host,
                                                                     const IscsiTargetNameMap& targetNames,
                                                                     const std::string& address) {
  auto output = TRY(RunIscsiAdminTool(host, IscsiDiscoveryArgs(address)));
  return ParseIscsiDiscoveryOutput(output, targetNames);
}

Result<std::vector<typeIscsiLoginSpec>> GetIscsiTargetsFromSession(IscsiHost& host,
                                                                   const IscsiTargetNameMap& targetNames) {
  auto output = TRY(RunIscsiAdminTool(host, IscsiSessionArgs()));
  return ParseIscsiSessionOutput(output, targetNames);
}

void ScanActivatedIscsiShares(const IscsiHost& host, std::string_view address, const IscsiShareVisitor& visitor) {
  IterateActivatedIscsiSharesIn(host.byPathDirectory, address, visitor);
}

std::vector<typeIscsiPathAndIqnTarget> ScanIscsiDevices(const std::string& directory, const std::string& address) {
  std::vector<typeIscsiPathAndIqnTarget> devices;
  IterateActivatedIscsiSharesIn(directory, address,
                                [&](const std::string& dir, const std::string& entry, const std::string&,
                                    const std::string& fullIqn, const std::string&) {
                                  devices.push_back({dir + "/" + entry, fullIqn});
                                });
  return devices;
}

// Runs up to kIscsiWaitSteps steps, each lasting about host.waitStep, and stops early once
// wait.take accepts a scan. Scans come from the watcher when it sends one in time; otherwise the
// loop scans the directory itself.
void WaitForDeviceLinks(const IscsiHost& host, const std::string& address, DeviceLinkWait wait) {
  using Scan = std::vector<typeIscsiPathAndIqnTarget>;
  // Shared ownership keeps the channel alive for whichever side, waiter or detached watcher,
  // finishes last.
  auto channel = std::make_shared<Handoff<Scan>>();
  const std::string directory = host.byPathDirectory;
  try {
    // The watcher keeps its own copies: the wait may end (and this frame be
    // gone) while it is still blocked on a send or on the directory.
    std::thread([channel, directory, address, watcherDone = wait.watcherDone, watchFailed = wait.watchFailed] {
      auto watched = WaitForCreatedDeletedFiles(directory, [&](std::string_view, bool, bool) {
        Scan scan = ScanIscsiDevices(directory, address);
        bool done = watcherDone(scan);
        // Returning true ends the watch: either the waiter no longer takes scans (Send failed) or
        // watcherDone judged this scan final.
        return !channel->Send(std::move(scan)) || done;
      });
      if (!watched && watchFailed) watchFailed(watched.error());
      // Closing tells the waiter that no more scans will come, so it switches to polling.
      channel->Close();
    }).detach();
  } catch (const std::system_error&) {
    channel->Close();  // no watcher thread: every step scans by itself
  }

  bool watching = true;
  for (int step = 0; step < kIscsiWaitSteps; ++step) {
    Scan scan;
    if (watching) {
      auto status = channel->Receive(scan, host.waitStep);
      // On closure the loop sleeps one step before its own scan, so it does not rescan at once;
      // later steps take the polling branch.
      if (status == Handoff<Scan>::Status::Closed) {
        watching = false;
        std::this_thread::sleep_for(host.waitStep);
      }
      if (status != Handoff<Scan>::Status::Received) scan = ScanIscsiDevices(directory, address);
    } else {
      std::this_thread::sleep_for(host.waitStep);
      scan = ScanIscsiDevices(directory, address);
    }
    if (wait.take(scan)) break;
  }
  // From here on the watcher's Send fails, which ends its watch loop.
  channel->Abandon();
}

Result<void> RunIscsiDeactivate(IscsiHost& host, const std::string& fullIqn, const std::string& address) {
  auto args = IscsiLogoutArgs(fullIqn, address);
  debugLine(args);
  // Only the error matters; the logout output is dropped.
  auto output = TRY(RunIscsiAdminTool(host, args));
  return {};
}

IscsiDeactivation DeactivateIscsiTargetList(IscsiHost& host, const std::string& address,
                                            const std::vector<std::string>& fullIqns, bool wait) {
  const std::set<std::string> requested(fullIqns.begin(), fullIqns.end());
  // sync -f with the device paths of the requested IQNs; with no matching device the vector keeps
  // only "-f" and sync is skipped.
  std::vector<std::string> syncArgs{"-f"};
  for (const auto& device : ScanIscsiDevices(host.byPathDirectory, address)) {
    if (requested.contains(device.iqnTargetName)) syncArgs.push_back(device.fullPath);
  }
  // The sync outcome is not checked; logout goes ahead either way.
  if (syncArgs.size() > 1) RunCommand(host.runner, kSync, syncArgs, kSyncLimit);

  IscsiDeactivation result;
  for (const auto& iqn : fullIqns) {
    if (auto done = RunIscsiDeactivate(host, iqn, address); done) {
      result.loggedOut.push_back(iqn);
    } else {
      // The error text is prefixed with the IQN and a tab, for example "iqn...\tmessage".
      result.errors.push_back(Error{iqn + "\t" + done.error().message});
      result.failed.push_back(iqn);
    }
  }
  // Waiting only makes sense when some logout succeeded.
  if (!wait || result.loggedOut.empty()) return result;

  // True once no scanned link belongs to a logged-out IQN; it serves as both the watcher's stop
  // test and the waiter's accept test.
  auto noneLeft = [loggedOut = std::set<std::string>(result.loggedOut.begin(), result.loggedOut.end())](
                      const std::vector<typeIscsiPathAndIqnTarget>& scan) {
    for (const auto& device : scan) {
      if (loggedOut.contains(device.iqnTargetName)) return false;
    }
    return true;
  };
  WaitForDeviceLinks(host, address, {.watcherDone = noneLeft, .take = noneLeft, .watchFailed = nullptr});
  return result;
}

IscsiMatchingDeactivation DeactivateMatchingIscsiTargets(IscsiHost& host, const std::string& address,
                                                         const IscsiTargetNameMap& targetNames, bool wait, bool quiet,
                                                         bool alwaysTagged) {
  std::vector<std::string> iqns;
  std::map<std::string, std::string> nameOfIqn;
  // Each activated share link at the address whose target name is requested is queued by full IQN;
  // the others are reported as not-found unless quiet.
  ScanActivatedIscsiShares(host, address,
                           [&](const std::string&, const std::string&, const std::string&, const std::string& fullIqn,
                               const std::string& targetName) {
                             if (targetNames.contains(targetName)) {
                               iqns.push_back(fullIqn);
                               nameOfIqn[fullIqn] = targetName;
                             } else if (!quiet) {
                               PrintLine(fmt::format("not-found\t{}", targetName));
                             }
                           });
  auto deactivation = DeactivateIscsiTargetList(host, address, iqns, wait);

  IscsiMatchingDeactivation result;
  for (const auto& error : deactivation.errors) PrintLine(fmt::format("failed\t{}", error.message));
  // Results are mapped back from full IQNs to the target names the caller passed in.
  for (const auto& iqn : deactivation.failed) result.failed.push_back(nameOfIqn[iqn]);
  for (const auto& iqn : deactivation.loggedOut) {
    // Tagged output unless quiet; alwaysTagged keeps the tag even when quiet.
    if (alwaysTagged || !quiet) {
      PrintLine(fmt::format("deactivated\t {}", iqn));
    } else {
      PrintLine(iqn);
    }
    result.loggedOut.push_back(nameOfIqn[iqn]);
  }
  return result;
}

Result<std::string> TestIscsiDiscovery(IscsiHost& host, const std::string& address) {
  // A failed discovery still leaves a discovery record behind, which the
  // check would then show: the discovery itself decides.
  TRY(RunIscsiAdminTool(host, IscsiDiscoveryArgs(address)));
  // The output lists the discovery records stored for the portal.
  return RunIscsiAdminTool(host, IscsiDiscoveryCheckArgs(address));
}

}  // namespace qx::commands
