// The job group: list, wait and abort of the server's jobs.

#include "commands/job.h"

#include <ctime>
#include <functional>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/responses.h"
#include "cli/command.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/groups.h"
#include "commands/kit.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/numbers.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
namespace json = boost::json;

// A job's times: {"$date": milliseconds since the epoch}.
std::optional<std::int64_t> dateMilliseconds(const json::value* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  const json::value* date = value->get_object().if_contains("$date");
  if (date == nullptr || !date->is_number()) return std::nullopt;
  // The number is read as a double and cast, so a fractional millisecond count is truncated toward
  // zero.
  return static_cast<std::int64_t>(date->to_number<double>());
}

std::string localTime(std::int64_t milliseconds) {
  // Integer division drops the sub-second part: 1700000000123 ms becomes 1700000000 s.
  const std::time_t seconds = static_cast<std::time_t>(milliseconds / 1000);
  std::tm local{};
  // When the conversion fails the raw millisecond count is shown instead of a date, so the column
  // is never left empty.
  if (::localtime_r(&seconds, &local) == nullptr) return std::to_string(milliseconds);
  char text[32];
  // The format gives 19 characters plus the terminator, well inside the 32-byte buffer.
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
  return text;
}

// Builds one flat row from a job record; a member that is absent, null or of an unexpected kind
// leaves its cell missing, which SortRows places last. With parsable the times stay epoch
// milliseconds so they sort as numbers; otherwise they become local-time text.
FlatObject jobRow(const json::object& record, bool parsable) {
  FlatObject row;
  for (const char* name : {"id", "method", "state"}) {
    if (const json::value* value = record.if_contains(name); value && !value->is_null()) row[name] = *value;
  }
  if (const json::value* progress = record.if_contains("progress"); progress && progress->is_object()) {
    const json::object& fields = progress->get_object();
    if (const json::value* percent = fields.if_contains("percent"); percent && percent->is_number()) {
      // Percent is truncated, not rounded: 42.9 shows as 42.
      row["percent"] = static_cast<std::int64_t>(percent->to_number<double>());
    }
    if (const json::value* text = fields.if_contains("description"); text && text->is_string()) {
      row["progress"] = *text;
    }
  }
  // Each pair maps the server's member name to the column name shown, e.g. time_started to
  // started.
  for (const auto& [member, column] : {std::pair{"time_started", "started"}, std::pair{"time_finished", "finished"}}) {
    if (auto milliseconds = dateMilliseconds(record.if_contains(member))) {
      row[column] = parsable ? json::value(*milliseconds) : json::value(localTime(*milliseconds));
    }
  }
  if (const json::value* error = record.if_contains("error"); error && error->is_string()) row["error"] = *error;
  return row;
}

// The job numbers the arguments name.
Result<std::vector<std::int64_t>> jobIds(const std::vector<std::string>& args) {
  std::vector<std::int64_t> ids;
  for (const auto& arg : args) {
    auto id = ParseDecimalInteger(arg);
    // The first argument that does not parse or is negative fails the whole command before any
    // call is made; no arguments yield an empty list, which QueryJobRows treats as every job.
    if (!id || *id < 0) return Fail(fmt::format("\"{}\" is not a job number", arg));
    ids.push_back(*id);
  }
  return ids;
}

// finished and error are left out of the default table; -o or -a shows them.
const std::vector<std::string> kDefaultColumns{"id", "method", "state", "percent", "progress", "started"};

Result<void> listJobs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  auto settings = TRY(ReadListSettings(cmd, ListRegistry()));
  auto ids = TRY(jobIds(args));
  // Options and job numbers are checked first so their errors still print usage; errors from the
  // server call after this point come without it.
  cmd.SilenceUsage();
  auto rows = TRY(QueryJobRows(session, ids, settings.parsable, kDefaultCallTimeoutSeconds));
  return PrintListRows(settings, "jobs", kDefaultColumns, std::move(rows));
}

// Does one thing per job the arguments name and gathers the failures.
Result<void> forEachJob(cli::Command& cmd, const std::vector<std::string>& args,
                        const std::function<void(std::int64_t, std::vector<Error>&)>& act) {
  // All job numbers are parsed before any action runs, so one bad number means nothing is waited
  // for or aborted.
  auto ids = TRY(jobIds(args));
  cmd.SilenceUsage();
  std::vector<Error> errors;
  // Every job is acted on even after an earlier one failed; the collected errors are combined into
  // one result at the end.
  for (std::int64_t id : ids) act(id, errors);
  return MakeErrorFromList(errors);
}

Result<void> waitJobs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  return forEachJob(cmd, args, [&](std::int64_t id, std::vector<Error>& errors) {
    auto record = session.WaitForJob(id);
    // A failed wait records its own error and skips the record check, since there is no record to
    // inspect.
    if (!record) {
      errors.push_back(record.error());
      return;
    }
    // Each text GetJobRecordErrors yields for the finished record becomes a separate error, so a
    // job that ended badly fails the command.
    for (auto& text : GetJobRecordErrors(*record, id)) errors.push_back(Error{std::move(text)});
  });
}

Result<void> abortJobs(cli::Command& cmd, Session& session, const std::vector<std::string>& args) {
  return forEachJob(cmd, args, [&](std::int64_t id, std::vector<Error>& errors) {
    // The job number is the call's only parameter; the answer itself is not used beyond debug
    // printing.
    auto aborted = CallWithDebug(session, "core.job_abort", kDefaultCallTimeoutSeconds, json::array{id});
    if (!aborted) errors.push_back(aborted.error());
  });
}

// These specs are built only when the group is first looked at, through GroupRow in JobGroup.
std::vector<cli::CommandSpec> jobRows() {
  return {
      {.use = "list [id]...",
       .aliases = {"ls"},
       .shortHelp = "List the server's recent and running jobs: id, method, state, progress and start time",
       .pageExamples = "quarrix_ctl job list\n"
                       "# The running jobs, newest first\n"
                       "quarrix_ctl job list -c -o id,method,state,percent --sort-by=-id | grep RUNNING",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listJobs),
       .options = ListOptionBlock(
           "Output table format. Defaults to \"table\" ", 'a', {},
           CompleteCommaList({"id", "method", "state", "percent", "progress", "started", "finished", "error"})),
       .complete = CompleteJobs()},
      {.use = "wait <id>...",
       .shortHelp = "Wait for jobs to end; fails with the error of each job that failed",
       .pageExamples = "# Follow a replication whose command was interrupted\n"
                       "quarrix_ctl job wait 17",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(waitJobs),
       .complete = CompleteJobs()},
      {.use = "abort <id>...",
       .shortHelp = "Abort running jobs",
       .pageExamples = "quarrix_ctl job abort 17",
       .args = ArgRule::AtLeast(1),
       .run = cli::WrapCommandFunc(abortJobs),
       .complete = CompleteJobs()},
  };
}

}  // namespace

Result<FlatRows> QueryJobRows(Session& session, const std::vector<std::int64_t>& ids, bool parsable,
                              std::int64_t timeoutSeconds) {
  json::array filters;
  // With ids 3 and 17 the params become [[["id","in",[3,17]]],{}]; without ids the filter list
  // stays empty, [[],{}], which asks for every job.
  if (!ids.empty()) filters.push_back(json::array{"id", "in", json::array(ids.begin(), ids.end())});
  json::array params{std::move(filters), json::object{}};
  DebugJson(params);
  ApiReply reply = ApiCall(session, "core.get_jobs", timeoutSeconds, params);
  if (reply.error) return Fail(std::move(*reply.error));
  DebugRaw(reply.raw);
  auto answer = ParseJson(reply.raw);
  if (!answer) return Fail("response error: " + answer.error().message);
  const json::value* result = answer->is_object() ? answer->get_object().if_contains("result") : nullptr;
  // A reply that is not an object with an array "result" is refused as a whole.
  if (result == nullptr || !result->is_array()) return Fail("API response results: was not an array");
  FlatRows rows;
  for (const auto& record : result->get_array()) {
    // Array entries that are not objects are skipped silently rather than failing the list.
    if (record.is_object()) rows.push_back(jobRow(record.get_object(), parsable));
  }
  return rows;
}

cli::CommandSpec JobGroup() {
  return GroupRow({.use = "job",
                   .aliases = {"jobs"},
                   .shortHelp = "List, wait for or abort the server's jobs (replications, bulk changes)",
                   .pageExamples = "quarrix_ctl job list --sort-by=-id",
                   .body = cli::BodyKind::HelpIfBare},
                  jobRows);
}

}  // namespace qx::commands
