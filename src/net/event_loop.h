#pragma once

#include <atomic>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qx::net {

// An io_context served by one thread of its own until the loop is destroyed.
// The thread inherits the signal mask of the thread that makes the loop.
class EventLoop {
 public:
  // Starts the loop's thread.
  EventLoop();
  // Stops the loop and waits for its thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // The context whose handlers the loop's thread runs.
  boost::asio::io_context& Context() { return ioc; }

  // Whether the caller runs on the loop's thread.
  bool OnLoopThread() const { return loopThread.load() == std::this_thread::get_id(); }

 private:
  boost::asio::io_context ioc{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard{ioc.get_executor()};
  std::atomic<std::thread::id> loopThread{};
  std::thread thread;
};

}  // namespace qx::net
