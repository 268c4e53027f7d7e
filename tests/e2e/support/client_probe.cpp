// A test-only front end for end-to-end tests of the client transport: the
// real command tree and global options, plus a "probe" group whose bodies
// make raw API calls through the command wrappers and the client session.

#include <cstdio>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "cli/command.h"
#include "cli/wrappers.h"
#include "commands/root.h"
#include "util/json.h"

namespace {

namespace json = boost::json;
using qx::Result;
using qx::cli::ArgRule;
using qx::cli::Command;

// The parameters given as JSON text ([] when none).
Result<json::value> paramsFrom(const std::vector<std::string>& args, std::size_t index) {
  if (args.size() <= index) return json::value(json::array{});
  return qx::ParseJson(args[index]);
}

// probe call <method> [params]: one ApiCall; prints the raw response.
Result<void> call(Command& cmd, qx::Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto params = paramsFrom(args, 1);
  if (!params) return qx::Fail(params.error());
  auto reply = qx::ApiCall(session, args[0], cmd.GetInt("timeout"), *params);
  std::printf("%s\n", reply.raw.c_str());
  if (reply.error) return qx::Fail(*reply.error);
  return {};
}

// probe start <method> [params]: one ApiCallAsync; prints the job number.
Result<void> start(Command& cmd, qx::Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto params = paramsFrom(args, 1);
  if (!params) return qx::Fail(params.error());
  auto job = qx::ApiCallAsync(session, args[0], *params);
  if (!job) return qx::Fail(job.error());
  std::printf("job %lld\n", static_cast<long long>(*job));
  return {};
}

// probe bulk <method> <list of parameter lists>: MaybeBulkApiCallArray.
Result<void> bulk(Command& cmd, qx::Session& session, const std::vector<std::string>& args) {
  cmd.SilenceUsage();
  auto lists = qx::ParseJson(args[1]);
  if (!lists) return qx::Fail(lists.error());
  if (!lists->is_array()) return qx::Fail("the parameter lists must be an array");
  auto reply = qx::MaybeBulkApiCallArray(session, args[0], 0, lists->get_array(), cmd.GetBool("wait"));
  std::printf("job %lld\n%s\n", static_cast<long long>(reply.job), reply.raw.value_or("").c_str());
  if (reply.error) return qx::Fail(*reply.error);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto root = qx::commands::BuildRootCommand();
  auto& probe =
      root->Add({.use = "probe", .shortHelp = "Raw API calls for tests", .body = qx::cli::BodyKind::HelpIfBare});
  auto& callCommand =
      probe.Add({.use = "call <method> [params]", .args = ArgRule::AtLeast(1), .run = qx::cli::WrapCommandFunc(call)});
  callCommand.AddInt64("timeout", 0, 0, "Seconds to wait for the answer (0: the daemon's default)");
  probe.Add({.use = "start <method> [params]", .args = ArgRule::AtLeast(1), .run = qx::cli::WrapCommandFunc(start)});
  auto& bulkCommand =
      probe.Add({.use = "bulk <method> <lists>", .args = ArgRule::Exactly(2), .run = qx::cli::WrapCommandFunc(bulk)});
  bulkCommand.AddBool("wait", 0, false, "Wait for the bulk job");
  std::vector<std::string> args(argv + 1, argv + argc);
  return qx::cli::Execute(*root, args);
}
