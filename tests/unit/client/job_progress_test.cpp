/*
 * Checks FormatJobProgress, which turns a job's JSON status record into one terminal line, on a
 * table of records, elapsed times and widths. It also checks that JobProgressLine's polling thread
 * keeps calling its callback until the line is destroyed.
 */
#include "client/job_progress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

namespace qx {
namespace {

using namespace std::chrono_literals;

TEST(JobProgress, LineText) {
  // Empty or non-JSON records show waiting. Elapsed time is cut to whole seconds, so 1500ms shows
  // 1s and 65s shows 1m5s. Percent is cut to a whole number, so 33.7 shows 33. Without a progress
  // object, the state itself is shown.
  struct Case {
    std::string record;
    Duration elapsed;
    // Width counts characters, not bytes. With width 20, the 15-character prefix "Job 12, 3s: 5% "
    // leaves five letters of abcdefghij. With width 17 it leaves two é, though each é takes two
    // bytes in UTF-8.
    std::size_t width;
    std::string line;
  } cases[] = {
      {"", 0s, 80, "Job 12, 0s: waiting"},
      {"not json", 1500ms, 80, "Job 12, 1s: waiting"},
      {R"({"arguments":[12],"state":"WAITING"})", 65s, 80, "Job 12, 1m5s: waiting"},
      {R"j({"state":"RUNNING","progress":{"percent":40,"description":"Sending a@1 to b (4/10)"}})j", 3s, 80,
       "Job 12, 3s: 40% Sending a@1 to b (4/10)"},
      {R"({"state":"RUNNING","progress":{"percent":33.7,"description":null}})", 3s, 80, "Job 12, 3s: 33%"},
      {R"({"state":"RUNNING","progress":{"percent":null,"description":"x"}})", 3s, 80, "Job 12, 3s: x"},
      {R"({"state":"RUNNING"})", 3s, 80, "Job 12, 3s: RUNNING"},
      // Server text never reaches the terminal as control characters.
      {R"({"state":"RUNNING","progress":{"percent":5,"description":"a\u001b[2Jb\r\nc"}})", 3s, 80,
       "Job 12, 3s: 5% a [2Jb  c"},
      // Nor as the two-byte forms of the C1 controls (U+009B is an escape introducer).
      {R"({"state":"RUNNING","progress":{"percent":5,"description":"a\u009b2Jb\u0085c\u00a0d"}})", 3s, 80,
       "Job 12, 3s: 5% a 2Jb c\u00a0d"},
      // A percent outside 0 to 100 is shown at the nearer end.
      {R"({"state":"RUNNING","progress":{"percent":1e300,"description":"x"}})", 3s, 80, "Job 12, 3s: 100% x"},
      {R"({"state":"RUNNING","progress":{"percent":-3,"description":"x"}})", 3s, 80, "Job 12, 3s: 0% x"},
      {R"({"state":"RUNNING","progress":{"percent":5,"description":"abcdefghij"}})", 3s, 20, "Job 12, 3s: 5% abcde"},
      {R"({"state":"RUNNING","progress":{"percent":5,"description":"\u00e9\u00e9\u00e9\u00e9"}})", 3s, 17,
       "Job 12, 3s: 5% \u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    // The record is streamed with a failure so the failing case can be identified.
    EXPECT_EQ(FormatJobProgress(12, c.record, c.elapsed, c.width), c.line) << c.record;
  }
}

// The thread keeps asking until the line is destroyed, which stops it.
TEST(JobProgress, PollsUntilDestroyed) {
  std::mutex mtx;
  std::condition_variable asked;
  int polls = 0;
  auto start = std::chrono::steady_clock::now();
  {
    // The callback answers nothing each time, only counting the poll and waking the waiting test.
    JobProgressLine line(3, [&]() -> std::optional<std::string> {
      std::lock_guard lock(mtx);
      ++polls;
      asked.notify_all();
      return std::nullopt;
    });
    // The lock is declared after line, so it is released first when the block ends; line's
    // destructor can then stop a thread whose callback may be waiting on mtx.
    std::unique_lock lock(mtx);
    asked.wait(lock, [&] { return polls >= 2; });
  }
  EXPECT_GE(polls, 2);
  // Bounds the whole run, including the stop on destruction, to under ten seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace qx
