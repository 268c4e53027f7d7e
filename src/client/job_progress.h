#pragma once

// The line that shows a server job's progress on a terminal while a command
// waits for the job: percent and description from the job's latest record,
// and the time waited so far. It is drawn on standard error only, updated in
// place and erased when the wait ends.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "api/session.h"
#include "util/duration.h"

namespace qx {

// Writes the whole text to standard error at once, unbuffered.
void WriteToStandardError(std::string_view text);

// Whether waits show a progress line: standard error is a terminal, NO_COLOR
// is unset or empty and TERM is not "dumb".
bool ProgressLineWanted();

// The text of the line for a job record (the job's fields as JSON text, or
// empty when none is known yet), at most width characters, without control
// characters.
std::string FormatJobProgress(JobNumber job, std::string_view record, Duration elapsed, std::size_t width);

// While it lives, a thread asks poll for the job's latest record a few times
// a second and redraws the line on standard error; the line is erased when
// it ends. poll answers none when it could not ask.
class JobProgressLine {
 public:
  using Poll = std::function<std::optional<std::string>()>;

  JobProgressLine(JobNumber job, Poll poll);
  ~JobProgressLine();
  JobProgressLine(const JobProgressLine&) = delete;
  JobProgressLine& operator=(const JobProgressLine&) = delete;

  // Erases the line and draws it no more, at once (from any thread, as the
  // program is about to end); the destructor still ends the thread.
  void Interrupt();

 private:
  void run();

  const JobNumber job;
  const Poll poll;
  std::mutex mtx;
  std::condition_variable stopped;
  bool stop_ = false;
  bool drawn = false;  // under mtx
  std::thread thread;
};

}  // namespace qx
