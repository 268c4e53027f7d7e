#include "util/terminal_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qx {
namespace {

// The signals whose default action would end the process while echo is off.
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kSignalCount = sizeof kRestoringSignals / sizeof kRestoringSignals[0];

// The terminal state to restore from a signal handler.
struct termios savedTerminal {};
volatile sig_atomic_t terminalSaved = 0;

extern "C" void restoreTerminalAndReraise(int signal) {
  if (terminalSaved) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

// Echo switched off on standard input for the life of the value; the old
// state comes back on destruction or from a fatal signal meanwhile.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
    struct termios quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ICANON | ISIG;
    quiet.c_iflag |= ICRNL;
    struct sigaction action {};
    action.sa_handler = restoreTerminalAndReraise;
    sigemptyset(&action.sa_mask);
    terminalSaved = 1;
    for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kRestoringSignals[i], &action, &previous[i]);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
      restore();
      return;
    }
    active = true;
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  ~EchoOff() {
    if (active) restore();
  }

 private:
  void restore() {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalSaved = 0;
    for (std::size_t i = 0; i < kSignalCount; ++i) ::sigaction(kRestoringSignals[i], &previous[i], nullptr);
    active = false;
  }

  struct sigaction previous[kSignalCount] {};
  bool active = false;
};

}  // namespace

void PrintPrompt(std::string_view prompt) {
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);
}

Result<std::string> ReadInputLine() {
  std::fflush(stdout);
  char* buffer = nullptr;
  std::size_t capacity = 0;
  errno = 0;
  ssize_t n = ::getline(&buffer, &capacity, stdin);
  if (n < 0) {
    int error = errno;
    std::free(buffer);
    std::clearerr(stdin);
    if (error != 0 && error != EIO) return Fail(std::string("failed to read standard input: ") + std::strerror(error));
    return Fail("standard input ended before an answer was given");
  }
  std::string line(buffer, static_cast<std::size_t>(n));
  // The buffer may hold a secret: clear it before it is freed.
  ::explicit_bzero(buffer, capacity);
  std::free(buffer);
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadSecretLine() {
  std::fflush(stdout);
  if (!::isatty(STDIN_FILENO)) return ReadInputLine();
  EchoOff quiet;
  return ReadInputLine();
}

Result<std::string> ReadSecretInput(std::string_view prompt) {
  if (!::isatty(STDIN_FILENO)) return ReadInputLine();
  std::fflush(stdout);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  auto line = ReadSecretLine();
  // The line feed typed was not echoed.
  std::fputc('\n', stderr);
  std::fflush(stderr);
  return line;
}

}  // namespace qx
