/*
 * Exercises a one-shot result cell: the first Complete, Fail or Reach fixes its outcome and later
 * ones are ignored. Peek reads the cell without waiting, Get blocks until it is filled, and
 * MaybeGet, AwaitFutureOrTimeout and TakeWithin can also return unfilled when interrupted or timed
 * out. Some tests fill the cell from another thread to check that a waiter sees a value that
 * arrives while it waits. Others check that a timed-out wait leaves the cell able to take a later
 * value.
 */
#include "daemon/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Each case fills the cell twice, and the outcome must be the first filling: Fail("boom") then
// Complete("late") leaves an empty value and the error "boom".
TEST(FutureTest, FirstResultWins) {
  struct Case {
    const char* name;
    void (*fill)(Future<std::string>&);
    std::string value;
    std::optional<std::string> err;
  };
  const Case cases[] = {
      {"complete after fail",
       [](Future<std::string>& f) {
         f.Fail(Error{"boom"});
         f.Complete("late");
       },
       "", "boom"},
      {"second complete",
       [](Future<std::string>& f) {
         f.Complete("first");
         f.Complete("second");
       },
       "first",
       {}},
      {"fail after complete",
       [](Future<std::string>& f) {
         f.Complete("first");
         f.Fail(Error{"late"});
       },
       "first",
       {}},
      {"reach twice",
       [](Future<std::string>& f) {
         // Reach sets value and error together, so the second Reach, with no error, changes
         // neither.
         f.Reach("a", Error{"e"});
         f.Reach("b", {});
       },
       "a", "e"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto future = MakeFuture<std::string>();
    c.fill(*future);
    auto outcome = future->Get();
    EXPECT_TRUE(outcome.done);
    EXPECT_EQ(outcome.value, c.value);
    ASSERT_EQ(outcome.err.has_value(), c.err.has_value());
    if (c.err) {
      EXPECT_EQ(outcome.err->message, *c.err);
    }
  }
}

// An unfilled cell peeks as not done with a default value and no error; a failed one peeks as done
// with an empty value.
TEST(FutureTest, PeekOnFreshAndFailedFuture) {
  auto future = MakeFuture<std::string>();
  auto fresh = future->Peek();
  EXPECT_FALSE(fresh.done);
  EXPECT_EQ(fresh.value, "");
  EXPECT_FALSE(fresh.err);

  future->Fail(Error{"gone"});
  auto failed = future->Peek();
  EXPECT_TRUE(failed.done);
  EXPECT_EQ(failed.value, "");
  ASSERT_TRUE(failed.err);
  EXPECT_EQ(failed.err->message, "gone");
}

TEST(FutureTest, AwaitReturnsAtOnceForAFilledFuture) {
  auto future = MakeFuture<std::string>();
  future->Complete("{\"result\":1}");
  auto outcome = AwaitFutureOrTimeout(*future, std::chrono::hours(1));
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.value, "{\"result\":1}");
}

// A 20ms wait that ends unfilled must not spoil the cell: the later Complete is still recorded.
TEST(FutureTest, AwaitTimesOutAndLeavesTheFutureUsable) {
  auto future = MakeFuture<std::string>();
  auto outcome = AwaitFutureOrTimeout(*future, 20ms);
  EXPECT_FALSE(outcome.done);
  EXPECT_EQ(outcome.value, "");
  future->Complete("late answer");
  auto peeked = future->Peek();
  EXPECT_TRUE(peeked.done);
  EXPECT_EQ(peeked.value, "late answer");
}

// The filler thread may run before or during the wait; either way the one-hour wait returns with
// the answer instead of timing out.
TEST(FutureTest, AwaitSeesAResultThatArrivesWhileWaiting) {
  auto future = MakeFuture<std::string>();
  std::thread filler([&] { future->Complete("answer"); });
  auto outcome = AwaitFutureOrTimeout(*future, std::chrono::hours(1));
  filler.join();
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.value, "answer");
}

// Interrupt wakes MaybeGet waiters without a value, while Get keeps blocking until Complete.
TEST(FutureTest, InterruptEndsMaybeGetButNotGet) {
  auto future = MakeFuture<std::string>();
  std::atomic<bool> getReturned = false;
  std::thread getter([&] {
    auto outcome = future->Get();
    EXPECT_EQ(outcome.value, "filled");
    getReturned = true;
  });
  std::thread maybeGetter([&] {
    // Interrupt until the waiter in MaybeGet has seen one.
    while (true) {
      auto outcome = future->MaybeGet();
      if (!outcome.done) break;
    }
  });
  // The waiter in MaybeGet may start waiting after an Interrupt: repeat until it returns.
  std::atomic<bool> stop = false;
  std::thread interrupter([&] {
    while (!stop) {
      future->Interrupt();
      std::this_thread::yield();
    }
  });
  maybeGetter.join();
  stop = true;
  interrupter.join();
  // After all the interrupts, Get is still blocked and the cell is still unfilled; only Complete
  // releases it.
  EXPECT_FALSE(getReturned);
  EXPECT_FALSE(future->Peek().done);
  future->Complete("filled");
  getter.join();
  EXPECT_TRUE(getReturned);
}

TEST(FutureTest, MaybeGetReturnsTheResultWhenFilled) {
  auto future = MakeFuture<int>();
  std::thread filler([&] { future->Complete(7); });
  auto outcome = future->MaybeGet();
  filler.join();
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.value, 7);
}

// TakeWithin on a filled cell returns its 1000-character value; on an empty one it gives up after
// 10ms, and a later Complete still shows in Peek.
TEST(FutureTest, TakeWithinMovesTheValueOutOrLeavesTheCellUsable) {
  using namespace std::chrono_literals;
  Future<std::string> filled;
  filled.Complete(std::string(1000, 'x'));
  auto taken = filled.TakeWithin(1s);
  EXPECT_TRUE(taken.done);
  EXPECT_EQ(taken.value, std::string(1000, 'x'));

  Future<std::string> late;
  EXPECT_FALSE(late.TakeWithin(10ms).done);
  late.Complete("answer");
  EXPECT_EQ(late.Peek().value, "answer");
}

}  // namespace
}  // namespace qx
