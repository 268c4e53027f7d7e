#include "util/file_wait.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

namespace qx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Guards a test against a wait that never ends (a failure, not a pace).
constexpr auto kFailureGuard = 10s;

struct Seen {
  std::string name;
  bool created;
  bool deleted;
};

class FileWaitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qx-wait-XXXXXX";
    dir = mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir); }
  void touch(const std::string& name) { std::ofstream(dir + "/" + name) << "x"; }

  // Runs the wait on its own thread (left behind if it never ends).
  std::future<Result<void>> start(qx::FileWaitTest test) {
    auto task = std::make_shared<std::packaged_task<Result<void>()>>(
        [directory = dir, test] { return WaitForCreatedDeletedFiles(directory, test); });
    auto result = task->get_future();
    std::thread([task] { (*task)(); }).detach();
    return result;
  }

  std::string dir;
};

TEST_F(FileWaitFixture, PresentStateEndsTheWaitWithoutEvents) {
  int calls = 0;
  auto waited = WaitForCreatedDeletedFiles(dir, [&](std::string_view name, bool created, bool deleted) {
    ++calls;
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(created || deleted);
    return true;
  });
  EXPECT_TRUE(waited);
  EXPECT_EQ(calls, 1);
}

TEST_F(FileWaitFixture, ReportsCreationsAndDeletions) {
  auto seen = std::make_shared<std::vector<Seen>>();
  std::string path = dir;
  auto done = start([seen, path](std::string_view name, bool created, bool deleted) {
    if (name.empty() && seen->empty()) {
      // The watch is up: make the events.
      std::ofstream(path + "/a.txt") << "x";
      fs::remove(path + "/a.txt");
      std::ofstream(path + "/end") << "x";
    }
    seen->push_back({std::string(name), created, deleted});
    return name == "end" && created;
  });
  ASSERT_EQ(done.wait_for(kFailureGuard), std::future_status::ready);
  EXPECT_TRUE(done.get());
  std::vector<std::string> events;
  for (const auto& s : *seen) {
    if (!s.name.empty()) events.push_back(s.name + (s.created ? " created" : "") + (s.deleted ? " deleted" : ""));
  }
  // Events that arrive together are all seen.
  EXPECT_EQ(events, (std::vector<std::string>{"a.txt created", "a.txt deleted", "end created"}));
}

TEST_F(FileWaitFixture, MissingDirectory) {
  auto waited = WaitForCreatedDeletedFiles(dir + "/absent", [](std::string_view, bool, bool) { return false; });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message, "syscall.InotifyAddWatch: no such file or directory");
}

TEST_F(FileWaitFixture, BoundedWaitEndsOnTheEventTheDeadlineOrTheOtherDescriptor) {
  // The watch sees what happens after Open even before anyone waits.
  auto watch = DirectoryWatch::Open(dir);
  ASSERT_TRUE(watch) << watch.error().message;
  auto wanted = [](std::string_view name, bool created, bool) { return created && name == "s.sock"; };
  touch("other");
  touch("s.sock");
  auto seen = watch->WaitUntil(wanted, std::chrono::steady_clock::now() + kFailureGuard, -1);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(*seen);

  // Nothing more happens: the deadline ends the wait.
  auto timedOut = watch->WaitUntil(wanted, std::chrono::steady_clock::now() + 20ms, -1);
  ASSERT_TRUE(timedOut);
  EXPECT_FALSE(*timedOut);

  // A readable descriptor (here a pipe with data) ends it as well.
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  ASSERT_EQ(::write(pipeEnds[1], "x", 1), 1);
  auto ended = watch->WaitUntil(wanted, std::chrono::steady_clock::now() + kFailureGuard, pipeEnds[0]);
  ::close(pipeEnds[0]);
  ::close(pipeEnds[1]);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(*ended);
}

}  // namespace
}  // namespace qx
