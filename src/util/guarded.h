#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>

namespace qx {

// Data together with the mutex that guards it: the data is reachable only
// through a Locked handle, which holds the mutex for as long as it lives, so
// that the compiler rather than a naming rule keeps every use under the lock.
// Where several are taken together, the order is said where they are declared.
template <class T>
class Guarded {
 public:
  // The data while the mutex is held: made only by Lock, never copied or
  // moved, so it cannot outlive the statement block that took the lock.
  class Locked {
   public:
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // The guarded data.
    T* operator->() { return data; }
    T& operator*() { return *data; }

    // Waits on the condition variable until ready(data) holds; the mutex is
    // released while it waits and held again when it returns.
    template <class Predicate>
    void Wait(std::condition_variable& cv, Predicate ready) {
      cv.wait(lock, [&] { return ready(*data); });
    }

    // Wait for at most the time given: false when the time ran out with
    // ready(data) still false.
    template <class Rep, class Period, class Predicate>
    bool WaitFor(std::condition_variable& cv, std::chrono::duration<Rep, Period> limit, Predicate ready) {
      return cv.wait_for(lock, limit, [&] { return ready(*data); });
    }

   private:
    friend class Guarded;
    Locked(std::mutex& mtx, T& data) : lock(mtx), data(&data) {}

    std::unique_lock<std::mutex> lock;
    T* data;
  };

  // The data is made from the arguments.
  template <class... Args>
  explicit Guarded(Args&&... args) : data(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the mutex (waiting for it) and gives the data.
  [[nodiscard]] Locked Lock() { return Locked(mtx, data); }

  // Runs fn on the data under the mutex and gives its result by value: no
  // reference to the data leaves the lock.
  template <class Fn>
  auto With(Fn&& fn) {
    Locked locked = Lock();
    return std::invoke(std::forward<Fn>(fn), *locked);
  }

 private:
  std::mutex mtx;
  T data;
};

}  // namespace qx
