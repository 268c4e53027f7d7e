/*
 * Tests the replication start command and the host-and-dataset spec parser with a FakeSession that
 * records each call and answers from queued replies. Each case builds argv through startWith, runs
 * startReplication via RunCommandCapturing, then checks the printed output, the one recorded
 * call's kind, method and JSON params, and the job numbers the session kept. Refusal cases demand
 * an exact message, no recorded call and no output. The debug case checks that masking touches
 * only what is printed, never what is sent.
 */
#include "commands/replication.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "../support/run_command.h"

namespace qx::commands {
namespace {

using testing::FakeSession;
using testing::RunCommandCapturing;

// Takes words by value so the insert works on a copy: {"tank/a","tank/b"} becomes
// {"replication","start","tank/a","tank/b"}, so each case lists only its arguments and options.
std::vector<std::string> startWith(std::vector<std::string> words) {
  words.insert(words.begin(), {"replication", "start"});
  return words;
}

// The job's one parameter object, member by member, from the arguments and options.
TEST(ReplicationStart, ParameterObject) {
  // The expected objects show the rules: the last non-blank word is the target and earlier ones
  // are sources, with " " and "" skipped; a "remote:" host and a trailing "/" are dropped from
  // dataset names while transport stays LOCAL; "-d Pull" becomes "PULL"; "1, 2\t" becomes [1,2];
  // and --aux-properties=false wins over properties=true given through -o. Comparison is on exact
  // text, so keys are written in sorted order.
  struct Case {
    std::vector<std::string> words;
    // The lone element expected inside the params array, which the loop wraps in brackets before
    // comparing.
    std::string object;
  } cases[] = {
      {{"tank/a", "tank/b", "-R", ".*"},
       R"({"direction":"PUSH","name_regex":".*","recursive":false,"retention_policy":"NONE",)"
       R"("source_datasets":["tank/a"],"target_dataset":"tank/b","transport":"LOCAL"})"},
      {{"remote:tank/a", "tank/b/", "-n", "auto-%Y,daily-%d", "-N", "x"},
       R"({"also_include_naming_schema":["x"],"direction":"PUSH","naming_schema":["auto-%Y","daily-%d"],)"
       R"("recursive":false,"retention_policy":"NONE","source_datasets":["tank/a"],"target_dataset":"tank/b",)"
       R"("transport":"LOCAL"})"},
      {{"tank/a", "tank/x", " ", "", "tank/b", "-R", "x", "-r", "-d", "Pull", "-p", "source"},
       R"({"direction":"PULL","name_regex":"x","recursive":true,"retention_policy":"SOURCE",)"
       R"("source_datasets":["tank/a","tank/x"],"target_dataset":"tank/b","transport":"LOCAL"})"},
      {{"tank/a", "tank/b", "-R", "x", "--compression", "pigz", "--aux-properties=false", "--readonly-policy",
        "ignore"},
       R"({"compression":"PIGZ","direction":"PUSH","name_regex":"x","properties":false,"readonly":"IGNORE",)"
       R"("recursive":false,"retention_policy":"NONE","source_datasets":["tank/a"],"target_dataset":"tank/b",)"
       R"("transport":"LOCAL"})"},
      {{"tank/a", "tank/b", "-R", "x", "--periodic-snapshot-tasks", "1, 2\t", "--properties-exclude", "a,b",
        "--properties-override", "atime=off,readonly", "--restrict-schedule", "hour=1", "--retries", "3",
        "--speed-limit", "1048576", "--large-block=false", "--netcat-active-side", "remote"},
       R"({"direction":"PUSH","large_block":false,"name_regex":"x","netcat_active_side":"REMOTE",)"
       R"("periodic_snapshot_tasks":[1,2],"properties_exclude":["a","b"],)"
       R"("properties_override":{"atime":"off","readonly":true},"recursive":false,"restrict_schedule":{"hour":1},)"
       R"("retention_policy":"NONE","retries":3,"source_datasets":["tank/a"],"speed_limit":1048576,)"
       R"("target_dataset":"tank/b","transport":"LOCAL"})"},
      {{"tank/a", "tank/b", "-R", "x", "-o", "transport=SSH,compression=plzip,ssh_credentials=4,properties=true",
        "--sudo", "--aux-properties=false"},
       R"({"compression":"PLZIP","direction":"PUSH","name_regex":"x","properties":false,"recursive":false,)"
       R"("retention_policy":"NONE","source_datasets":["tank/a"],"ssh_credentials":4,"sudo":true,)"
       R"("target_dataset":"tank/b","transport":"SSH"})"},
      {{"tank/a", "tank/b", "-R", "x", "-e", "tank/a/tmp,tank/a/cache"},
       R"({"direction":"PUSH","exclude":["tank/a/tmp","tank/a/cache"],"name_regex":"x","recursive":false,)"
       R"("retention_policy":"NONE","source_datasets":["tank/a"],"target_dataset":"tank/b","transport":"LOCAL"})"},
      {{"tank/a", "tank/b", "-R", "x", "-e", "", "--encryption-key", "k"},
       R"({"direction":"PUSH","encryption_key":"k","name_regex":"x","recursive":false,"retention_policy":"NONE",)"
       R"("source_datasets":["tank/a"],"target_dataset":"tank/b","transport":"LOCAL"})"},
      // Free text travels as typed, even when it reads as a number, a switch or null.
      {{"tank/a", "tank/b", "-R", "x", "--encryption-key", "00123456789012345678901", "--encryption-key-location",
        "true", "--netcat-active-side-listen-address", "null", "--netcat-passive-side-connect-address", "1e3"},
       R"({"direction":"PUSH","encryption_key":"00123456789012345678901","encryption_key_location":"true",)"
       R"("name_regex":"x","netcat_active_side_listen_address":"null","netcat_passive_side_connect_address":"1e3",)"
       R"("recursive":false,"retention_policy":"NONE","source_datasets":["tank/a"],"target_dataset":"tank/b",)"
       R"("transport":"LOCAL"})"},
      // Empty options and an empty regex name nothing, so they send nothing.
      {{"tank/a", "tank/b", "-n", "x", "-R", "", "-o", ""},
       R"({"direction":"PUSH","naming_schema":["x"],"recursive":false,"retention_policy":"NONE",)"
       R"("source_datasets":["tank/a"],"target_dataset":"tank/b","transport":"LOCAL"})"},
  };
  for (const auto& c : cases) {
    // PrintToString renders the word list so every failure names its case.
    const std::string label = ::testing::PrintToString(c.words);
    FakeSession session;
    // The single queued reply "42" is both what the command prints and the job number the session
    // must record.
    session.QueueResult("42");
    auto run = RunCommandCapturing(session, startWith(c.words), startReplication);
    // gtest evaluates streamed text only when the assertion fails, so error() is read only when
    // there is no value.
    ASSERT_TRUE(run.result.has_value()) << label << ": " << run.result.error().message;
    EXPECT_EQ(run.out, "42\n") << label;
    // Exactly one call shows the parameters go out in a single request.
    ASSERT_EQ(session.calls.size(), 1u) << label;
    // An "async" call starts a job, and its numeric reply is the job number checked in
    // session.jobs below.
    EXPECT_EQ(session.calls[0].kind, "async") << label;
    EXPECT_EQ(session.calls[0].method, "replication.run_onetime") << label;
    EXPECT_EQ(session.calls[0].params, "[" + c.object + "]") << label;
    EXPECT_EQ(session.jobs, std::vector<JobNumber>{42}) << label;
  }
}

// Refused arguments and options: nothing reaches the server.
TEST(ReplicationStart, Refusals) {
  // The cases show each refusal path: "tank" has no "/" and "tank/b@s" names a snapshot, so
  // neither is a dataset; "host:" and ":tank/a" leave one half of a spec empty; a blank source or
  // target counts as missing; -e entries are checked like datasets; --compression and -o
  // compression fail with different texts, the flag one ending in a newline; "1,,2" fails because
  // its empty item is not an integer.
  struct Case {
    std::vector<std::string> words;
    std::string message;
  } cases[] = {
      {{"tank/a", "tank/b"}, "At least one of -n, -N and -R must be provided. To include all, pass -R \".*\"."},
      {{"tank", "tank/b", "-R", "x"}, "\"tank\" is not a dataset (tank)"},
      {{"tank/a", "tank/b@s", "-R", "x"}, "\"tank/b@s\" is not a dataset (tank/b@s)"},
      {{"host:", "tank/b", "-R", "x"}, "Invalid spec \"host:\": must conform to <host>:<dataset> or <dataset>"},
      {{":tank/a", "tank/b", "-R", "x"}, "Invalid spec \":tank/a\": must conform to <host>:<dataset> or <dataset>"},
      {{"", "tank/b", "-R", "x"}, "No dataset source(s) were given"},
      {{"tank/a", " ", "-R", "x"}, "No dataset target was given"},
      {{"tank/a", "tank/b", "-R", "x", "-e", "tank"}, "\"tank\" is not a dataset (tank)"},
      {{"tank/a", "tank/b", "-R", "x", "--compression", "zstd"},
       "Error: flag \"compression\": value \"zstd\" was not in the valid set (lz4, pigz, plzip)\n"},
      {{"tank/a", "tank/b", "-R", "x", "-o", "compression=zstd"},
       "Could not find value zstd in enum compression [lz4 pigz plzip]"},
      {{"tank/a", "tank/b", "-R", "x", "--periodic-snapshot-tasks", "1,x"},
       "--periodic-snapshot-tasks requires a list of integers (not \"1,x\")"},
      {{"tank/a", "tank/b", "-R", "x", "--periodic-snapshot-tasks", "1,,2"},
       "--periodic-snapshot-tasks requires a list of integers (not \"1,,2\")"},
      // The option's text is shown as it was given.
      {{"tank/a", "tank/b", "-R", "x", "--periodic-snapshot-tasks", "1,\tx\\"},
       "--periodic-snapshot-tasks requires a list of integers (not \"1,\tx\\\")"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.words);
    FakeSession session;
    // A reply is queued anyway, so a refusal has to come from the arguments rather than from a
    // missing server answer.
    session.QueueResult("42");
    auto run = RunCommandCapturing(session, startWith(c.words), startReplication);
    ASSERT_FALSE(run.result.has_value()) << label;
    EXPECT_EQ(run.result.error().message, c.message) << label;
    // No recorded call means every check runs before anything is sent.
    EXPECT_TRUE(session.calls.empty()) << label;
    EXPECT_EQ(run.out, "") << label;
  }
}

// A refused start is an error, and no job number is printed.
TEST(ReplicationStart, RefusedStartIsAnError) {
  FakeSession session;
  // A raw JSON-RPC error envelope is pushed instead of QueueResult, so the command sees the server
  // refuse the job start.
  session.replies.push_back(
      R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"bad","data":{"reason":"[EINVAL] bad"}}})");
  auto run = RunCommandCapturing(session, startWith({"tank/a", "tank/b", "-R", "x"}), startReplication);
  ASSERT_FALSE(run.result.has_value());
  // The message puts code 22, the message "bad" and data.reason "[EINVAL] bad" on separate lines
  // after a leading newline.
  EXPECT_EQ(run.result.error().message, "\nError 22\nbad\n[EINVAL] bad");
  EXPECT_EQ(run.out, "");
  // A refused start records no job.
  EXPECT_TRUE(session.jobs.empty());
}

// The debug output shows the parameters, an encryption key hidden; the key
// itself still travels.
TEST(ReplicationStart, DebugOutputHidesTheEncryptionKey) {
  FakeSession session;
  session.QueueResult("42");
  // "--debug" sits ahead of the positional words and is still taken as the switch.
  auto run = RunCommandCapturing(
      session, startWith({"--debug", "tank/a", "tank/b", "-R", "x", "-o", "encryption=true,encryption_key=s3cret"}),
      startReplication);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().message;
  // Debug output prints the params array with the key's value replaced by eight asterisks, then
  // the job number on its own line.
  EXPECT_EQ(run.out,
            R"([{"direction":"PUSH","encryption":true,"encryption_key":"********","name_regex":"x","recursive":false,)"
            R"("retention_policy":"NONE","source_datasets":["tank/a"],"target_dataset":"tank/b","transport":"LOCAL"}])"
            "\n42\n");
  ASSERT_EQ(session.calls.size(), 1u);
  // The real key is found in the sent params, showing that only the printed text is masked.
  EXPECT_NE(session.calls[0].params.find(R"("encryption_key":"s3cret")"), std::string::npos);
  // A run without the switch turns debug output off again.
  FakeSession quiet;
  quiet.QueueResult("43");
  EXPECT_EQ(RunCommandCapturing(quiet, startWith({"tank/a", "tank/b", "-R", "x"}), startReplication).out, "43\n");
}

TEST(HostAndDatasetSpecs, HostsAndDatasets) {
  // Empty and blank entries are dropped; hosts line up with datasets by index, "" meaning no host;
  // a trailing "/" is trimmed; only the first ":" splits, so "b:c:tank/z" gives host "b" and
  // dataset "c:tank/z".
  auto specs = getHostAndDatasetSpecsFromString("a:tank/x,tank/y/,, ,b:c:tank/z");
  ASSERT_TRUE(specs.has_value());
  EXPECT_EQ(specs->hosts, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(specs->datasets, (std::vector<std::string>{"tank/x", "tank/y", "c:tank/z"}));
  // One bad entry refuses the whole string even after a valid one; the message names the dataset
  // part, then the full spec in parentheses.
  specs = getHostAndDatasetSpecsFromString("tank/x,h:1");
  ASSERT_FALSE(specs.has_value());
  EXPECT_EQ(specs.error().message, "\"1\" is not a dataset (h:1)");
}

}  // namespace
}  // namespace qx::commands
