#include "daemon/worker_threads.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace qx {

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(10);

}  // namespace

WorkerThreads::~WorkerThreads() {
  std::unique_lock lock(mtx);
  ending_ = true;
  cv.notify_all();
  allGone.wait(lock, [&] { return threads_ == 0; });
}

void WorkerThreads::Run(std::function<void()> task) {
  std::unique_lock lock(mtx);
  pending_.push_back(std::move(task));
  if (idle_ >= pending_.size()) {
    cv.notify_one();
    return;
  }
  ++threads_;
  lock.unlock();
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No new thread: a running one takes the task when it is free.
    lock.lock();
    --threads_;
  }
}

void WorkerThreads::work() {
  std::unique_lock lock(mtx);
  for (;;) {
    if (!pending_.empty()) {
      auto task = std::move(pending_.front());
      pending_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (ending_) break;
    ++idle_;
    bool woken = cv.wait_for(lock, kIdleThreadLife, [&] { return !pending_.empty() || ending_; });
    --idle_;
    if (!woken) break;
  }
  if (--threads_ == 0) allGone.notify_all();
}

}  // namespace qx
