#include "net/event_loop.h"

#include <exception>

#include "util/log.h"

namespace qx::net {

EventLoop::EventLoop()
    : thread([this] {
        loopThread.store(std::this_thread::get_id());
        for (;;) {
          try {
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // A handler threw: the loop serves everyone else on.
            LogLine(std::string("event loop: a handler failed: ") + e.what());
          } catch (...) {
            LogLine("event loop: a handler failed");
          }
        }
      }) {}

EventLoop::~EventLoop() {
  workGuard.reset();
  ioc.stop();
  if (thread.joinable()) thread.join();
}

}  // namespace qx::net
