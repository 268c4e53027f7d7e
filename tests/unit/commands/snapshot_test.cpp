/*
 * Tests the snapshot commands: create, delete and rollback, hold and release, clone, rename, and
 * the classing of list arguments. Most runs answer through answerAll and compare
 * session.CallLines(), which render each call as kind, method and params without the timeout, so
 * timeouts are checked from the calls directly. Across the cases one specifier goes as a single
 * call with timeout 120, several as one core.bulk async job with timeout 0, and a refused
 * specifier stops the command before anything is sent.
 */
#include "commands/snapshot.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "../support/run_command.h"
#include "cli/command.h"

namespace qx::commands {
namespace {

using testing::Concat;
using testing::FakeSession;
using testing::RecordedCall;
using testing::RunCommand;

// One message for a specifier lacking its dataset half, its snapshot half or the "@", shared by
// create, delete, rollback, hold and release.
constexpr const char* kNoDataset =
    "No dataset name was found in snapshot specifier.\nExpected <datasetname>@<snapshotname>.";

// Bulk starts get job 7, waits a finished record, other calls true.
FakeSession::Reply answerAll(const RecordedCall& call) {
  // Here the wait reply is wrapped in a JSON-RPC envelope, unlike the bare record in the service
  // tests.
  if (call.kind == "wait") return std::string(R"({"jsonrpc":"2.0","id":1,"result":{"id":7,"state":"SUCCESS"}})");
  // Async starts get 7, the job number that waits and skipped entries name.
  return std::string(R"({"jsonrpc":"2.0","id":1,"result":)") + (call.kind == "async" ? "7" : "true") + "}";
}

// What one snapshot's options become: the single create call's parameters.
TEST(SnapshotCreate, ParametersFromOptions) {
  // The expected params show: the specifier splits at the first "@", so "p/a@b@c" names "b@c"; in
  // -o a bare key is true, numbers and null are parsed, "=x" is dropped, "a=" becomes true and
  // "b=1=2" gives 1; --exclude items travel as typed, spaces and the empty item included;
  // --vmware-sync=false is sent as false.
  struct Case {
    std::vector<std::string> argv;
    std::string params;
  } cases[] = {
      {{"p/a@s1"}, R"([{"dataset":"p/a","name":"s1","properties":{},"recursive":false}])"},
      {{"-r", "p/a@s1"}, R"([{"dataset":"p/a","name":"s1","properties":{},"recursive":true}])"},
      {{"p/a@b@c"}, R"([{"dataset":"p/a","name":"b@c","properties":{},"recursive":false}])"},
      {{"-o", "compression=lz4,copies=2,atime", "p/a@s"},
       R"([{"dataset":"p/a","name":"s","properties":{"atime":true,"compression":"lz4","copies":2},"recursive":false}])"},
      {{"-o", "=x,a=,b=1=2,c=null,d=1.5", "p/a@s"},
       R"([{"dataset":"p/a","name":"s","properties":{"a":true,"b":1,"c":null,"d":1.5},"recursive":false}])"},
      {{"--exclude", "p/a/x,, p/a/y ", "p/a@s"},
       R"([{"dataset":"p/a","exclude":["p/a/x",""," p/a/y "],"name":"s","properties":{},"recursive":false}])"},
      {{"--suspend-vms", "--vmware-sync=false", "p/a@s"},
       R"([{"dataset":"p/a","name":"s","properties":{},"recursive":false,"suspend_vms":true,"vmware_sync":false}])"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answerAll;
    auto result = RunCommand(session, Concat({"snapshot", "create"}, c.argv), createSnapshot);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    ASSERT_EQ(session.calls.size(), 1u) << label;
    EXPECT_EQ(session.calls[0].kind + " " + session.calls[0].method, "call zfs.snapshot.create") << label;
    // A single create is given 120, the timeout every plain snapshot call uses in these tests.
    EXPECT_EQ(session.calls[0].timeout, 120) << label;
    EXPECT_EQ(session.calls[0].params, c.params) << label;
  }
}

TEST(SnapshotCreate, SeveralSpecifiersGoInOneBulkJobNotAwaitedByTheBody) {
  FakeSession session;
  session.responder = answerAll;
  auto result = RunCommand(session, {"snapshot", "create", "-r", "p/a@s1", "q/b@s2"}, createSnapshot);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // One async bulk line and no wait: the job is started and left unawaited by the command.
  EXPECT_EQ(session.CallLines(),
            std::vector<std::string>{
                R"(async core.bulk ["zfs.snapshot.create",[[{"dataset":"p/a","name":"s1","properties":{},)"
                R"("recursive":true}],[{"dataset":"q/b","name":"s2","properties":{},"recursive":true}]]])"});
  // skipped stays empty because the body awaited no job.
  EXPECT_TRUE(session.skipped.empty());
}

// A specifier without both halves, or with a leading "/", sends nothing.
TEST(SnapshotCreate, RefusedSpecifiers) {
  // A bad specifier refuses the whole command even after a good one, and with -d the "/" check
  // comes before the delete is sent.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"p/a@"}, kNoDataset},
      {{"@s"}, kNoDataset},
      {{"p/a"}, kNoDataset},
      {{"p/a@s", "p/b"}, kNoDataset},
      {{"/p/a@s"}, "Dataset names must not start with '/'."},
      {{"-d", "p/a@s", "/p/b@s"}, "Dataset names must not start with '/'."},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    FakeSession session;
    session.responder = answerAll;
    auto result = RunCommand(session, Concat({"snapshot", "create"}, c.args), createSnapshot);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message, c.message) << label;
    // Nothing recorded means validation runs before any call, the delete included.
    EXPECT_TRUE(session.calls.empty()) << label;
  }
}

// The delete before the creation reaches as deep as the creation does; its
// failure is ignored, and its bulk job, awaited by the body, is not awaited
// again when the session closes.
TEST(SnapshotCreate, DeleteFirstIgnoresItsOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool deleteFails;
    std::vector<std::string> calls;
    // The jobs the body already awaited, which the session must not await again on close.
    std::vector<JobNumber> skipped;
  } cases[] = {
      {"one, delete refused",
       {"p/a@s"},
       true,
       {R"(call zfs.snapshot.delete ["p/a@s",{"recursive":false}])",
        R"(call zfs.snapshot.create [{"dataset":"p/a","name":"s","properties":{},"recursive":false}])"},
       {}},
      {"one, delete done",
       {"p/a@s"},
       false,
       {R"(call zfs.snapshot.delete ["p/a@s",{"recursive":false}])",
        R"(call zfs.snapshot.create [{"dataset":"p/a","name":"s","properties":{},"recursive":false}])"},
       {}},
      {"several, recursive",
       {"-r", "p/a@s", "p/b@t"},
       true,
       {R"(async core.bulk ["zfs.snapshot.delete",[["p/a@s",{"recursive":true}],["p/b@t",{"recursive":true}]]])",
        "wait  7",
        R"(async core.bulk ["zfs.snapshot.create",[[{"dataset":"p/a","name":"s","properties":{},)"
        R"("recursive":true}],[{"dataset":"p/b","name":"t","properties":{},"recursive":true}]]])"},
       {7}},
  };
  for (const auto& c : cases) {
    FakeSession session;
    // Captures c by reference, valid because the session and its responder live only within this
    // iteration.
    session.responder = [&c](const RecordedCall& call) -> FakeSession::Reply {
      if (c.deleteFails && call.method == "zfs.snapshot.delete") {
        // A refusal with code 22 and an ENOENT message, as a missing snapshot would give.
        return std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"[ENOENT] no such snapshot"}})");
      }
      return answerAll(call);
    };
    // One specifier deletes with "recursive" spelled out, then creates; several send a bulk
    // delete, a wait on job 7, then a bulk create, and job 7 lands in skipped.
    auto result = RunCommand(session, Concat({"snapshot", "create", "--delete"}, c.args), createSnapshot);
    // A refused delete still leaves the command successful.
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
    EXPECT_EQ(session.CallLines(), c.calls) << c.name;
    EXPECT_EQ(session.skipped, c.skipped) << c.name;
  }
}

TEST(SnapshotCreate, ServerErrorOfTheCreationIsReturned) {
  FakeSession session;
  // Replies are used in order: "true" answers the delete, the error answers the create.
  session.QueueResult("true");
  session.replies.push_back(std::string(R"({"jsonrpc":"2.0","id":1,"error":{"code":17,"message":"[EEXIST] exists"}})"));
  auto result = RunCommand(session, {"snapshot", "create", "-d", "p/a@s"}, createSnapshot);
  ASSERT_FALSE(result.has_value());
  // Only containment is checked, so any framing around the server text is allowed.
  EXPECT_NE(result.error().message.find("[EEXIST] exists"), std::string::npos) << result.error().message;
}

// delete and rollback send the specifier and only the options given.
TEST(SnapshotDeleteOrRollback, Parameters) {
  // Delete without options sends {}, while create's delete-first always sends recursive; "p/a@"
  // passes here though create refuses it; rollback -R maps to recursive_clones and -r to
  // recursive.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> calls;
  } cases[] = {
      {{"delete", "p/a@s"}, {R"(call zfs.snapshot.delete ["p/a@s",{}])"}},
      {{"rm", "-r", "--defer", "p/a@s"}, {R"(call zfs.snapshot.delete ["p/a@s",{"defer":true,"recursive":true}])"}},
      {{"delete", "--recursive=false", "p/a@"}, {R"(call zfs.snapshot.delete ["p/a@",{"recursive":false}])"}},
      {{"rollback", "-R", "p/a@s"}, {R"(call zfs.snapshot.rollback ["p/a@s",{"recursive_clones":true}])"}},
      {{"rollback", "-f", "-r", "--recursive-rollback", "p/a@s"},
       {R"(call zfs.snapshot.rollback ["p/a@s",{"force":true,"recursive":true,"recursive_rollback":true}])"}},
      {{"rm", "-r", "p/a@s", "p/b@t"},
       {R"(async core.bulk ["zfs.snapshot.delete",[["p/a@s",{"recursive":true}],["p/b@t",{"recursive":true}]]])"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answerAll;
    auto result = RunCommand(session, Concat({"snapshot"}, c.argv), deleteOrRollbackSnapshot);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    EXPECT_EQ(session.CallLines(), c.calls) << label;
    // Plain calls carry 120, bulk async starts 0.
    for (const auto& call : session.calls) EXPECT_EQ(call.timeout, call.kind == "call" ? 120 : 0) << label;
  }
}

TEST(SnapshotDeleteOrRollback, SpecifierWithoutDatasetIsRefused) {
  // Each list lacks a dataset half somewhere; "p/a@s" followed by "p/b" shows one bad specifier
  // refuses all.
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"snapshot", "delete", "p/a"}, {"snapshot", "rollback", "@s"}, {"snapshot", "rm", "p/a@s", "p/b"}}) {
    FakeSession session;
    auto result = RunCommand(session, argv, deleteOrRollbackSnapshot);
    ASSERT_FALSE(result.has_value()) << ::testing::PrintToString(argv);
    EXPECT_EQ(result.error().message, kNoDataset);
    EXPECT_TRUE(session.calls.empty());
  }
}

// Hold and release always send recursive, false when -r is absent, and several specifiers go as
// one bulk job.
TEST(SnapshotHoldOrRelease, OneCallOrOneBulkJob) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> calls;
  } cases[] = {
      {{"hold", "p/a@s"}, {R"(call pool.snapshot.hold ["p/a@s",{"recursive":false}])"}},
      {{"release", "-r", "p/a@s"}, {R"(call pool.snapshot.release ["p/a@s",{"recursive":true}])"}},
      {{"hold", "-r", "p/a@s", "p/b@t"},
       {R"(async core.bulk ["pool.snapshot.hold",[["p/a@s",{"recursive":true}],["p/b@t",{"recursive":true}]]])"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answerAll;
    auto result = RunCommand(session, Concat({"snapshot"}, c.argv), holdOrReleaseSnapshot);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    EXPECT_EQ(session.CallLines(), c.calls) << label;
  }
  FakeSession session;
  // The mixed list is refused before any call, as for create and delete.
  auto refused = RunCommand(session, {"snapshot", "hold", "p/a@s", "p/b"}, holdOrReleaseSnapshot);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, kNoDataset);
  EXPECT_TRUE(session.calls.empty());
}

TEST(SnapshotClone, SendsBothArgumentsAsTyped) {
  FakeSession session;
  session.responder = answerAll;
  auto result = RunCommand(session, {"snapshot", "clone", "p/a@s", "p/b/"}, cloneSnapshot);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Both arguments are sent untouched, the trailing "/" of the destination kept, in one object
  // with sorted keys.
  EXPECT_EQ(session.CallLines(),
            std::vector<std::string>{R"(call zfs.snapshot.clone [{"dataset_dst":"p/b/","snapshot":"p/a@s"}])"});
}

// The destination is completed from the source's dataset; another dataset is refused.
TEST(SnapshotRename, Destinations) {
  constexpr const char* kOtherDataset =
      "The destination snapshot does not share the same dataset as the source.\n"
      "Try leaving out the dataset name in the destination.";
  struct Case {
    std::string source;
    std::string target;
    std::string params;  // empty when refused
    std::string error;
  } cases[] = {
      {"p/a@old", "p/a@new", R"(["p/a@old","p/a@new"])"}, {"p/a@old", "@new", R"(["p/a@old","p/a@new"])"},
      {"p/a@old", "new", R"(["p/a@old","p/a@new"])"},     {"p/a@old", "12", R"(["p/a@old","p/a@12"])"},
      {"p/a@old", "q/b@new", "", kOtherDataset},          {"p/a@old", "p/ab@new", "", kOtherDataset},
      {"p/a", "new", "", "\"p/a\" is not a snapshot"},    {"@old", "new", "", "\"old\" is not a snapshot"},
      {"p/a@", "new", "", "\"p/a@\" is not a snapshot"},
  };
  // A destination of "@new", "new" or "12" is completed with the source's dataset; "p/ab@new" is
  // refused though it starts with "p/a", so datasets are compared whole; a source without both
  // halves is refused, "@old" naming only "old" in the message.
  for (const auto& c : cases) {
    const std::string label = c.source + " " + c.target;
    FakeSession session;
    session.responder = answerAll;
    auto result = RunCommand(session, {"snapshot", "mv", c.source, c.target}, renameSnapshot);
    if (c.error.empty()) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
      EXPECT_EQ(session.CallLines(), std::vector<std::string>{"call zfs.snapshot.rename " + c.params}) << label;
    } else {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_EQ(result.error().message, c.error) << label;
      EXPECT_TRUE(session.calls.empty()) << label;
    }
  }
}

// "p/a@s" is a name, "@daily" a snapshot_name, "p/a/" a dataset and "p" a pool, with the "@" and
// trailing "/" stripped from the values; "12" and "/mnt/p/a" are taken as mount points and
// refused; "p/a@" and "" are unrecognised.
TEST(SnapshotList, ArgumentKinds) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> types;
    std::vector<std::string> values;
    std::string error;
  } cases[] = {
      {{"p/a@s", "@daily", "p/a/", "p"}, {"name", "snapshot_name", "dataset", "pool"}, {"p/a@s", "daily", "p/a", "p"}},
      {{"12"}, {}, {}, "querying snapshots based on mount point is not yet supported"},
      {{"p", "/mnt/p/a"}, {}, {}, "querying snapshots based on mount point is not yet supported"},
      {{"p/a@"}, {}, {}, "Unrecognised namespec \"p/a@\""},
      {{""}, {}, {}, "Unrecognised namespec \"\""},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    std::vector<std::string> args = c.args;
    // args is passed as an lvalue and compared afterwards because getSnapshotListTypes rewrites it
    // in place with the stripped values.
    auto types = getSnapshotListTypes(args);
    if (c.error.empty()) {
      ASSERT_TRUE(types.has_value()) << label;
      EXPECT_EQ(*types, c.types) << label;
      EXPECT_EQ(args, c.values) << label;
    } else {
      ASSERT_FALSE(types.has_value()) << label;
      EXPECT_EQ(types.error().message, c.error) << label;
    }
  }
}

}  // namespace
}  // namespace qx::commands
