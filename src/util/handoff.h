#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>

#include "util/guarded.h"

namespace qx {

// An unbuffered channel between one sending and one receiving thread: a
// send waits until the receiver has taken the value. Either side can end
// it: the sender closes it (no more values), the receiver abandons it (sends
// fail at once, so a sender is never left waiting for nobody).
template <class T>
class Handoff {
 public:
  enum class Status { Received, TimedOut, Closed };

  // Hands the value over; false when the receiver has abandoned the channel.
  bool Send(T value) {
    auto channel = state.Lock();
    if (channel->abandoned) return false;
    channel->slot = std::move(value);
    changed.notify_all();
    channel.Wait(changed, [](Channel& c) { return !c.slot || c.abandoned; });
    if (!channel->slot) return true;
    channel->slot.reset();  // abandoned before it was taken
    return false;
  }

  // Tells the receiver that no more values will come.
  void Close() {
    auto channel = state.Lock();
    channel->closed = true;
    changed.notify_all();
  }

  // Waits up to timeout for the next value.
  template <class Rep, class Period>
  Status Receive(T& value, std::chrono::duration<Rep, Period> timeout) {
    auto channel = state.Lock();
    if (!channel.WaitFor(changed, timeout, [](Channel& c) { return c.slot.has_value() || c.closed; })) {
      return Status::TimedOut;
    }
    if (!channel->slot) return Status::Closed;
    value = std::move(*channel->slot);
    channel->slot.reset();
    changed.notify_all();
    return Status::Received;
  }

  // The receiver stops listening; a waiting and every later send fails.
  void Abandon() {
    auto channel = state.Lock();
    channel->abandoned = true;
    changed.notify_all();
  }

 private:
  struct Channel {
    std::optional<T> slot;
    bool closed = false;
    bool abandoned = false;
  };

  Guarded<Channel> state;
  std::condition_variable changed;
};

}  // namespace qx
