#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>

#include "util/guarded.h"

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
  struct Pool {
    std::deque<std::function<void()>> pending;  // tasks no thread has taken yet
    std::size_t idle = 0;                       // threads waiting for a task
    std::size_t threads = 0;                    // threads started and not ended
    bool ending = false;
  };

  void work();
  // The next task for a pool thread; empty when the thread is to end (it is
  // then no longer counted).
  std::function<void()> nextTask();

  Guarded<Pool> pool;
  std::condition_variable taskAdded;
  std::condition_variable allGone;
};

}  // namespace qx
