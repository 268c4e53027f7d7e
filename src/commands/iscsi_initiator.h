#pragma once

// The host's iSCSI initiator as the share iscsi commands drive it: iscsiadm
// and iscsid, discovery, login and logout of the server's targets, open
// sessions and the block devices of attached targets.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/session.h"
#include "commands/iscsi_parse.h"
#include "util/error.h"
#include "util/program_runner.h"

namespace qx::commands {

// The server's iSCSI service.
inline constexpr const char* kIscsiServiceName = "iscsitarget";

// How many steps a wait for device links takes at most.
inline constexpr int kIscsiWaitSteps = 30;

// What the local initiator helpers work with: the server session (asked for
// the iSCSI service's state when iscsiadm fails), the runner of local
// programs and the directory of device links, with the pace of waits.
struct IscsiHost {
  Session& session;
  ProgramRunner& runner = SystemProgramRunner();
  std::string byPathDirectory = std::string(kDiskByPathDirectory);
  std::chrono::milliseconds waitStep = std::chrono::seconds(1);
  std::chrono::milliseconds retryPause = std::chrono::milliseconds(500);
};

// Fails with "This command must be run as root." when the current user is
// known and is not root.
Result<void> CheckRunAsRoot();

// iscsiadm's arguments for each operation.
std::vector<std::string> IscsiDiscoveryArgs(const std::string& address);
std::vector<std::string> IscsiDiscoveryCheckArgs(const std::string& address);
std::vector<std::string> IscsiSessionArgs();
std::vector<std::string> IscsiLoginArgs(const std::string& fullIqn, const std::string& address);
std::vector<std::string> IscsiLogoutArgs(const std::string& fullIqn, const std::string& address);
std::vector<std::string> IscsiRescanArgs();

// "" when the server's iscsitarget service runs, else the message that says
// how to start it; a failed call is the error.
Result<std::string> CheckRemoteIscsiServiceIsRunning(Session& session);

// Runs iscsiadm, again after a pause while it fails with a transient
// start-up error (10 attempts in all), and returns its standard output.
// A failure that exits with status 0 or with acceptedExitCode counts as a
// success; other failures carry a hint from the server's service state.
Result<std::string> RunIscsiAdminTool(IscsiHost& host, const std::vector<std::string>& args, int acceptedExitCode = 0);

// Fails, after printing how to install it, when iscsiadm is not in PATH.
Result<void> CheckIscsiAdminToolExists(IscsiHost& host);

// Runs iscsid once and ignores how that went.
void MaybeLaunchIscsiDaemon(IscsiHost& host);

// The discovered targets of the portal address whose target name is a key
// of targetNames.
Result<std::vector<typeIscsiLoginSpec>> GetIscsiTargetsFromDiscovery(IscsiHost& host,
                                                                     const IscsiTargetNameMap& targetNames,
                                                                     const std::string& address);

// The targets of open sessions whose target name is a key of targetNames.
Result<std::vector<typeIscsiLoginSpec>> GetIscsiTargetsFromSession(IscsiHost& host,
                                                                   const IscsiTargetNameMap& targetNames);

// The attached shares of the address (empty: all) in the host's directory.
void ScanActivatedIscsiShares(const IscsiHost& host, std::string_view address, const IscsiShareVisitor& visitor);

// Logs one target out of the portal address.
Result<void> RunIscsiDeactivate(IscsiHost& host, const std::string& fullIqn, const std::string& address);

// What a list of logouts did.
struct IscsiDeactivation {
  std::vector<std::string> loggedOut;  // full IQNs, in list order
  std::vector<Error> errors;           // "IQN\tfailure" for each failed logout
  std::vector<std::string> failed;     // the full IQNs of those, in the same order
};

// Flushes the devices of the targets, logs each out, and with wait waits
// (at most 30 steps) until none of the logged-out targets has a device link.
IscsiDeactivation DeactivateIscsiTargetList(IscsiHost& host, const std::string& address,
                                            const std::vector<std::string>& fullIqns, bool wait);

// The target names that DeactivateMatchingIscsiTargets logged out and those
// whose logout failed.
struct IscsiMatchingDeactivation {
  std::vector<std::string> loggedOut;
  std::vector<std::string> failed;
};

// Logs out the attached shares of the address whose target name is a key
// of targetNames and prints a line per share: "not-found\t" + target name
// for the others (unless quiet), "failed\t" + IQN + "\t" + failure, and
// "deactivated\t " + IQN (the IQN alone when quiet and not alwaysTagged).
IscsiMatchingDeactivation DeactivateMatchingIscsiTargets(IscsiHost& host, const std::string& address,
                                                         const IscsiTargetNameMap& targetNames, bool wait, bool quiet,
                                                         bool alwaysTagged);

// Discovers the portal address and, when that worked, returns the output of
// the discovery check; a failed discovery is the error.
Result<std::string> TestIscsiDiscovery(IscsiHost& host, const std::string& address);

// One attached device: its link's path and its target's full IQN.
struct typeIscsiPathAndIqnTarget {
  std::string fullPath;
  std::string iqnTargetName;
  bool operator==(const typeIscsiPathAndIqnTarget&) const = default;
};

// The attached devices of the address, in link name order.
std::vector<typeIscsiPathAndIqnTarget> ScanIscsiDevices(const std::string& directory, const std::string& address);

// The parts of a wait for device links. watcherDone, called on the watcher's
// thread only, says whether the watcher has seen enough; take, on the
// waiting thread, handles a scan and says whether the wait is over;
// watchFailed is told, on the watcher's thread, why the watch failed.
struct DeviceLinkWait {
  std::function<bool(const std::vector<typeIscsiPathAndIqnTarget>&)> watcherDone;
  std::function<bool(const std::vector<typeIscsiPathAndIqnTarget>&)> take;
  std::function<void(const Error&)> watchFailed;
};

// Waits at most 30 steps for the devices of the address. A watcher thread
// scans at the start and after each change in the directory and hands each
// scan over; a step ends with such a scan or, after one wait step without
// one, with a direct scan. Once the watcher is gone (its watch failed or
// ended) every step waits one wait step and scans directly.
void WaitForDeviceLinks(const IscsiHost& host, const std::string& address, DeviceLinkWait wait);

}  // namespace qx::commands
