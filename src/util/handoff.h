#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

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
    std::unique_lock lock(mutex);
    if (abandoned_) return false;
    slot_ = std::move(value);
    changed.notify_all();
    changed.wait(lock, [&] { return !slot_ || abandoned_; });
    if (!slot_) return true;
    slot_.reset();  // abandoned before it was taken
    return false;
  }

  // Tells the receiver that no more values will come.
  void Close() {
    std::lock_guard lock(mutex);
    closed_ = true;
    changed.notify_all();
  }

  // Waits up to timeout for the next value.
  template <class Rep, class Period>
  Status Receive(T& value, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; })) return Status::TimedOut;
    if (!slot_) return Status::Closed;
    value = std::move(*slot_);
    slot_.reset();
    changed.notify_all();
    return Status::Received;
  }

  // The receiver stops listening; a waiting and every later send fails.
  void Abandon() {
    std::lock_guard lock(mutex);
    abandoned_ = true;
    changed.notify_all();
  }

 private:
  std::mutex mutex;  // guards the fields below
  std::condition_variable changed;
  std::optional<T> slot_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace qx
