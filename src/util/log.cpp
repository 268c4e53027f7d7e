/*
 * Writes timestamped lines to standard error in a single write each; LogFatal logs the same way,
 * flushes standard output and exits at once, skipping exit handlers and destructors.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "util/terminal_text.h"

namespace qx {

void LogLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(ForStderr(message));
  // A message that already ends in a line break gets no second one.
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write, so that lines of several threads never interleave.
  std::fflush(stderr);
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
}

void LogFatal(std::string_view message) {
  LogLine(message);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace qx
