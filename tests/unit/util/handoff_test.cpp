/*
 * Checks a one-slot channel between threads: Send blocks until a receiver takes its value, Receive
 * ends with a value, a timeout or the close, and Abandon makes a waiting Send and every later Send
 * return false.
 */
#include "util/handoff.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace qx {
namespace {

using namespace std::chrono_literals;

// Guards a test against a wait that never ends (a failure, not a pace).
constexpr auto kFailureGuard = 10s;

TEST(Handoff, SendWaitsUntilTheValueIsTaken) {
  Handoff<int> channel;
  auto sent = std::async(std::launch::async, [&] { return channel.Send(7); });
  // The 50 ms wait only shows that the send is still blocked. It is not a bound on how fast the
  // channel works.
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  int value = 0;
  ASSERT_EQ(channel.Receive(value, kFailureGuard), Handoff<int>::Status::Received);
  EXPECT_EQ(value, 7);
  EXPECT_TRUE(sent.get());
}

TEST(Handoff, ReceiveTimesOutOrSeesTheClose) {
  Handoff<int> channel;
  int value = 0;
  EXPECT_EQ(channel.Receive(value, 1ms), Handoff<int>::Status::TimedOut);
  channel.Close();
  EXPECT_EQ(channel.Receive(value, kFailureGuard), Handoff<int>::Status::Closed);
}

TEST(Handoff, AbandoningReleasesAWaitingSender) {
  Handoff<int> channel;
  auto sent = std::async(std::launch::async, [&] { return channel.Send(1); });
  EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
  channel.Abandon();
  EXPECT_FALSE(sent.get());
  EXPECT_FALSE(channel.Send(2));
}

}  // namespace
}  // namespace qx
