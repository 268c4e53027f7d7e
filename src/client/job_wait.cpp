/*
 * Lets a command wait for a server job while SIGINT and SIGTERM are kept from their usual effect.
 * The constructor blocks both signals and reads them through a signalfd on a watcher thread, which
 * also polls a pipe so that the destructor can wake it and end it. On a signal the watcher flushes
 * standard output, erases any progress line under lineMutex, writes how to follow the job and
 * exits with status 130. ShowProgress installs the line under that same mutex, and the destructor
 * joins the watcher before it drops the line and restores the earlier mask.
 */
#include "client/job_wait.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace qx {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

std::string JobGoesOnText(JobNumber job) {
  const std::string id = std::to_string(job);
  return "Job " + id + " goes on on the server; follow it with: quarrix_ctl job wait " + id + "\n";
}

InterruptibleJobWait::InterruptibleJobWait(JobNumber job) : job(job), goesOn(JobGoesOnText(job)) {
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, &previousMask);
  int pipeEnds[2];
  // The mask is set before the signalfd is made, since a signal that is not blocked is delivered
  // in the usual way and never reaches the descriptor.
  signals = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC));
  if (signals.Valid() && ::pipe2(pipeEnds, O_CLOEXEC) == 0) {
    stopRead = UniqueFd(pipeEnds[0]);
    stopWrite = UniqueFd(pipeEnds[1]);
    try {
      watcher = std::thread([this] { watch(); });
      // Only this return keeps the signals blocked; any failure above falls through to restoring
      // the mask.
      return;
    } catch (const std::system_error&) {
    }
  }
  // Without a watcher the signals keep their usual effect.
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

InterruptibleJobWait::~InterruptibleJobWait() {
  if (watcher.joinable()) {
    char byte = 0;
    // One byte makes the pipe readable, which wakes the watcher's poll and ends its loop.
    [[maybe_unused]] ssize_t written = ::write(stopWrite.Get(), &byte, 1);
    watcher.join();
  }
  // The line is dropped only after the join, so the watcher cannot interrupt a line that is being
  // destroyed.
  line.reset();
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
}

void InterruptibleJobWait::ShowProgress(JobProgressLine::Poll poll) {
  std::lock_guard lock(lineMutex);
  line.emplace(job, std::move(poll));
}

void InterruptibleJobWait::watch() {
  pollfd watched[2] = {{signals.Get(), POLLIN, 0}, {stopRead.Get(), POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (watched[1].revents != 0) return;
    if ((watched[0].revents & POLLIN) == 0) continue;
    signalfd_siginfo info{};
    // A short read is skipped, and the loop waits for the next signal.
    if (::read(signals.Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
    // The job is left alone: only this program ends, with what it printed
    // (the job's number, say) written out.
    std::fflush(stdout);
    {
      std::lock_guard lock(lineMutex);
      if (line) line->Interrupt();
    }
    // _exit runs no destructors and no atexit handlers, which is why standard output was flushed
    // by hand above.
    WriteToStandardError(goesOn);
    ::_exit(130);
  }
}

}  // namespace qx
