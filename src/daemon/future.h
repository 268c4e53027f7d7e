#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "util/duration.h"
#include "util/error.h"

namespace qx {

// What a wait on a future saw: whether the cell was done, and its contents
// (an empty value and no error when it was not).
template <class T>
struct FutureOutcome {
  bool done = false;
  T value{};
  std::optional<Error> err;
};

// A one-shot result cell (value or error) that one thread fills and any
// number of threads wait on; the first result wins.
template <class T>
class Future {
 public:
  Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  // Stores the result and wakes every waiter, unless the cell is done already.
  void Reach(T value, std::optional<Error> err) {
    std::unique_lock lock(*mtx);
    if (done_) return;
    done_ = true;
    wokenUp_ = false;
    if (onDone_) {
      // The one waiter takes the contents: nothing is kept in the cell.
      auto handler = std::move(onDone_);
      onDone_ = nullptr;
      lock.unlock();
      handler(FutureOutcome<T>{true, std::move(value), std::move(err)});
      return;
    }
    value_ = std::move(value);
    err_ = std::move(err);
    cv.notify_all();
  }

  // Hands the contents, moved out, to the handler once the cell is done: at
  // once on this thread when it is, else on the thread that fills it (without
  // the cell's lock). For a cell with this one waiter only.
  void OnDone(std::function<void(FutureOutcome<T>)> handler) {
    std::unique_lock lock(*mtx);
    if (!done_) {
      onDone_ = std::move(handler);
      return;
    }
    FutureOutcome<T> outcome{true, std::move(value_), err_};
    lock.unlock();
    handler(std::move(outcome));
  }

  // Fills the cell with a value.
  void Complete(T value) { Reach(std::move(value), std::nullopt); }

  // Fills the cell with an error and an empty value.
  void Fail(Error err) { Reach(T{}, std::move(err)); }

  // Blocks until the cell is done and returns its contents; Interrupt does not
  // end this wait.
  FutureOutcome<T> Get() {
    std::unique_lock lock(*mtx);
    cv.wait(lock, [&] { return done_; });
    return {true, value_, err_};
  }

  // The contents when the cell is done; not done otherwise. Never blocks.
  FutureOutcome<T> Peek() {
    std::lock_guard lock(*mtx);
    if (!done_) return {};
    return {true, value_, err_};
  }

  // Waits until the cell is done, or returns not done when Interrupt is called
  // meanwhile. Serves one waiter at a time.
  FutureOutcome<T> MaybeGet() {
    std::unique_lock lock(*mtx);
    wokenUp_ = false;
    while (!done_) {
      cv.wait(lock);
      if (wokenUp_ && !done_) {
        wokenUp_ = false;
        return {};
      }
    }
    return {true, value_, err_};
  }

  // Makes the waiter in MaybeGet return not done; waiters in Get sleep on.
  void Interrupt() {
    std::lock_guard lock(*mtx);
    wokenUp_ = true;
    cv.notify_all();
  }

  // Like WaitFor, but moves the value out of the cell: for a cell with one
  // waiter only, which reads it once.
  FutureOutcome<T> TakeWithin(Duration timeout) {
    std::unique_lock lock(*mtx);
    if (!cv.wait_for(lock, clampWait(timeout), [&] { return done_; })) return {};
    return {true, std::move(value_), err_};
  }

  // Waits at most the given time; not done when the time ran out. The cell
  // stays usable: a later result is still stored and seen.
  FutureOutcome<T> WaitFor(Duration timeout) {
    std::unique_lock lock(*mtx);
    if (!cv.wait_for(lock, clampWait(timeout), [&] { return done_; })) return {};
    return {true, value_, err_};
  }

 private:
  // Beyond a century the deadline would overflow the clock.
  static Duration clampWait(Duration timeout) {
    constexpr Duration kLongest = std::chrono::hours(24 * 365 * 100);
    return timeout > kLongest ? kLongest : timeout;
  }

  std::shared_ptr<std::mutex> mtx = std::make_shared<std::mutex>();
  std::condition_variable cv;
  bool done_ = false;
  bool wokenUp_ = false;
  std::function<void(FutureOutcome<T>)> onDone_;
  T value_{};
  std::optional<Error> err_;
};

// A new, unfilled future shared by reference.
template <class T>
std::shared_ptr<Future<T>> MakeFuture() {
  return std::make_shared<Future<T>>();
}

// Waits for a future at most the timeout: (true, value, error) when it was
// filled in time, (false, empty, none) otherwise. The future is left
// unchanged and can still be filled and read later.
template <class T>
FutureOutcome<T> AwaitFutureOrTimeout(Future<T>& future, Duration timeout) {
  return future.WaitFor(timeout);
}

}  // namespace qx
