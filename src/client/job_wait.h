#pragma once

// A command's wait for a server job, which Ctrl-C (SIGINT) or SIGTERM ends
// without touching the job: the progress line is erased, one line on standard
// error tells how to follow the job again, and the program exits with status
// 130. The daemon and the job go on.

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <signal.h>

#include "api/session.h"
#include "client/job_progress.h"
#include "util/files.h"

namespace qx {

// The line printed when a wait is interrupted.
std::string JobGoesOnText(JobNumber job);

class InterruptibleJobWait {
 public:
  // Blocks SIGINT and SIGTERM in this thread (and in the threads it starts)
  // and watches for them on a thread of its own.
  explicit InterruptibleJobWait(JobNumber job);
  // Erases the progress line, stops watching and lets the signals through
  // again (one that came meanwhile then has its usual effect).
  ~InterruptibleJobWait();
  InterruptibleJobWait(const InterruptibleJobWait&) = delete;
  InterruptibleJobWait& operator=(const InterruptibleJobWait&) = delete;

  // Shows the job's progress line while the wait lasts.
  void ShowProgress(JobProgressLine::Poll poll);

 private:
  void watch();

  const JobNumber job;
  const std::string goesOn;
  sigset_t previousMask{};
  UniqueFd signals;
  UniqueFd stopRead;
  UniqueFd stopWrite;
  std::mutex lineMutex;  // the line as the watcher sees it
  std::optional<JobProgressLine> line;
  std::thread watcher;
};

}  // namespace qx
