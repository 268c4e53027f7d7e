/*
 * Tests the host-side iSCSI initiator code against fakes. FakeRunner answers program runs such as
 * iscsiadm and sync, FakeSession answers server calls such as service.started, and DeviceLinks
 * keeps a directory of by-path links whose presence marks a target as attached. The tests cover
 * retries of transient iscsiadm failures, service hints added to errors, accepted statuses, the
 * missing-tool message and discovery checks. They also cover deactivation, which flushes devices,
 * logs each target out and waits for its link to go.
 */
#include "commands/iscsi_initiator.h"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "../support/device_links.h"
#include "../support/fake_runner.h"
#include "../support/fake_session.h"

namespace qx::commands {
namespace {

using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::FakeSession;
using testing::kPortalAddress;
using testing::RecordedRun;

// The text after the colon of each IQN is the short target name that the name map in
// MatchingDeactivationLines is keyed by.
constexpr const char* kAddress = kPortalAddress;
constexpr const char* kVm1 = "iqn.2005-10.org.example.ctl:tank-vols-vm1";
constexpr const char* kVm2 = "iqn.2005-10.org.example.ctl:tank-vols-vm2";
constexpr const char* kOther = "iqn.2005-10.org.example.ctl:other";

// Added after a newline when service.started answers false.
constexpr const char* kNotStarted =
    "The iSCSI service has not been started\nRun this tool with:\nservice start --enable iscsitarget\n"
    "To start the service";
// Added, leading newline included, when service.started reports the service running.
constexpr const char* kRunningHint =
    "\nThe remote iscsitarget service is running. It may need to be restarted with:\nservice restart iscsitarget";

class IscsiInitiatorFixture : public ::testing::Test {
 protected:
  // Points the host's by-path scan at the fixture's link directory so deactivation sees the links
  // tests attach.
  void SetUp() override { host.byPathDirectory = links.path; }

  // iscsiadm logs out by removing the link, except for the IQNs in refuse.
  void logoutRemovesLinks(std::set<std::string> refuse = {}, bool removeLinks = true) {
    // args.at(3) is the IQN because logout runs as --mode node --targetname <iqn>, as the expected
    // lines below show.
    runner.responder = [this, refuse, removeLinks](const RecordedRun& run) -> ProgramRun {
      if (run.name != "iscsiadm") return {};
      const std::string& iqn = run.args.at(3);
      if (refuse.contains(iqn)) {
        // A refused IQN exits with status 21 and keeps its link.
        return FakeRunner::Exited(21, "", "iscsiadm: No matching sessions found\n");
      }
      // With removeLinks false every link stays until the test removes it, so tests can time the
      // wait.
      if (removeLinks) links.Detach(iqn);
      return FakeRunner::Exited(0, "Logout of [...] successful.\n", "");
    };
  }

  testing::DeviceLinks links;
  FakeSession session;
  FakeRunner runner;
  // A 2 ms wait step and no pause between retries keep the retry and wait loops short.
  IscsiHost host{.session = session, .runner = runner, .waitStep = 2ms, .retryPause = 0ms};
};

TEST_F(IscsiInitiatorFixture, TransientStartUpFailuresAreRetried) {
  int failures = 3;
  // Status 12 with this message is retried: three failures and then a success make four runs, and
  // no server call is made.
  runner.responder = [&](const RecordedRun&) {
    if (failures-- > 0) return FakeRunner::Exited(12, "", "iscsiadm: Could not stat /sys/class/x err 2.\n");
    return FakeRunner::Exited(0, "127.0.0.1:3260,1 iqn.x:y\n", "");
  };
  auto output = RunIscsiAdminTool(host, IscsiSessionArgs());
  ASSERT_TRUE(output) << output.error().message;
  EXPECT_EQ(*output, "127.0.0.1:3260,1 iqn.x:y\n");
  EXPECT_EQ(runner.runs.size(), 4u);
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(IscsiInitiatorFixture, TenTransientFailuresGiveUpWithTheServiceHint) {
  runner.responder = [](const RecordedRun&) {
    return FakeRunner::Exited(12, "", "iscsiadm: Could not scan /sys/class/iscsi_transport.\n");
  };
  // All ten attempts fail, so the final error asks service.started, which answers true and adds
  // the running hint after the message and exit status.
  session.QueueResult("true");
  auto output = RunIscsiAdminTool(host, IscsiSessionArgs());
  ASSERT_FALSE(output);
  EXPECT_EQ(output.error().message,
            std::string("iscsiadm: Could not scan /sys/class/iscsi_transport.\nexit status 12") + kRunningHint);
  EXPECT_EQ(runner.runs.size(), 10u);
}

TEST_F(IscsiInitiatorFixture, FailuresCarryTheServiceState) {
  const std::string failure = "iscsiadm: No active sessions.\nexit status 21";
  // A JSON true or the string TRUE both count as running, and false adds the not-started text.
  struct Case {
    std::string name;
    FakeSession::Reply reply;
    std::string error;
  } cases[] = {
      {"running", R"({"jsonrpc":"2.0","id":1,"result":true})", failure + kRunningHint},
      {"running as text", R"({"jsonrpc":"2.0","id":1,"result":"TRUE"})", failure + kRunningHint},
      {"stopped", R"({"jsonrpc":"2.0","id":1,"result":false})", failure + "\n" + kNotStarted},
      {"unknown", Fail("connection refused"), failure},
  };
  for (const auto& c : cases) {
    FakeSession caseSession;
    FakeRunner caseRunner;
    // Fresh fakes with default timing for each case keep its run and service call counted alone.
    IscsiHost caseHost{.session = caseSession, .runner = caseRunner};
    // Status 21 is not retried here: one run, then one service.started call for iscsitarget with
    // timeout 120.
    caseRunner.queued.push_back(FakeRunner::Exited(21, "", "iscsiadm: No active sessions.\n"));
    caseSession.replies.push_back(c.reply);
    auto output = RunIscsiAdminTool(caseHost, IscsiSessionArgs());
    ASSERT_FALSE(output) << c.name;
    EXPECT_EQ(output.error().message, c.error) << c.name;
    ASSERT_EQ(caseSession.calls.size(), 1u);
    EXPECT_EQ(caseSession.calls[0].method, "service.started");
    EXPECT_EQ(caseSession.calls[0].params, R"(["iscsitarget"])");
    EXPECT_EQ(caseSession.calls[0].timeout, 120);
  }
}

TEST_F(IscsiInitiatorFixture, SuccessesWithoutOutput) {
  // Each case succeeds with empty output: a status-0 run that wrote to stderr, a tool that fails
  // to start, and status 15, which the caller passes as accepted; none of them asks the server.
  struct Case {
    std::string name;
    ProgramRun run;
    int accepted;
  } cases[] = {
      {"standard error with status 0", FakeRunner::Exited(0, "ignored", "warning\n"), 0},
      {"a tool that does not start", {.failure = FakeRunner::NotFound("iscsiadm")}, 0},
      {"an accepted status",
       FakeRunner::Exited(15, "", "iscsiadm: default: 1 session requested, but 1 already present.\n"), 15},
  };
  for (const auto& c : cases) {
    runner.queued.push_back(c.run);
    auto output = RunIscsiAdminTool(host, IscsiLoginArgs(kVm1, kAddress), c.accepted);
    ASSERT_TRUE(output) << c.name;
    EXPECT_EQ(*output, "") << c.name;
  }
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(IscsiInitiatorFixture, MissingToolPrintsTheInstallHint) {
  // Without iscsiadm in the runner's installed set, the check returns an exec-style error and also
  // prints an install hint to standard output.
  runner.installed.erase("iscsiadm");
  ::testing::internal::CaptureStdout();
  auto found = CheckIscsiAdminToolExists(host);
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "exec: \"iscsiadm\": executable file not found in $PATH");
  EXPECT_EQ(printed,
            "Could not find iscsiadm in $PATH.\nMake sure that the open-iscsi package is installed on your system.\n");
  // Once the tool is back, the same host's check passes.
  runner.installed.insert("iscsiadm");
  EXPECT_TRUE(CheckIscsiAdminToolExists(host));
}

TEST_F(IscsiInitiatorFixture, DeactivationFlushesLogsOutAndWaitsForTheLinks) {
  // kOther is attached but not requested, so it must not be flushed or logged out.
  links.Attach(kVm1);
  links.Attach(kVm2);
  links.Attach(kOther);
  logoutRemovesLinks({kVm2});
  session.QueueResult("true");
  auto result = DeactivateIscsiTargetList(host, kAddress, {kVm1, kVm2}, true);
  EXPECT_EQ(result.loggedOut, std::vector<std::string>{kVm1});
  // The failed target's error is its IQN, a tab, the tool's message and status, and then the
  // running hint.
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0].message,
            std::string(kVm2) + "\tiscsiadm: No matching sessions found\nexit status 21" + kRunningHint);
  EXPECT_EQ(result.failed, std::vector<std::string>{kVm2});
  // One sync -f over the devices of both requested targets comes first, then one logout per target
  // in request order.
  EXPECT_EQ(runner.Lines(),
            (std::vector<std::string>{
                "sync -f " + links.Device(kVm1) + " " + links.Device(kVm2),
                std::string("iscsiadm --mode node --targetname ") + kVm1 + " --portal " + kAddress + " --logout",
                std::string("iscsiadm --mode node --targetname ") + kVm2 + " --portal " + kAddress + " --logout",
            }));
}

TEST_F(IscsiInitiatorFixture, WaitEndsWhenTheLinkGoesAfterTheLogout) {
  links.Attach(kVm1);
  // The link goes a while after the logout, as udev removes it.
  logoutRemovesLinks({}, false);
  // With a 5 s step, a wait that relied on rescans would take at least 5 s, so finishing sooner
  // shows the directory watch saw the removal.
  host.waitStep = 5s;
  // Removes the link from another thread 20 ms in, while deactivation is waiting.
  std::thread remover([this] {
    std::this_thread::sleep_for(20ms);
    links.Detach(kVm1);
  });
  auto started = std::chrono::steady_clock::now();
  auto result = DeactivateIscsiTargetList(host, kAddress, {kVm1}, true);
  remover.join();
  EXPECT_EQ(result.loggedOut, std::vector<std::string>{kVm1});
  // Seen through the watch, long before a scan of its own would have been due.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(IscsiInitiatorFixture, WaitGivesUpAfterThirtySteps) {
  links.Attach(kVm1);
  logoutRemovesLinks({}, false);
  host.waitStep = 3ms;
  auto started = std::chrono::steady_clock::now();
  auto result = DeactivateIscsiTargetList(host, kAddress, {kVm1}, true);
  // The link never goes, so the wait runs out, yet the target still counts as logged out with no
  // error recorded.
  EXPECT_EQ(result.loggedOut, std::vector<std::string>{kVm1});
  EXPECT_TRUE(result.errors.empty());
  // The watcher's first scan ends one step at once; the other 29 wait.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 29 * 3ms);
}

TEST_F(IscsiInitiatorFixture, WithoutAWatchEveryStepScans) {
  // Watching a directory that does not exist fails, which is reported through watchFailed while
  // the loop keeps scanning.
  host.byPathDirectory = links.path + "/missing";
  int takes = 0;
  auto failure = std::make_shared<std::promise<std::string>>();
  auto reported = failure->get_future();
  // take returns true on its fifth call, which ends the wait; watcherDone never does, so each step
  // has to call take.
  WaitForDeviceLinks(host, kAddress,
                     {.watcherDone = [](const auto&) { return false; },
                      .take = [&](const auto&) { return ++takes == 5; },
                      .watchFailed = [failure](const Error& e) { failure->set_value(e.message); }});
  EXPECT_EQ(takes, 5);
  // The watch failure is set through a shared promise and is awaited for up to 10 s rather than
  // read at once.
  ASSERT_EQ(reported.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reported.get(), "syscall.InotifyAddWatch: no such file or directory");
}

TEST_F(IscsiInitiatorFixture, MatchingDeactivationLines) {
  // The server cannot tell the service state: failures keep their own text.
  session.responder = [](const auto&) -> FakeSession::Reply { return Fail("down"); };
  // kVm2's logout exits with status 10 and message no, giving a line of failed, tab, IQN, tab,
  // message and status.
  const std::string failed = "failed\t" + std::string(kVm2) + "\tno\nexit status 10\n";
  // Without quiet, each link prints a tagged line, including not-found for other, which has no key
  // in the map. Quiet drops not-found and, unless alwaysTagged, prints a deactivated target bare.
  // Failures print in every mode.
  struct Case {
    bool quiet;
    bool alwaysTagged;
    std::string printed;
  } cases[] = {
      {false, false, "not-found\tother\n" + failed + "deactivated\t " + kVm1 + "\n"},
      {true, false, failed + kVm1 + "\n"},
      {true, true, failed + "deactivated\t " + kVm1 + "\n"},
  };
  // Keys are short target names; vm3 has no link and other has no key.
  const IscsiTargetNameMap names{
      {"tank-vols-vm1", "tank/vols/vm1"}, {"tank-vols-vm2", "tank/vols/vm2"}, {"tank-vols-vm3", "tank/vols/vm3"}};
  for (const auto& c : cases) {
    for (const char* iqn : {kVm1, kVm2, kOther}) {
      // Links are reattached before each case because the previous case's logout removed vm1's
      // link.
      if (!links.Attached(iqn)) links.Attach(iqn);
    }
    runner.responder = [this](const RecordedRun& run) -> ProgramRun {
      if (run.name != "iscsiadm") return {};
      // Only kVm2's logout fails, and it keeps its link.
      if (run.args.at(3) == kVm2) return FakeRunner::Exited(10, "", "no");
      links.Detach(run.args.at(3));
      return {};
    };
    ::testing::internal::CaptureStdout();
    auto result = DeactivateMatchingIscsiTargets(host, kAddress, names, false, c.quiet, c.alwaysTagged);
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, c.printed) << c.quiet << c.alwaysTagged;
    // Results name targets by short name, not by full IQN.
    EXPECT_EQ(result.loggedOut, std::vector<std::string>{"tank-vols-vm1"});
    EXPECT_EQ(result.failed, std::vector<std::string>{"tank-vols-vm2"});
  }
}

TEST_F(IscsiInitiatorFixture, DiscoveryTestReportsAFailedDiscovery) {
  // Every server call answers true, so a failed discovery carries the running hint.
  session.responder = [](const auto&) -> FakeSession::Reply {
    return std::string(R"({"jsonrpc":"2.0","id":1,"result":true})");
  };
  runner.queued.push_back(
      FakeRunner::Exited(11, "", "iscsiadm: cannot make connection to 127.0.0.1: Connection refused\n"));
  // A refused discovery takes a single run with no retry, and its error starts with the tool's
  // message and status 11.
  auto refused = TestIscsiDiscovery(host, "127.0.0.1:3261");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().message.starts_with("iscsiadm: cannot make connection to 127.0.0.1: Connection refused\n"
                                          "exit status 11\nThe remote iscsitarget service is running."));
  EXPECT_EQ(runner.runs.size(), 1u);

  // A successful test takes two runs, discovery and then a check with IscsiDiscoveryCheckArgs, and
  // returns the second run's output.
  runner.queued.push_back(FakeRunner::Exited(0, "127.0.0.1:3260,1 iqn.x:y\n", ""));
  runner.queued.push_back(FakeRunner::Exited(0, "# BEGIN RECORD 2.1.8\n# END RECORD\n", ""));
  auto found = TestIscsiDiscovery(host, kAddress);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, "# BEGIN RECORD 2.1.8\n# END RECORD\n");
  EXPECT_EQ(runner.runs.back().args, IscsiDiscoveryCheckArgs(kAddress));
}

}  // namespace
}  // namespace qx::commands
