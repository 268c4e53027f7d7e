/*
 * Tests doIscsiActivate, which logs into iSCSI targets with iscsiadm and waits for their device
 * links. The fixture gives an IscsiHost a FakeRunner that records commands, a FakeSession that
 * answers true, and a DeviceLinks directory. Tests attach targets in that directory either at once
 * or from a thread after 100ms. activate captures what the call prints to standard output together
 * with its result.
 */
#include "commands/iscsi_attach.h"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "../support/device_links.h"
#include "../support/fake_runner.h"
#include "../support/fake_session.h"

namespace qx::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeRunner;
using testing::FakeSession;
using testing::kPortalAddress;
using testing::RecordedRun;

constexpr const char* kAddress = kPortalAddress;
const typeIscsiLoginSpec kVm1{kAddress, "iqn.2005-10.org.example.ctl", "tank:vols:vm1"};
const typeIscsiLoginSpec kVm2{kAddress, "iqn.2005-10.org.example.ctl", "tank:vols:vm2"};
// kElsewhere's portal differs from kAddress, so it never matches the address being activated.
const typeIscsiLoginSpec kElsewhere{"10.0.0.1:3260", "iqn.2005-10.org.example.ctl", "tank:vols:vm3"};

class IscsiActivateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Device waits look in the test's link directory instead of the system one.
    host.byPathDirectory = links.path;
    session.responder = [](const auto&) -> FakeSession::Reply {
      return std::string(R"({"jsonrpc":"2.0","id":1,"result":true})");
    };
  }
  void TearDown() override {
    // Joins the delayed attach thread before links, which it writes to, is destroyed.
    if (later.joinable()) later.join();
  }

  // Attaches the target after a while, as udev does after the login.
  void attachLater(const std::string& iqn) {
    later = std::thread([this, iqn] {
      std::this_thread::sleep_for(100ms);
      links.Attach(iqn);
    });
  }

  struct Outcome {
    Result<void> result;
    std::string printed;
  };
  Outcome activate(const std::vector<typeIscsiLoginSpec>& specs, bool parsable, bool fromLocate) {
    ::testing::internal::CaptureStdout();
    auto result = doIscsiActivate(host, specs, kAddress, parsable, fromLocate);
    return {result, ::testing::internal::GetCapturedStdout()};
  }

  testing::DeviceLinks links;
  FakeSession session;
  FakeRunner runner;
  // retryPause of 0ms makes retries immediate, and waitStep sets the length of each waiting step.
  IscsiHost host{.session = session, .runner = runner, .waitStep = 100ms, .retryPause = 0ms};
  std::thread later;
};

TEST_F(IscsiActivateFixture, NothingToLogInto) {
  // Only parsable output called from locate treats no matching target as success. The mismatch
  // line is printed whenever the output is not parsable.
  struct Case {
    bool parsable;
    bool fromLocate;
    std::string printed;
    bool fails;
  } cases[] = {
      {false, false, "IP MISMATCH: 10.0.0.1:3260 != 127.0.0.1:3260\n", true},
      {true, false, "", true},
      {false, true, "IP MISMATCH: 10.0.0.1:3260 != 127.0.0.1:3260\n", true},
      {true, true, "", false},
  };
  for (const auto& c : cases) {
    auto outcome = activate({kElsewhere}, c.parsable, c.fromLocate);
    EXPECT_EQ(outcome.printed, c.printed) << c.parsable << c.fromLocate;
    EXPECT_EQ(!outcome.result, c.fails) << c.parsable << c.fromLocate;
    if (!outcome.result) {
      EXPECT_EQ(outcome.result.error().message, "No matching iscsi shares were found");
    }
  }
  // No iscsiadm command runs because no spec matched.
  EXPECT_TRUE(runner.runs.empty());
}

TEST_F(IscsiActivateFixture, LoginFailureEndsTheActivation) {
  runner.responder = [](const RecordedRun& run) {
    // args[3] is the value after --targetname, so only kVm2's login fails, with exit status 24.
    if (run.args.at(3) == kVm2.FullIqn()) return FakeRunner::Exited(24, "", "iscsiadm: refused\n");
    return FakeRunner::Exited(0, "", "");
  };
  // The third spec repeats kVm1 and is never reached, because the failure ends the activation.
  auto outcome = activate({kVm1, kVm2, kVm1}, false, false);
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message,
            "failed\t" + kVm2.FullIqn() +
                "\tiscsiadm: refused\nexit status 24\nThe remote iscsitarget service is running. It may need to be "
                "restarted with:\nservice restart iscsitarget");
  EXPECT_EQ(outcome.printed, "");
  // Logins run in spec order and stop at the first failure.
  EXPECT_EQ(runner.Lines(),
            (std::vector<std::string>{
                "iscsiadm --mode node --targetname " + kVm1.FullIqn() + " --portal " + kAddress + " --login",
                "iscsiadm --mode node --targetname " + kVm2.FullIqn() + " --portal " + kAddress + " --login",
            }));
}

TEST_F(IscsiActivateFixture, ExistingSessionCountsAsLoggedIn) {
  links.Attach(kVm1.FullIqn());
  // Exit status 15 with the already-present message counts as logged in, and the device is already
  // attached, so it is reported at once.
  runner.queued.push_back(FakeRunner::Exited(15, "",
                                             "iscsiadm: default: 1 session requested, but 1 already present.\n"
                                             "iscsiadm: Could not log into all portals\n"));
  auto outcome = activate({kVm1}, false, false);
  ASSERT_TRUE(outcome.result) << outcome.result.error().message;
  EXPECT_EQ(outcome.printed, "activated\t" + links.Device(kVm1.FullIqn()) + "\n");
  // Activation makes no session calls here.
  EXPECT_TRUE(session.calls.empty());
}

TEST_F(IscsiActivateFixture, ReportsEachDeviceOnceAndTheOnesThatNeverCame) {
  links.Attach(kVm1.FullIqn());
  // A 1ms step lets kVm2's wait run out quickly.
  host.waitStep = 1ms;
  auto outcome = activate({kVm1, kVm2}, false, false);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.printed, "activated\t" + links.Device(kVm1.FullIqn()) + "\ntimed-out\t" + kVm2.FullIqn() + "\n");

  outcome = activate({kVm1, kVm2}, true, false);
  // Parsable output prints only device paths and leaves out the timed-out line.
  EXPECT_EQ(outcome.printed, links.Device(kVm1.FullIqn()) + "\n");
  outcome = activate({kVm1}, true, true);
  // Called from locate, the tab-separated form is printed even when parsable.
  EXPECT_EQ(outcome.printed, "activated\t" + links.Device(kVm1.FullIqn()) + "\n");
}

TEST_F(IscsiActivateFixture, OtherAttachedSharesDoNotUseUpTheWait) {
  // Forty unrelated links are present while kVm1 appears only after 100ms; the activation still
  // reports it.
  for (int i = 0; i < 40; ++i) links.Attach("iqn.2005-10.org.example.ctl:other" + std::to_string(i));
  attachLater(kVm1.FullIqn());
  auto outcome = activate({kVm1}, false, false);
  ASSERT_TRUE(outcome.result);
  EXPECT_EQ(outcome.printed, "activated\t" + links.Device(kVm1.FullIqn()) + "\n");
}

TEST_F(IscsiActivateFixture, WithoutTheDirectoryTheWaitScansEachStep) {
  // udev makes the directory with the first device link.
  fs::remove_all(links.path);
  attachLater(kVm1.FullIqn());
  auto outcome = activate({kVm1}, false, false);
  ASSERT_TRUE(outcome.result);
  // The failed watch on the missing directory is printed as an error line, and the device is still
  // found once udev creates it.
  EXPECT_EQ(outcome.printed,
            "error\t syscall.InotifyAddWatch: no such file or directory\n"
            "activated\t" +
                links.Device(kVm1.FullIqn()) + "\n");
}

}  // namespace
}  // namespace qx::commands
