#include "util/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "util/child_environment.h"
#include "util/duration.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/strings.h"

namespace qx {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How often a program that closed its output is looked at until it exits.
constexpr auto kExitPoll = std::chrono::milliseconds(5);

// QUARRIX_CTL_PROGRAM_TIMEOUT, a duration, shortens every program's limit.
std::optional<Duration> timeLimitSetting() {
  const char* text = std::getenv("QUARRIX_CTL_PROGRAM_TIMEOUT");
  if (text == nullptr || *text == '\0') return std::nullopt;
  auto parsed = ParseDuration(text);
  if (!parsed || *parsed <= Duration::zero()) return std::nullopt;
  return *parsed;
}

// A pipe whose two ends are closed on exec, so that no other child started
// meanwhile inherits them.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
    return true;
  }
};

// The attributes and descriptor plan of a child: standard input from
// /dev/null, the two output pipes on 1 and 2, nothing else inherited, every
// signal at its default and none blocked.
struct SpawnPlan {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnPlan(int out, int err) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_init(&attributes);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // A group of its own, so that what it starts ends with it at its limit.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  ~SpawnPlan() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
};

// 0 when the path names a file this process may execute, else the reason.
int executableFileError(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) return EACCES;
  return access(path.c_str(), X_OK) == 0 ? 0 : errno;
}

// Reads both pipes until each has reached its end, so that a child that
// fills one of them is never blocked while the other is read. False when the
// deadline came first.
bool drain(UniqueFd& outPipe, UniqueFd& errPipe, std::string& out, std::string& err,
           std::chrono::steady_clock::time_point deadline) {
  char buffer[kReadChunk];
  for (;;) {
    if (!outPipe.Valid() && !errPipe.Valid()) return true;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{outPipe.Get(), POLLIN, 0}, {errPipe.Get(), POLLIN, 0}};
    int ready = poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    UniqueFd* ends[2] = {&outPipe, &errPipe};
    std::string* texts[2] = {&out, &err};
    for (int i = 0; i < 2; ++i) {
      if (!ends[i]->Valid() || fds[i].revents == 0) continue;
      ssize_t n = read(ends[i]->Get(), buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->Close();
      }
    }
  }
}

std::string signalText(int signal) {
  const char* text = strsignal(signal);
  std::string lower = text ? text : "signal " + std::to_string(signal);
  if (!lower.empty()) lower[0] = ToLower(lower.substr(0, 1))[0];
  return "signal: " + lower;
}

class SystemRunner : public ProgramRunner {
 public:
  ProgramRun Run(const std::string& name, const std::vector<std::string>& args, Duration limit) override {
    ProgramRun run;
    const Duration effective = std::min(limit, timeLimitSetting().value_or(limit));
    auto deadline = std::chrono::steady_clock::now() + effective;
    auto path = LookPath(name);
    if (!path) {
      run.failure = path.error().message;
      return run;
    }
    Pipe out;
    Pipe err;
    if (!out.open() || !err.open()) {
      run.failure = "pipe: " + ErrnoText(errno);
      return run;
    }
    std::vector<std::string> words{name};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = 0;
    {
      SpawnPlan plan(out.write.Get(), err.write.Get());
      ChildEnvironment environment;
      error = posix_spawn(&pid, path->c_str(), &plan.actions, &plan.attributes, argv.data(), environment.Get());
    }
    out.write.Close();
    err.write.Close();
    if (error != 0) {
      run.failure = PathErrorText("fork/exec", *path, error);
      return run;
    }
    bool ended = drain(out.read, err.read, run.output, run.errors, deadline);
    // A program that closed its output may still run: it gets what is left
    // of its time.
    int status = 0;
    while (ended) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done < 0 && errno == EINTR) continue;
      if (done < 0) {
        run.failure = "wait: " + ErrnoText(errno);
        run.exitCode = -1;
        return run;
      }
      if (done == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) ended = false;
      else std::this_thread::sleep_for(kExitPoll);
    }
    if (!ended) {
      // The program and everything it started in its group end here.
      ::kill(-pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      run.exitCode = -1;
      run.failure = name + " did not end within " + FormatDuration(effective) + " and was stopped";
      return run;
    }
    if (WIFEXITED(status)) {
      run.exitCode = WEXITSTATUS(status);
      if (run.exitCode != 0) run.failure = "exit status " + std::to_string(run.exitCode);
    } else {
      run.exitCode = -1;
      run.failure = WIFSIGNALED(status) ? signalText(WTERMSIG(status)) : "wait: no exit status";
    }
    return run;
  }

  Result<std::string> LookPath(const std::string& name) override {
    if (name.find('/') != std::string::npos) {
      int error = executableFileError(name);
      if (error == 0) return name;
      return Fail("exec: " + Quote(name) + ": " + ErrnoText(error));
    }
    const char* searchPath = std::getenv("PATH");
    if (searchPath != nullptr && !name.empty()) {
      for (const auto& directory : Split(searchPath, ":")) {
        // An empty or relative entry names the working directory, where
        // anyone may have left a program of that name: only absolute
        // directories are searched.
        if (directory.empty() || directory.front() != '/') continue;
        std::string candidate = directory + "/" + name;
        if (executableFileError(candidate) == 0) return candidate;
      }
    }
    return Fail("exec: " + Quote(name) + ": executable file not found in $PATH");
  }
};

}  // namespace

ProgramRunner& SystemProgramRunner() {
  static SystemRunner runner;
  return runner;
}

ProgramRun RunCommandRaw(ProgramRunner& runner, const std::string& name, const std::vector<std::string>& args,
                         Duration limit) {
  return runner.Run(name, args, limit);
}

CommandOutput RunCommand(ProgramRunner& runner, const std::string& name, const std::vector<std::string>& args,
                         Duration limit) {
  ProgramRun run = RunCommandRaw(runner, name, args, limit);
  CommandOutput result{.exitCode = run.exitCode};
  if (!run.errors.empty()) {
    std::string text = std::move(run.errors);
    if (text.back() != '\n') text += '\n';
    result.error = Error{text + run.failure};
  } else if (!run.failure.empty()) {
    result.error = Error{std::move(run.failure)};
  } else {
    result.output = std::move(run.output);
  }
  return result;
}

}  // namespace qx
