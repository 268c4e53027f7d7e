#include "client/job_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <boost/json.hpp>

#include "util/json.h"

namespace qx {

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// How often the line is redrawn; the first draw comes after one period, so
// that a short wait shows nothing.
constexpr auto kPollPeriod = 250ms;
constexpr std::size_t kDefaultWidth = 80;
constexpr std::string_view kEraseLine = "\r\x1b[K";

std::size_t terminalWidth() {
  winsize size{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return kDefaultWidth;
}

// Server text made safe for the terminal: control characters, the C0 ones,
// DEL and the C1 ones (U+0080 to U+009F, two bytes in UTF-8), become blanks.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += ' ';
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Cuts UTF-8 text to at most width characters.
std::string fitted(std::string text, std::size_t width) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (++characters > width) {
      text.resize(i);
      break;
    }
  }
  return text;
}

// "40% Sending ..." from the record's progress, "waiting" before it runs.
std::string progressText(std::string_view record) {
  auto parsed = ParseJson(record);
  if (!parsed || !parsed->is_object()) return "waiting";
  const json::object& fields = parsed->as_object();
  const json::value* state = fields.if_contains("state");
  if (state == nullptr || !state->is_string() || state->get_string() == "WAITING") return "waiting";
  std::string text;
  if (const json::value* progress = fields.if_contains("progress"); progress && progress->is_object()) {
    const json::object& p = progress->as_object();
    if (const json::value* percent = p.if_contains("percent"); percent && percent->is_number()) {
      const double shown = std::clamp(std::floor(percent->to_number<double>()), 0.0, 100.0);
      text = std::to_string(static_cast<int>(shown)) + "%";
    }
    if (const json::value* description = p.if_contains("description"); description && description->is_string()) {
      if (!text.empty()) text += ' ';
      text += printable(description->get_string());
    }
  }
  return text.empty() ? printable(state->get_string()) : text;
}

}  // namespace

void WriteToStandardError(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool ProgressLineWanted() {
  if (::isatty(STDERR_FILENO) != 1) return false;
  const char* noColor = std::getenv("NO_COLOR");
  if (noColor != nullptr && *noColor != '\0') return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::string_view(term) != "dumb";
}

std::string FormatJobProgress(JobNumber job, std::string_view record, Duration elapsed, std::size_t width) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  std::string line = "Job " + std::to_string(job) + ", " + FormatDuration(seconds) + ": " + progressText(record);
  return fitted(std::move(line), width);
}

JobProgressLine::JobProgressLine(JobNumber job, Poll poll) : job(job), poll(std::move(poll)) {
  thread = std::thread([this] { run(); });
}

JobProgressLine::~JobProgressLine() {
  Interrupt();
  stopped.notify_all();
  thread.join();
}

void JobProgressLine::Interrupt() {
  std::lock_guard lock(mtx);
  stop_ = true;
  if (drawn) WriteToStandardError(kEraseLine);
  drawn = false;
}

void JobProgressLine::run() {
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    {
      std::unique_lock lock(mtx);
      if (stopped.wait_for(lock, kPollPeriod, [this] { return stop_; })) return;
    }
    auto record = poll();
    auto elapsed = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start);
    // One column is left free, so that the line never wraps.
    std::size_t width = terminalWidth();
    std::string line = FormatJobProgress(job, record.value_or(std::string()), elapsed, width > 1 ? width - 1 : 1);
    // Drawn under the lock, so that no draw follows the erasing.
    std::lock_guard lock(mtx);
    if (stop_) return;
    WriteToStandardError("\r" + line + "\x1b[K");
    drawn = true;
  }
}

}  // namespace qx
