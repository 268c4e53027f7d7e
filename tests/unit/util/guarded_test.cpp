#include "util/guarded.h"

#include <condition_variable>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Guards a test against a wait that never ends (a failure, not a pace).
constexpr auto kFailureGuard = 10s;

struct Pair {
  long first = 0;
  long second = 0;
  long mismatches = 0;
};

TEST(Guarded, OneHandleAtATime) {
  // Each holder changes both fields with a yield between them: a second
  // holder at the same time would see them apart and lose increments.
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  Guarded<Pair> pair;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pair] {
      for (int i = 0; i < kRounds; ++i) {
        auto locked = pair.Lock();
        if (locked->first != locked->second) ++locked->mismatches;
        ++locked->first;
        std::this_thread::yield();
        ++locked->second;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto locked = pair.Lock();
  EXPECT_EQ(locked->mismatches, 0);
  EXPECT_EQ(locked->first, kThreads * kRounds);
  EXPECT_EQ(locked->second, kThreads * kRounds);
}

struct Exchange {
  bool waiting = false;
  int value = 0;
};

TEST(Guarded, WaitReleasesTheMutexUntilTheConditionHolds) {
  Guarded<Exchange> exchange;
  std::condition_variable changed;
  auto waiter = std::async(std::launch::async, [&] {
    auto locked = exchange.Lock();
    locked->waiting = true;
    changed.notify_all();
    locked.Wait(changed, [](Exchange& e) { return e.value == 3; });
    return locked->value;
  });
  {
    // This lock is taken back only while the waiter waits with it released.
    auto locked = exchange.Lock();
    ASSERT_TRUE(locked.WaitFor(changed, kFailureGuard, [](Exchange& e) { return e.waiting; }));
    locked->value = 3;
    changed.notify_all();
  }
  ASSERT_EQ(waiter.wait_for(kFailureGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 3);
}

TEST(Guarded, WaitForTellsWhetherTheConditionHeld) {
  Guarded<int> number(5);
  std::condition_variable changed;
  auto locked = number.Lock();
  EXPECT_FALSE(locked.WaitFor(changed, 1ms, [](int& n) { return n == 6; }));
  EXPECT_TRUE(locked.WaitFor(changed, 1ms, [](int& n) { return n == 5; }));
  *locked = 6;  // the handle holds the data again after either outcome
  EXPECT_EQ(*locked, 6);
}

TEST(Guarded, WithRunsOnTheDataAndGivesACopy) {
  Guarded<std::string> text("ab");
  auto appendC = [](std::string& s) -> std::string& { return s += "c"; };
  static_assert(std::is_same_v<decltype(text.With(appendC)), std::string>);
  std::string copy = text.With(appendC);
  copy += "!";
  text.With([](std::string& s) { s += "d"; });
  EXPECT_EQ(copy, "abc!");
  EXPECT_EQ(*text.Lock(), "abcd");
}

}  // namespace
}  // namespace qx
