/*
 * Tests the service commands: state changes, boot enable and disable, the directly called
 * changeServiceStateImpl, and the list. answering builds a Responder that replies to each recorded
 * call by its kind and can refuse one method, and describe flattens the calls into "kind method
 * timeout params" lines so whole sequences compare at once. The cases show one service goes as a
 * plain call with timeout 20, several as one core.bulk async job with timeout 0, and an enable or
 * disable switch sends service.update before the state change.
 */
#include "commands/service.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "../support/run_command.h"

namespace qx::commands {
namespace {

using testing::FakeSession;
using testing::RecordedCall;
using testing::RunCommand;
using testing::RunCommandCapturing;

// Job-starting calls get job 7, the job's wait its record, other calls true;
// a call of failMethod is refused by the server.
FakeSession::Responder answering(std::string failMethod = "") {
  // failMethod is captured by value because the responder is used after answering returns; with
  // the default empty name the cases expect every call to succeed.
  return [failMethod](const RecordedCall& call) -> FakeSession::Reply {
    if (call.method == failMethod) {
      return R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"boom","data":{"reason":"[EINVAL] boom"}}})";
    }
    // A wait gets the bare job record, not a JSON-RPC envelope like every other reply here.
    if (call.kind == "wait") return std::string(R"({"id":7,"state":"SUCCESS","result":[]})");
    // Async calls get 7, so each wait is on job 7; plain calls get true.
    return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + (call.kind == "async" ? "7" : "true") + "}";
  };
}

// The error text a command must return for the refusal built by answering: code, message and
// reason each on its own line after a newline.
const std::string kRefusal = "\nError 22\nboom\n[EINVAL] boom";

std::vector<std::string> describe(const FakeSession& session) {
  std::vector<std::string> calls;
  for (const auto& call : session.calls) {
    // A wait has no method and its params hold the job number, giving "wait  0 7" with two spaces.
    calls.push_back(call.kind + " " + call.method + " " + std::to_string(call.timeout) + " " + call.params);
  }
  return calls;
}

// What each state change and boot switch sends, in order, and what it waits for.
TEST(ServiceCommands, CallsInOrder) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> calls;
    // An empty error means the run must succeed.
    std::string error;
  } cases[] = {
      {{"service", "start", "iscsitarget"}, {R"(call service.start 20 ["iscsitarget",{}])"}},
      {{"service", "reload", "nfs", "--silent=false"}, {R"(call service.reload 20 ["nfs",{"silent":false}])"}},
      {{"service", "restart", "--silent", "--ha-propagate", "a", "b"},
       {R"(async core.bulk 0 ["service.restart",[["a",{"ha_propagate":true,"silent":true}],)"
        R"(["b",{"ha_propagate":true,"silent":true}]]])",
        "wait  0 7"}},
      {{"service", "start", "--enable", "a"},
       {R"(call service.update 20 ["a",{"enable":true}])", R"(call service.start 20 ["a",{}])"}},
      {{"service", "stop", "-d", "a", "b"},
       {R"(async core.bulk 0 ["service.update",[["a",{"enable":false}],["b",{"enable":false}]]])",
        R"(async core.bulk 0 ["service.stop",[["a",{}],["b",{}]]])", "wait  0 7"}},
      {{"service", "stop", "--enable", "--disable", "x"}, {}, "--enable and --disable are incompatible"},
      {{"service", "enable", "a", "b", "c"},
       {R"(async core.bulk 0 ["service.update",[["a",{"enable":true}],["b",{"enable":true}],["c",{"enable":true}]]])"}},
      {{"service", "disable", "ssh"}, {R"(call service.update 20 ["ssh",{"enable":false}])"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answering();
    // argv[1] picks the entry point: enable and disable go to enableOrDisableService, every other
    // verb to changeServiceState.
    const bool boot = c.argv[1] == "enable" || c.argv[1] == "disable";
    auto result = RunCommand(session, c.argv, boot ? enableOrDisableService : changeServiceState);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << label << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().message, c.error) << label;
    }
    // The expected calls show: no options sends {}, --silent=false sends false, a boot switch with
    // several services sends a bulk update and a bulk state change followed by one wait, bare
    // enable with several sends one bulk update and no wait, and the incompatible pair sends
    // nothing.
    EXPECT_EQ(describe(session), c.calls) << label;
  }
}

// A refused update stops the state change; a refused state change is the
// command's error.
TEST(ServiceCommands, ServerRefusals) {
  FakeSession session;
  session.responder = answering("service.update");
  auto result = RunCommand(session, {"service", "start", "-e", "a"}, changeServiceState);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kRefusal);
  // Only the update is recorded: its refusal keeps the start from being sent.
  EXPECT_EQ(describe(session), std::vector<std::string>{R"(call service.update 20 ["a",{"enable":true}])"});

  FakeSession refused;
  refused.responder = answering("service.stop");
  result = RunCommand(refused, {"service", "stop", "a"}, changeServiceState);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, kRefusal);
}

// Other groups call the state change directly, with or without options.
TEST(ServiceCommands, StateChangeFromOtherCommands) {
  FakeSession session;
  session.responder = answering();
  // A null options pointer sends {}; the calls below show this run, passing true then false,
  // updates enable before starting, while the next, passing false and false, sends no update.
  ASSERT_TRUE(changeServiceStateImpl(session, "start", nullptr, true, false, {"iscsitarget"}));
  // FlagMap holds option text; "true" arrives in the params as JSON true.
  cli::FlagMap options{{"silent", "true"}};
  ASSERT_TRUE(changeServiceStateImpl(session, "restart", &options, false, false, {"a", "b", "c", "d"}));
  EXPECT_EQ(
      describe(session),
      (std::vector<std::string>{R"(call service.update 20 ["iscsitarget",{"enable":true}])",
                                R"(call service.start 20 ["iscsitarget",{}])",
                                R"(async core.bulk 0 ["service.restart",[["a",{"silent":true}],["b",{"silent":true}],)"
                                R"(["c",{"silent":true}],["d",{"silent":true}]]])",
                                "wait  0 7"}));
}

// The list asks for services by name, without children, and prints the
// default columns or the chosen ones.
TEST(ServiceList, QueryAndTable) {
  // The reply lists id 4 before id 3 while every expected table puts 3 first, so rows are not
  // printed in reply order.
  const std::string kServices = R"([{"id":4,"service":"nfs","enable":true,"state":"RUNNING","pids":[1004]},)"
                                R"({"id":3,"service":"iscsitarget","enable":false,"state":"STOPPED","pids":[]}])";
  struct Case {
    std::vector<std::string> argv;
    std::string params;
    std::string out;
  } cases[] = {
      {{"service", "list", "-c"},
       R"([[],{"extra":{"flat":false,"properties":[],"retrieve_children":false,"user_properties":false}}])",
       "3\tiscsitarget\tfalse\tSTOPPED\n4\tnfs\ttrue\tRUNNING\n"},
      {{"service", "ls", "nfs", "iscsitarget", "-c", "-o", "service,state"},
       R"([[["service","in",["nfs","iscsitarget"]]],{"extra":{"flat":false,"properties":["service","state"],)"
       R"("retrieve_children":false,"user_properties":false}}])",
       "iscsitarget\tSTOPPED\nnfs\tRUNNING\n"},
      {{"service", "list", "-a", "--format", "csv"},
       R"([[],{"extra":{"flat":false,"properties":null,"retrieve_children":false,"user_properties":false}}])",
       "id\tservice\tenable\tstate\tpids\n3\tiscsitarget\tfalse\tSTOPPED\t[]\n4\tnfs\ttrue\tRUNNING\t[1004]\n"},
  };
  // Across the cases, -c prints no header row; -o sends its columns as properties and prints only
  // them; -a sends properties null and prints every field, pids included, under a header; naming
  // services adds a "service in" filter; "ls" works like "list".
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.QueueResult(kServices);
    auto run = RunCommandCapturing(session, c.argv, listService);
    EXPECT_TRUE(run.result.has_value()) << label << ": " << run.result.error().message;
    ASSERT_EQ(session.calls.size(), 1u) << label;
    EXPECT_EQ(session.calls[0].method, "service.query") << label;
    EXPECT_EQ(session.calls[0].params, c.params) << label;
    EXPECT_EQ(run.out, c.out) << label;
  }
}

}  // namespace
}  // namespace qx::commands
