/*
 * Tests the list command, which merges datasets, snapshots and NFS shares into one table. A
 * FakeSession responder answers each query by its method name. The tests check which query methods
 * and params each argument set and --types choice sends, what merged table is printed, and that
 * refused input sends nothing. Queries are compared as exact text, so options() rebuilds the extra
 * options the command sends. RunCommand drives doList through the parser, and RunCommandCapturing
 * also returns what was printed.
 */
#include "commands/list.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "../support/run_command.h"

namespace qx::commands {
namespace {

using testing::Concat;
using testing::FakeSession;
using testing::RecordedCall;
using testing::RunCommand;
using testing::RunCommandCapturing;

// The query options a list sends to datasets and snapshots.
std::string options(bool children, const std::string& properties = "[]") {
  // Key order and spacing must match the sent text exactly; options(false) gives
  // {"extra":{"flat":false,"properties":[],"retrieve_children":false,"user_properties":false}}.
  return R"({"extra":{"flat":false,"properties":)" + properties + R"(,"retrieve_children":)" +
         (children ? "true" : "false") + R"(,"user_properties":false}})";
}

// Answers each query with its type's objects: two datasets (a file system
// and a volume), two snapshots out of name order, two shares.
FakeSession::Responder answeringByType() {
  return [](const RecordedCall& call) -> FakeSession::Reply {
    // Methods with no canned answer get an empty list.
    std::string result = "[]";
    if (call.method == "pool.dataset.query") {
      result = R"([{"id":"p/v","name":"p/v","type":"VOLUME","used":{"value":"1G","parsed":1073741824}},)"
               R"({"id":"p/a","name":"p/a","type":"FILESYSTEM","used":{"value":"2G","parsed":2147483648}}])";
    } else if (call.method == "zfs.snapshot.query") {
      // The snapshots are given newest first, yet the table must show p/a@old (createtxg 10)
      // before p/a@new (20).
      result = R"([{"id":"p/a@new","name":"p/a@new","type":"SNAPSHOT","createtxg":"20"},)"
               R"({"id":"p/a@old","name":"p/a@old","type":"SNAPSHOT","createtxg":"10"}])";
    } else if (call.method == "sharing.nfs.query") {
      // Id 12 comes before 3 here, so the table's 3-before-12 order shows that ids compare as
      // numbers, not text.
      result = R"([{"id":12,"path":"/mnt/p/a","security":"KRB5"},{"id":3,"path":"/mnt/p/b"}])";
    }
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  };
}

// Which queries each argument and --types choice makes.
TEST(List, QueriesPerTypeAndArgument) {
  // Without arguments everything is fetched with children. With arguments only the named objects
  // are fetched, and snapshot queries also ask for createtxg.
  const std::string all = options(true);
  const std::string one = options(false);
  const std::string snapAll = options(true, R"(["createtxg"])");
  const std::string snapOne = options(false, R"(["createtxg"])");
  // A name with a slash (p/a) selects a dataset and its snapshots, and a bare name (p) selects a
  // pool. a@b names a snapshot, @s a snapshot name, and /mnt paths and numbers name shares.
  // Different keys are OR-ed, and queries go out in dataset, share, snapshot order. -t drops
  // queries along with arguments only those queries could use (7 under volume). -r matches a
  // dataset and its children. -o asks for its columns plus type, and -o with -a asks with
  // properties null.
  struct Case {
    std::vector<std::string> words;
    std::vector<std::string> queries;  // method params
  } cases[] = {
      {{}, {"pool.dataset.query [[]," + all + "]"}},
      {{"p/a"},
       {R"(pool.dataset.query [[["name","in",["p/a"]]],)" + one + "]",
        R"(zfs.snapshot.query [[["dataset","in",["p/a"]]],)" + snapOne + "]"}},
      {{"p"},
       {R"(pool.dataset.query [[["pool","in",["p"]]],)" + one + "]",
        R"(zfs.snapshot.query [[["pool","in",["p"]]],)" + snapOne + "]"}},
      {{"p/a@s"}, {R"(zfs.snapshot.query [[["name","in",["p/a@s"]]],)" + snapOne + "]"}},
      {{"@s"}, {R"(zfs.snapshot.query [[["snapshot_name","in",["s"]]],)" + snapOne + "]"}},
      {{"/mnt/p/a", "7"}, {R"(sharing.nfs.query [[["OR",[["path","in",["/mnt/p/a"]],["id","in",[7]]]]]])"}},
      {{"7", "p/a", "p", "p/b@s"},
       {R"(pool.dataset.query [[["OR",[["name","in",["p/a"]],["pool","in",["p"]]]]],)" + one + "]",
        R"(sharing.nfs.query [[["id","in",[7]]]])",
        R"(zfs.snapshot.query [[["OR",[["OR",[["name","in",["p/b@s"]],["dataset","in",["p/a"]]]],)"
        R"(["pool","in",["p"]]]]],)" +
            snapOne + "]"}},
      {{"-t", "snap"}, {"zfs.snapshot.query [[]," + snapAll + "]"}},
      {{"-t", "nfs"}, {"sharing.nfs.query [[]]"}},
      {{"-t", "fs,nfs,snap"},
       {"pool.dataset.query [[]," + all + "]", "sharing.nfs.query [[]]", "zfs.snapshot.query [[]," + snapAll + "]"}},
      {{"-t", "snap", "p/a"}, {R"(zfs.snapshot.query [[["dataset","in",["p/a"]]],)" + snapOne + "]"}},
      {{"-t", "snap", "-r", "p/a"},
       {R"(zfs.snapshot.query [[["OR",[["dataset","=","p/a"],["dataset","^","p/a/"]]]],)" + snapAll + "]"}},
      {{"-t", "volume", "p/a", "7"}, {R"(pool.dataset.query [[["name","in",["p/a"]]],)" + one + "]"}},
      {{"-o", "used", "p/a"},
       {R"(pool.dataset.query [[["name","in",["p/a"]]],)" + options(false, R"(["used","type"])") + "]",
        R"(zfs.snapshot.query [[["dataset","in",["p/a"]]],)" + options(false, R"(["used","type","createtxg"])") + "]"}},
      {{"-o", "type,name", "-a"}, {R"(pool.dataset.query [[],)" + options(true, "null") + "]"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    FakeSession session;
    session.responder = answeringByType();
    auto result = RunCommand(session, Concat({"list"}, c.words), doList);
    // gtest evaluates the streamed message only when the expectation fails, so error() is read
    // only from a failed result.
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().message;
    std::vector<std::string> queries;
    // Each call becomes "method params", so both the order and the exact text of the calls are
    // compared.
    for (const auto& call : session.calls) queries.push_back(call.method + " " + call.params);
    EXPECT_EQ(queries, c.queries) << label;
  }
}

// The merged table: numeric ids first, then names, snapshots of one dataset
// in creation order; shares marked as such; datasets narrowed by -t.
TEST(List, MergedRows) {
  // Shares come first, sorted by numeric id (3 before 12). Datasets follow in name order, each
  // followed by its snapshots in createtxg order, and a missing value prints as "-". Types print
  // in lower case, -p prints used as parsed bytes, -t dataset,fs keeps only file systems, and JSON
  // output is keyed by id under "all".
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"-c"}, "p/a\np/v\n"},
      {{"-c", "-t", "fs"}, "p/a\n"},
      {{"-c", "-t", "vol", "-o", "id,type"}, "p/v\tvolume\n"},
      {{"-c", "-t", "fs,vol"}, "p/a\np/v\n"},
      {{"-c", "-t", "dataset,fs"}, "p/a\n"},
      {{"-c", "-t", "snap,nfs,vol"}, "3\t/mnt/p/b\n12\t/mnt/p/a\np/a@old\t-\np/a@new\t-\np/v\t-\n"},
      {{"-c", "-o", "id,type,security,used", "/mnt/p/a", "p/a"},
       "3\tnfs\t-\t-\n12\tnfs\tkrb5\t-\np/a\tfilesystem\t-\t2G\np/a@old\tsnapshot\t-\t-\n"
       "p/a@new\tsnapshot\t-\t-\np/v\tvolume\t-\t1G\n"},
      {{"-c", "-p", "-o", "id,used", "p/a"}, "p/a\t2147483648\np/a@old\t-\np/a@new\t-\np/v\t1073741824\n"},
      {{"-j", "-t", "nfs"},
       R"({"all":{"12":{"id":12,"path":"/mnt/p/a"},"3":{"id":3,"path":"/mnt/p/b"}}})"
       "\n"},
      {{"--format", "csv", "-a", "-t", "nfs"},
       "id\tpath\tsecurity\ttype\n3\t/mnt/p/b\t-\tnfs\n12\t/mnt/p/a\tkrb5\tnfs\n"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    FakeSession session;
    session.responder = answeringByType();
    auto run = RunCommandCapturing(session, Concat({"list"}, c.words), doList);
    EXPECT_TRUE(run.result.has_value()) << label << ": " << run.result.error().message;
    EXPECT_EQ(run.out, c.out) << label;
  }
}

// Refused types and arguments: nothing is asked.
TEST(List, Refusals) {
  // Type names are exact and case-sensitive, so a trailing comma gives an empty, unknown type and
  // FS is refused. A snapshot spec needs a name after '@'. An argument that no chosen type can
  // query, such as a dataset with -t nfs, refuses the run.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"-t", "foo"}, "Unrecognised object type \"foo\""},
      {{"-t", "fs,"}, "Unrecognised object type \"\""},
      {{"-t", "FS"}, "Unrecognised object type \"FS\""},
      {{"p/a@"}, "Unrecognised namespec \"p/a@\""},
      {{""}, "Unrecognised namespec \"\""},
      {{"-t", "nfs", "p/a"}, "No types could be queried. Try passing a different value to the --types option."},
      {{"-t", "fs", "7"}, "No types could be queried. Try passing a different value to the --types option."},
      {{"-j", "-c"}, "--json and --no_headers cannot be used together"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    FakeSession session;
    session.responder = answeringByType();
    auto result = RunCommand(session, Concat({"list"}, c.words), doList);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message, c.message) << label;
    EXPECT_TRUE(session.calls.empty()) << label;
  }
}

// A failed query ends the list at once: nothing is printed.
TEST(List, FailedQueryPrintsNothing) {
  FakeSession session;
  // The first reply answers the dataset query and the pushed failure answers the snapshot query.
  // Both calls are sent, and the empty output shows that printing waits for every query.
  session.QueueResult(R"([{"id":"p/a","name":"p/a"}])");
  session.replies.push_back(Fail("connection lost"));
  auto run = RunCommandCapturing(session, {"list", "p/a"}, doList);
  ASSERT_FALSE(run.result.has_value());
  EXPECT_EQ(run.result.error().message, "connection lost");
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(session.calls.size(), 2u);
}

}  // namespace
}  // namespace qx::commands
