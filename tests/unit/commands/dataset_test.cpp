/*
 * Runs the dataset create, update, delete and rename commands through RunCommand against a
 * FakeSession. The session records each call's kind, method, parameters and time-out, and answers
 * through a responder or queued replies. The table-driven tests check the exact JSON parameters
 * sent, which calls are made and in what order, and which errors stop a command before or after it
 * reaches the server. datasetsJson and answering build the query answers the commands see.
 */
#include "commands/dataset.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "../support/run_command.h"
#include "cli/command.h"

namespace qx::commands {
namespace {

using testing::Concat;
using testing::ExpectOutcome;
using testing::FakeSession;
using testing::RecordedCall;
using testing::RunCommand;

// A query answer holding datasets of these names (each with the given children).
std::string datasetsJson(const std::vector<std::string>& names) {
  // For {"p/a","p/x"} the result is [{"id":"p/a","name":"p/a"},{"id":"p/x","name":"p/x"}]. A comma
  // is added only once text holds more than the opening bracket, and an empty list gives [].
  std::string text = "[";
  for (const auto& name : names) {
    if (text.size() > 1) text += ",";
    text += R"({"id":")" + name + R"(","name":")" + name + R"("})";
  }
  return text + "]";
}

// Answers queries with the given result, bulk starts with job 7, other calls with true.
FakeSession::Responder answering(std::string queryResult) {
  return [queryResult](const RecordedCall& call) -> FakeSession::Reply {
    // The .query test comes first, so a query answers with queryResult even when made as an async
    // call. Other async calls, the bulk jobs, get 7, which the command takes as the job number;
    // all else gets true.
    std::string result = call.method.ends_with(".query") ? queryResult : call.kind == "async" ? "7" : "true";
    // Every answer is wrapped in a JSON-RPC envelope with id 1.
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  };
}

// What one created dataset's options become: the single create call's parameters.
TEST(DatasetCreate, PropertyObjectFromOptions) {
  // Sizes use binary units. 10G is 10 × 1024³ = 10737418240, 1.5G is 1610612736, 0.1K is 102.4 cut
  // to 102, and 2k is 2048. Volume block sizes come out as strings: 16384 becomes 16K, both 512B
  // and 512 become 512, and 1024 becomes 1K. -V, or a volsize given through -o, makes the type
  // VOLUME. A bare -o or -u key becomes true, and -u values 1 and false become a number and a
  // boolean.
  struct Case {
    std::vector<std::string> options;
    // Expected parameters list keys in alphabetical order with enum values in upper case;
    // --allow-shrinking adds nothing to a create.
    std::string params;
  } cases[] = {
      {{}, R"([{"name":"p/a","type":"FILESYSTEM"}])"},
      {{"--allow-shrinking"}, R"([{"name":"p/a","type":"FILESYSTEM"}])"},
      {{"--compression", "lz4", "--quota", "10G"},
       R"([{"compression":"LZ4","name":"p/a","quota":10737418240,"type":"FILESYSTEM"}])"},
      {{"--sync=Always", "--snapdir", "VISIBLE", "--share-type", "smb", "--aclmode", "passthrough", "--casesensitivity",
        "insensitive", "--checksum", "blake3", "--snapdev", "visible"},
       R"([{"aclmode":"PASSTHROUGH","casesensitivity":"INSENSITIVE","checksum":"BLAKE3","name":"p/a",)"
       R"("share_type":"SMB","snapdev":"VISIBLE","snapdir":"VISIBLE","sync":"ALWAYS","type":"FILESYSTEM"}])"},
      {{"--compression", "zstd-fast-1000", "--deduplication", "verify", "--atime", "off", "--exec", "on"},
       R"([{"atime":"OFF","compression":"ZSTD-FAST-1000","deduplication":"VERIFY","exec":"ON","name":"p/a",)"
       R"("type":"FILESYSTEM"}])"},
      {{"--refquota", "1.5G", "--reservation", "0.1K", "--refreservation", "2k", "--special-small-block-size", "1 KiB"},
       R"([{"name":"p/a","refquota":1610612736,"refreservation":2048,"reservation":102,)"
       R"("special_small_block_size":1024,"type":"FILESYSTEM"}])"},
      {{"--quota", "0"}, R"([{"name":"p/a","quota":0,"type":"FILESYSTEM"}])"},
      {{"--quota-warning", "80", "--refquota-critical", "95", "--copies", "2"},
       R"([{"copies":2,"name":"p/a","quota_warning":80,"refquota_critical":95,"type":"FILESYSTEM"}])"},
      {{"--comments", "first project", "--managedby", "ops", "--recordsize", "128K"},
       R"([{"comments":"first project","managedby":"ops","name":"p/a","recordsize":"128K","type":"FILESYSTEM"}])"},
      {{"-V", "1G", "-b", "16k"}, R"([{"name":"p/a","type":"VOLUME","volblocksize":"16K","volsize":1073741824}])"},
      {{"-V", "1G", "--volblocksize", "16384"},
       R"([{"name":"p/a","type":"VOLUME","volblocksize":"16K","volsize":1073741824}])"},
      {{"-V", "1M", "-b", "512B"}, R"([{"name":"p/a","type":"VOLUME","volblocksize":"512","volsize":1048576}])"},
      {{"-V", "1M", "-b", "512"}, R"([{"name":"p/a","type":"VOLUME","volblocksize":"512","volsize":1048576}])"},
      {{"-V", "1M", "-b", "1024"}, R"([{"name":"p/a","type":"VOLUME","volblocksize":"1K","volsize":1048576}])"},
      {{"-V", "1M", "-b", "128k"}, R"([{"name":"p/a","type":"VOLUME","volblocksize":"128K","volsize":1048576}])"},
      {{"-V", "1G", "-s", "--force-size"},
       R"([{"force_size":true,"name":"p/a","sparse":true,"type":"VOLUME","volsize":1073741824}])"},
      {{"-p"}, R"([{"create_ancestors":true,"name":"p/a","type":"FILESYSTEM"}])"},
      {{"--create-parents=false"}, R"([{"create_ancestors":false,"name":"p/a","type":"FILESYSTEM"}])"},
      {{"-o", "compression=gzip-9,readonly=on"},
       R"([{"compression":"GZIP-9","name":"p/a","readonly":"ON","type":"FILESYSTEM"}])"},
      {{"-o", "volsize=1073741824,org.x:y"}, R"([{"name":"p/a","org.x:y":true,"type":"VOLUME","volsize":1073741824}])"},
      {{"-u", "a:b=1,c:d"},
       R"([{"name":"p/a","type":"FILESYSTEM","user_properties":[{"key":"a:b","value":1},{"key":"c:d","value":true}]}])"},
      {{"-u", "org:note=hello,org:off=false"},
       R"([{"name":"p/a","type":"FILESYSTEM","user_properties":[{"key":"org:note","value":"hello"},)"
       R"({"key":"org:off","value":false}]}])"},
  };
  for (const auto& c : cases) {
    // The printed options name the failing case in every assertion below.
    const std::string label = ::testing::PrintToString(c.options);
    FakeSession session;
    // The query answer goes unused here, since creating a single dataset makes no query.
    session.responder = answering("[]");
    auto result = RunCommand(session, Concat({"dataset", "create", "p/a"}, c.options), createOrUpdateDataset);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    ASSERT_EQ(session.calls.size(), 1u) << label;
    EXPECT_EQ(session.calls[0].kind, "call") << label;
    EXPECT_EQ(session.calls[0].method, "pool.dataset.create") << label;
    // A single create is sent with a 120-second time-out.
    EXPECT_EQ(session.calls[0].timeout, 120) << label;
    EXPECT_EQ(session.calls[0].params, c.params) << label;
  }
}

// Refused arguments and option values: nothing reaches the server.
TEST(DatasetCreate, Errors) {
  // Target kinds are checked per argument, and the set alias reports itself as update. A negative
  // size is refused as not a number and 16385P as too large. Enum values given as flags fail with
  // an Error: line ending in a newline. The same values inside -o or -u fail with the Could not
  // find value form instead.
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  } cases[] = {
      {{"dataset", "create", "p"}, "dataset create only operates on datasets (p is a pool)"},
      {{"dataset", "create", "p/a", "p/b@s"}, "dataset create only operates on datasets (p/b@s is a snapshot)"},
      {{"dataset", "update", "/mnt/p/a"}, "dataset update only operates on datasets (/mnt/p/a is a share)"},
      {{"dataset", "set", "p"}, "dataset update only operates on datasets (p is a pool)"},
      {{"dataset", "create", "p/a", "--quota", "-1"}, "Failed to parse quota: size was not a number"},
      {{"dataset", "create", "p/a", "--quota", "1K2M"}, "Failed to parse quota: invalid size units in \"1K2M\""},
      {{"dataset", "create", "p/a", "--refquota", "10X"},
       "Failed to parse refquota: unrecognized character 'X' in \"10X\""},
      {{"dataset", "create", "p/a", "--volsize", "16385P"}, "Failed to parse volsize: size \"16385P\" is too large"},
      {{"dataset", "create", "p/a", "--special-small-block-size", ""},
       "Failed to parse special_small_block_size: size was not a number"},
      {{"dataset", "create", "p/a", "--sync", "sometimes"},
       "Error: flag \"sync\": value \"sometimes\" was not in the valid set (standard, always, disabled)\n"},
      {{"dataset", "create", "p/a", "-b", "3K"},
       "Error: flag \"volblocksize\": value \"3K\" was not in the valid set (512B, 512, 1K, 1024, 2K, 2048, 4K, "
       "4096, 8K, 8192, 16K, 16384, 32K, 32768, 64K, 65536, 128K, 131072)\n"},
      {{"dataset", "create", "p/a", "-o", "sync=sometimes"},
       "Could not find value sometimes in enum sync [standard always disabled]"},
      {{"dataset", "create", "p/a", "-u", "org:a=1,snapdev=shown"},
       "Could not find value shown in enum snapdev [hidden visible]"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answering("[]");
    auto result = RunCommand(session, c.argv, createOrUpdateDataset);
    ASSERT_FALSE(result.has_value()) << label;
    EXPECT_EQ(result.error().message, c.message) << label;
    // Every refused input leaves the session untouched.
    EXPECT_TRUE(session.calls.empty()) << label;
  }
}

// Which datasets are updated and which created, and what is asked first.
TEST(DatasetUpdate, UpdateCreateSplit) {
  // The query lists names in command-line order, p/x before p/a, with no properties and no
  // children.
  const std::string kQuery =
      R"([[["name","in",["p/x","p/a"]]],{"extra":{"flat":false,"properties":[],"retrieve_children":false,)"
      R"("user_properties":false}}])";
  // One dataset without -c is updated with no query, and a trailing slash is dropped. Several
  // datasets are queried first, then updated in one bulk job; if any is missing, none is updated.
  // With -c, existing datasets are updated one call each before the missing ones are created, and
  // -V adds volsize to the query. Creating several sends one bulk job and no query.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string found;               // the query's answer
    std::vector<std::string> calls;  // kind method params
    std::string error;
  } cases[] = {
      {"one dataset: no query",
       {"dataset", "update", "p/a", "--sync", "always"},
       "[]",
       {R"(call pool.dataset.update ["p/a",{"sync":"ALWAYS"}])"}},
      {"alias set",
       {"dataset", "set", "p/a/", "--comments", "x"},
       "[]",
       {R"(call pool.dataset.update ["p/a",{"comments":"x"}])"}},
      {"two datasets: query, then one bulk job",
       {"dataset", "update", "p/x", "p/a", "--sync", "always"},
       datasetsJson({"p/a", "p/x"}),
       {"call pool.dataset.query " + kQuery,
        R"(async core.bulk ["pool.dataset.update",[["p/x",{"sync":"ALWAYS"}],["p/a",{"sync":"ALWAYS"}]]])"}},
      {"a missing dataset stops everything",
       {"dataset", "update", "p/x", "p/a", "--sync", "always"},
       datasetsJson({"p/a"}),
       {"call pool.dataset.query " + kQuery},
       "Could not find dataset \"p/x\".\nTry passing -c or --create to create a dataset if it doesn't exist."},
      {"create switch: updates first, then creates",
       {"dataset", "update", "-c", "p/x", "p/a", "--sync", "always"},
       datasetsJson({"p/a"}),
       {"call pool.dataset.query " + kQuery, R"(call pool.dataset.update ["p/a",{"sync":"ALWAYS"}])",
        R"(call pool.dataset.create [{"name":"p/x","sync":"ALWAYS","type":"FILESYSTEM"}])"}},
      {"create switch with one dataset asks first, for the volume size too",
       {"dataset", "update", "--create", "p/x", "-V", "1G"},
       "[]",
       {R"(call pool.dataset.query [[["name","in",["p/x"]]],{"extra":{"flat":false,"properties":["volsize"],)"
        R"("retrieve_children":false,"user_properties":false}}])",
        R"(call pool.dataset.create [{"name":"p/x","type":"VOLUME","volsize":1073741824}])"}},
      {"create of several: one bulk job",
       {"dataset", "create", "p/a", "p/b", "--compression", "lz4"},
       "[]",
       {R"(async core.bulk ["pool.dataset.create",[[{"compression":"LZ4","name":"p/a","type":"FILESYSTEM"}],)"
        R"([{"compression":"LZ4","name":"p/b","type":"FILESYSTEM"}]]])"}},
  };
  for (const auto& c : cases) {
    FakeSession session;
    // c.found answers every query the command makes.
    session.responder = answering(c.found);
    auto result = RunCommand(session, c.argv, createOrUpdateDataset);
    ExpectOutcome(result, c.error, c.name);
    EXPECT_EQ(session.CallLines(), c.calls) << c.name;
  }
}

TEST(DatasetUpdate, QueryErrorIsReturned) {
  FakeSession session;
  // The queued failure answers the first call, the query of both datasets, so no update follows.
  session.replies.push_back(Fail("connection lost"));
  auto result = RunCommand(session, {"dataset", "update", "p/a", "p/b", "--sync", "always"}, createOrUpdateDataset);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "connection lost");
  EXPECT_EQ(session.calls.size(), 1u);
}

// The delete time-out: ten seconds per dataset the recursive query finds, plus ten.
TEST(DatasetDelete, TimeoutAndOptions) {
  // kTree nests three datasets: p/a, p/a/b and p/a/b/c. With -r they give 3 × 10 + 10 = 40.
  // Without -r no query is made and the one named dataset gives 20; a recursive query that finds
  // nothing gives 10. --no-smart-timeout skips the query and gives 20, while =false turns the
  // query back on.
  const std::string kTree = R"([{"id":"p/a","name":"p/a","children":[{"id":"p/a/b","name":"p/a/b","children":[)"
                            R"({"id":"p/a/b/c","name":"p/a/b/c","children":[]}]}]}])";
  struct Case {
    std::vector<std::string> options;
    std::string found;
    bool queried;
    std::int64_t timeout;
    std::string params;
  } cases[] = {
      {{}, kTree, false, 20, R"(["p/a",{}])"},
      {{"-f"}, kTree, false, 20, R"(["p/a",{"force":true}])"},
      {{"-r"}, kTree, true, 40, R"(["p/a",{"recursive":true}])"},
      {{"-r", "-f"}, datasetsJson({"p/a"}), true, 20, R"(["p/a",{"force":true,"recursive":true}])"},
      {{"-r"}, "[]", true, 10, R"(["p/a",{"recursive":true}])"},
      {{"-r", "--no-smart-timeout"}, kTree, false, 20, R"(["p/a",{"recursive":true}])"},
      {{"--no-smart-timeout=false", "-r"}, kTree, true, 40, R"(["p/a",{"recursive":true}])"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.options);
    FakeSession session;
    session.responder = answering(c.found);
    auto result = RunCommand(session, Concat({"dataset", "rm", "p/a"}, c.options), deleteDataset);
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error().message;
    // The query is made only for a recursive delete with the smart time-out on.
    ASSERT_EQ(session.calls.size(), c.queried ? 2u : 1u) << label;
    if (c.queried) {
      EXPECT_EQ(session.calls[0].method, "pool.dataset.query") << label;
      // Unlike the update query, the delete query asks for children so the whole tree can be
      // counted.
      EXPECT_EQ(session.calls[0].params,
                R"([[["name","in",["p/a"]]],{"extra":{"flat":false,"properties":[],"retrieve_children":true,)"
                R"("user_properties":false}}])")
          << label;
    }
    const auto& del = session.calls.back();
    EXPECT_EQ(del.kind + " " + del.method, "call pool.dataset.delete") << label;
    EXPECT_EQ(del.timeout, c.timeout) << label;
    EXPECT_EQ(del.params, c.params) << label;
  }
}

TEST(DatasetDelete, SeveralDatasetsGoInOneBulkJob) {
  FakeSession session;
  // The answer lists both datasets, so the query finds everything it asked for.
  session.responder = answering(datasetsJson({"p/a", "p/b"}));
  auto result = RunCommand(session, {"dataset", "delete", "-r", "p/a", "p/b"}, deleteDataset);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(session.calls[0].params,
            R"([[["name","in",["p/a","p/b"]]],{"extra":{"flat":false,"properties":[],"retrieve_children":true,)"
            R"("user_properties":false}}])");
  EXPECT_EQ(session.calls[1].kind + " " + session.calls[1].method, "async core.bulk");
  EXPECT_EQ(session.calls[1].params,
            R"(["pool.dataset.delete",[["p/a",{"recursive":true}],["p/b",{"recursive":true}]]])");
  // The 7 that answering returns for async calls is recorded as the one job started.
  EXPECT_EQ(session.jobs, std::vector<JobNumber>{7});
}

TEST(DatasetDelete, QueryErrorStopsTheDelete) {
  FakeSession session;
  session.replies.push_back(Fail("connection lost"));
  auto result = RunCommand(session, {"dataset", "delete", "-r", "p/a"}, deleteDataset);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "connection lost");
  EXPECT_EQ(session.calls.size(), 1u);
}

// A share id that is no integer stops the share update; the dataset keeps its new name.
TEST(DatasetRename, ShareIdThatIsNoIntegerIsReported) {
  FakeSession session;
  // The first queued reply answers the rename, and the second answers the NFS share query with a
  // non-integer id.
  session.QueueResult("null");
  session.QueueResult(R"([{"id":1.5,"path":"/mnt/p/a"}])");
  auto result = RunCommand(session, {"dataset", "rename", "-s", "p/a", "p/b"}, renameDataset);
  ASSERT_FALSE(result.has_value());
  // Only the start of the message is checked; the text after it is left open.
  EXPECT_TRUE(result.error().message.starts_with("Error updating share for dataset \"p/b\", nfs id \"1.5\": "))
      << result.error().message;
  // Only two calls are made: the rename stays done and no share update is sent.
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(session.calls[0].method + " " + session.calls[0].params,
            R"(zfs.dataset.rename ["p/a",{"new_name":"p/b"}])");
  EXPECT_EQ(session.calls[1].method, "sharing.nfs.query");
}

}  // namespace
}  // namespace qx::commands
