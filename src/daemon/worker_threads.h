#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace qx {

// Runs tasks that may block, each on a thread of the pool. Threads that
// finish wait a while for the next task instead of ending, since starting a
// thread costs more than a short task.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  // Waits for the running tasks and the waiting threads to end.
  ~WorkerThreads();
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Runs the task on an idle thread, or a new one.
  void Run(std::function<void()> task);

 private:
  void work();

  std::mutex mtx;
  std::condition_variable cv;
  std::condition_variable allGone;
  std::deque<std::function<void()>> pending_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
  bool ending_ = false;
};

}  // namespace qx
