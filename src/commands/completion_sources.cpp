/*
 * Builds shell-completion candidates from server queries. Each completer goes through fromQuestion
 * and asks through ask or askWith. askWith makes a session only when the command line's connection
 * resolves and a socket already exists at its path; it runs the call on a detached thread and
 * waits at most one second for it. Rows of the flattened answer become candidates, with one member
 * of each row as the value and another as the description. On any failure a completer returns no
 * candidates.
 */
#include "commands/completion_sources.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "api/query.h"
#include "cli/completion.h"
#include "cli/globals.h"
#include "cli/wrappers.h"
#include "client/client_session.h"
#include "commands/job.h"
#include "commands/kit.h"
#include "util/json.h"
#include "util/strings.h"

namespace qx::commands {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// How long completion waits for the server: a Tab must not hang.
constexpr auto kServerWait = 1s;
// Passed as the last argument of every server call made here.
constexpr std::int64_t kServerCallSeconds = 1;

// One query's question: object type, entries and their types.
struct Question {
  std::string objectType;
  std::vector<std::string> entries;
  std::vector<std::string> entryTypes;
  bool recurse = false;
  bool allProperties = false;
};

// The session completion may use: the connection the command line names
// resolved without prompting, and a daemon already listening.
std::shared_ptr<ClientSession> warmSession(cli::Command& cmd) {
  cli::GlobalOptions options = cli::GlobalOptionsOf(cmd);
  auto settings = cli::ResolveConnection(options);
  if (!settings) return nullptr;
  struct stat info {};
  // Only an existing socket counts; a failed stat, such as a missing file, means there is no warm
  // daemon.
  if (::stat(settings->socketPath.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return nullptr;
  auto session = std::make_shared<ClientSession>(settings->host, settings->apiKey, settings->socketPath, false,
                                                 settings->allowInsecure);
  // With StartDaemon off, a daemon that is gone makes the call fail instead of being launched.
  session->StartDaemon = false;
  return session;
}

// The flattened objects the question finds, or none when there is no warm
// daemon, the call fails or the time is up. A call still running then is
// left behind; the completing process ends without waiting for it.
std::optional<FlatRows> askWith(cli::Command& cmd, std::function<std::optional<FlatRows>(Session&)> call) {
  auto session = warmSession(cmd);
  if (!session) return std::nullopt;
  struct Answer {
    std::mutex mutex;
    std::condition_variable ready;
    bool done = false;
    std::optional<FlatRows> rows;
  };
  // The thread holds its own references to the session and the answer, so both stay alive after
  // this function has returned on a timeout.
  auto answer = std::make_shared<Answer>();
  try {
    std::thread([session, answer, call = std::move(call)] {
      std::optional<FlatRows> rows = call(*session);
      std::lock_guard lock(answer->mutex);
      answer->rows = std::move(rows);
      answer->done = true;
      answer->ready.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  std::unique_lock lock(answer->mutex);
  // The wait with a predicate returns false only when the second ran out before done was set; rows
  // the thread writes later are ignored.
  if (!answer->ready.wait_for(lock, kServerWait, [&] { return answer->done; })) return std::nullopt;
  return std::move(answer->rows);
}

std::optional<FlatRows> ask(cli::Command& cmd, Question question) {
  return askWith(cmd, [question = std::move(question)](Session& session) -> std::optional<FlatRows> {
    typeQueryParams params;
    params.shouldRecurse = question.recurse;
    params.shouldGetAllProps = question.allProperties;
    auto response =
        QueryApi(session, question.objectType, question.entries, question.entryTypes, {}, params, kServerCallSeconds);
    if (!response) return std::nullopt;
    return GetListFromQueryResponse(std::move(*response));
  });
}

// One candidate per object: the value of one member, described by another
// (in lower case when lower).
std::vector<cli::Candidate> candidates(const std::optional<FlatRows>& rows, std::string_view valueName,
                                       std::string_view descriptionName, bool lower = false) {
  std::vector<cli::Candidate> out;
  if (!rows) return out;
  for (const auto& row : *rows) {
    std::string value = MemberText(row, valueName);
    std::string description = MemberText(row, descriptionName);
    // Rows whose value text is empty give no candidate.
    if (!value.empty()) out.push_back({std::move(value), lower ? ToLower(description) : description});
  }
  return out;
}

std::vector<cli::Candidate> datasets(cli::Command& cmd) {
  // Datasets are asked for recursively, and each is described by its type in lower case.
  return candidates(ask(cmd, {.objectType = "pool.dataset", .recurse = true}), "name", "type", true);
}

ArgumentCompleter fromQuestion(std::function<std::vector<cli::Candidate>(cli::Command&, const std::string&)> find) {
  return [find = std::move(find)](cli::Command& cmd, const std::vector<std::string>&, const std::string& current) {
    return find(cmd, current);
  };
}

}  // namespace

ArgumentCompleter CompleteDatasets() {
  return fromQuestion([](cli::Command& cmd, const std::string&) { return datasets(cmd); });
}

ArgumentCompleter CompleteSnapshots() {
  return fromQuestion([](cli::Command& cmd, const std::string& current) {
    // For the word "tank/data@da", at is 9, so the snapshots of dataset "tank/data" are asked for.
    // A word without "@" completes to datasets.
    auto at = current.find('@');
    if (at == std::string::npos) return datasets(cmd);
    return candidates(
        ask(cmd, {.objectType = "zfs.snapshot", .entries = {current.substr(0, at)}, .entryTypes = {"dataset"}}), "name",
        "");
  });
}

ArgumentCompleter CompleteJobs() {
  return fromQuestion([](cli::Command& cmd, const std::string&) {
    auto rows = askWith(cmd, [](Session& session) -> std::optional<FlatRows> {
      auto jobs = QueryJobRows(session, {}, false, kServerCallSeconds);
      if (!jobs) return std::nullopt;
      return std::move(*jobs);
    });
    std::vector<cli::Candidate> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::string id = MemberText(row, "id");
      // The waits of other commands (each wait is a job of its own) are left out.
      const std::string method = MemberText(row, "method");
      if (id.empty() || method == "core.job_wait") continue;
      // The description is the method, then the state in lower case: method "pool.scrub" with
      // state "RUNNING" gives "pool.scrub running".
      out.push_back({std::move(id), method + " " + ToLower(MemberText(row, "state"))});
    }
    return out;
  });
}

ArgumentCompleter CompleteMembers(std::string objectType, std::vector<std::string> members,
                                  std::string descriptionMember) {
  return fromQuestion([=](cli::Command& cmd, const std::string&) {
    // One query serves every member. The candidates of each member follow those of the member
    // before, and duplicates are kept.
    auto rows = ask(cmd, {.objectType = objectType});
    std::vector<cli::Candidate> out;
    for (const auto& member : members) {
      auto more = candidates(rows, member, descriptionMember);
      out.insert(out.end(), more.begin(), more.end());
    }
    return out;
  });
}

ArgumentCompleter FirstArguments(std::size_t count, ArgumentCompleter completer) {
  return [count, completer = std::move(completer)](cli::Command& cmd, const std::vector<std::string>& args,
                                                   const std::string& current) {
    // With count 2, completion works only while fewer than two arguments have been given.
    return args.size() < count ? completer(cmd, args, current) : std::vector<cli::Candidate>{};
  };
}

cli::ValueCompleter CompleteCommaList(std::vector<std::string> values) {
  return [values = std::move(values)](cli::Command&, const std::string& current) {
    std::vector<cli::Candidate> items;
    for (const auto& value : values) items.push_back({value, {}});
    return cli::CommaListCandidates(current, items);
  };
}

cli::ValueCompleter CompleteColumns(std::string objectType, std::function<std::vector<std::string>()> names) {
  return [objectType = std::move(objectType), names = std::move(names)](cli::Command& cmd, const std::string& current) {
    std::vector<cli::Candidate> items;
    for (auto& name : names()) items.push_back({std::move(name), {}});
    // Every property is asked for, and the keys of the first object stand for the columns of all
    // objects; when there are no objects, only the given names remain.
    if (auto rows = ask(cmd, {.objectType = objectType, .allProperties = true}); rows && !rows->empty()) {
      for (const auto& [key, value] : rows->front()) items.push_back({std::string(key), {}});
    }
    return cli::CommaListCandidates(current, items);
  };
}

cli::ValueCompleter CompleteColumns(std::string objectType, std::vector<std::string> names) {
  // The fixed list is wrapped in a function that returns a copy of it on each call.
  return CompleteColumns(std::move(objectType), [names = std::move(names)] { return names; });
}

}  // namespace qx::commands
