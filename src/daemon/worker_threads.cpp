#include "daemon/worker_threads.h"

#include <chrono>
#include <system_error>
#include <thread>

namespace qx {

namespace {

constexpr auto kIdleThreadLife = std::chrono::seconds(10);

}  // namespace

WorkerThreads::~WorkerThreads() {
  auto locked = pool.Lock();
  locked->ending = true;
  taskAdded.notify_all();
  locked.Wait(allGone, [](Pool& p) { return p.threads == 0; });
}

void WorkerThreads::Run(std::function<void()> task) {
  {
    auto locked = pool.Lock();
    locked->pending.push_back(std::move(task));
    if (locked->idle >= locked->pending.size()) {
      taskAdded.notify_one();
      return;
    }
    ++locked->threads;
  }
  try {
    std::thread([this] { work(); }).detach();
  } catch (const std::system_error&) {
    // No new thread: a running one takes the task when it is free.
    --pool.Lock()->threads;
  }
}

void WorkerThreads::work() {
  // Each task, and what it holds, is gone before the next is taken.
  while (auto task = nextTask()) task();
}

std::function<void()> WorkerThreads::nextTask() {
  auto locked = pool.Lock();
  if (locked->pending.empty() && !locked->ending) {
    ++locked->idle;
    locked.WaitFor(taskAdded, kIdleThreadLife, [](Pool& p) { return !p.pending.empty() || p.ending; });
    --locked->idle;
  }
  if (locked->pending.empty()) {
    // No task came in the thread's idle life, or the pool is ending.
    if (--locked->threads == 0) allGone.notify_all();
    return {};
  }
  auto task = std::move(locked->pending.front());
  locked->pending.pop_front();
  return task;
}

}  // namespace qx
