/*
 * Tests the NFS share commands: how create and update options become share settings, how arguments
 * are classed as ids, paths or refusals, and which calls create, update and delete send.
 * answeringShares stands in for the server. A query gets the shares of kShares whose path or id
 * appears in its filter text, an async call gets job 7, and any other call gets true. Create sends
 * no query, update always queries first, and delete queries only when a path is named. Calls are
 * compared in order as exact lines.
 */
#include "commands/nfs.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "../support/fake_session.h"
#include "../support/run_command.h"
#include "util/json.h"

namespace qx::commands {
namespace {

using testing::ExpectOutcome;
using testing::FakeSession;
using testing::RecordedCall;
using testing::RunCommand;

// Two shares as the server keeps them.
const std::string kShares =
    R"([{"id":1,"path":"/mnt/p/a","comment":"x","ro":false,"enabled":true,"networks":[],"security":[],)"
    R"("maproot_user":null},{"id":2,"path":"/mnt/p/b","comment":"","ro":true,"enabled":true}])";

// Answers queries with the shares whose id or path the filter names, bulk
// starts with job 7, other calls with true.
FakeSession::Responder answeringShares() {
  return [](const RecordedCall& call) -> FakeSession::Reply {
    std::string result = call.kind == "async" ? "7" : "true";
    if (call.method == "sharing.nfs.query") {
      auto params = ParseJson(call.params);
      // The filter is params[0] re-encoded as text. If the params do not parse, the filter is
      // empty and matches no share.
      const std::string filter = params ? EncodeJson(params->as_array()[0]).value_or("") : "";
      auto shares = ParseJson(kShares)->as_array();
      boost::json::array found;
      for (const auto& share : shares) {
        const auto& object = share.as_object();
        const std::string id = EncodeJson(object.at("id")).value();
        const std::string path = EncodeJson(object.at("path")).value();
        // Matching works on text. A path is found with its JSON quotes, so "/mnt/p/a" matches
        // inside ["/mnt/p/a"]. An id is found as the first item of a list ("[1") or the last
        // (",2]"), so [1,2] finds both shares.
        if (filter.find(path) != std::string::npos || filter.find("[" + id) != std::string::npos ||
            filter.find("," + id + "]") != std::string::npos) {
          found.push_back(share);
        }
      }
      result = EncodeJson(found).value();
    }
    return R"({"jsonrpc":"2.0","id":1,"result":)" + result + "}";
  };
}

// What the options of create and update become in the share settings.
TEST(NfsProperties, FromGivenOptions) {
  // --security is split at commas without trimming and is upper-cased, so " krb5" is refused.
  // Every bad value gets its own line, followed by one list of accepted values, and an empty value
  // gives an empty list. With both ro and read_only given, these cases yield true when either is
  // true. "007" becomes the number 7, "null" becomes a JSON null, and keys come out in name order.
  struct Case {
    cli::FlagMap used;
    std::string properties;  // empty: an error
    std::string error;
  } cases[] = {
      {{}, "{}"},
      {{{"security", "sys,KRB5,krb5p"}}, R"({"security":["SYS","KRB5","KRB5P"]})"},
      {{{"security", ""}}, R"({"security":[]})"},
      {{{"security", "sys, krb5"}},
       "",
       "Error: value \" krb5\" was not valid\nAcceptable values: (sys, krb5, krb5i, krb5p)"},
      {{{"security", "foo,bar"}},
       "",
       "Error: value \"foo\" was not valid\nError: value \"bar\" was not valid\n"
       "Acceptable values: (sys, krb5, krb5i, krb5p)"},
      {{{"ro", "true"}}, R"({"ro":true})"},
      {{{"read_only", "false"}}, R"({"ro":false})"},
      {{{"read_only", "false"}, {"ro", "true"}}, R"({"ro":true})"},
      {{{"read_only", "true"}, {"ro", "false"}}, R"({"ro":true})"},
      {{{"networks", "10.0.0.0/24"}, {"hosts", "h1,h2"}}, R"({"hosts":"h1,h2","networks":"10.0.0.0/24"})"},
      {{{"comment", "007"}, {"maproot_user", "null"}, {"enabled", "false"}, {"path", "/mnt/p/a"}},
       R"({"comment":7,"enabled":false,"maproot_user":null,"path":"/mnt/p/a"})"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.used);
    auto properties = writeNfsCreateUpdateProperties(c.used);
    if (c.properties.empty()) {
      ASSERT_FALSE(properties.has_value()) << label;
      EXPECT_EQ(properties.error().message, c.error) << label;
    } else {
      ASSERT_TRUE(properties.has_value()) << label << ": " << properties.error().message;
      EXPECT_EQ(EncodeJson(*properties).value(), c.properties) << label;
    }
  }
}

// How update and delete arguments name shares.
TEST(NfsShareNames, IdsAndPathsInArgumentOrder) {
  // A name without a leading slash gets /mnt/ in front and loses a trailing slash, and "007"
  // becomes id "7". values keeps each argument's result in order, with the matching entries in
  // kinds. ids and paths keep duplicates, and index maps a value to its last position: /mnt/p/a
  // appears at 0 and 5, so it maps to 5.
  auto lists = getIdAndPathLists({"p/a", "3", "/srv/x", "p/b/", "007", "/mnt/p/a"});
  ASSERT_TRUE(lists.has_value()) << lists.error().message;
  EXPECT_EQ(lists->values, (std::vector<std::string>{"/mnt/p/a", "3", "/srv/x", "/mnt/p/b", "7", "/mnt/p/a"}));
  EXPECT_EQ(lists->kinds, (std::vector<std::string>{"path", "id", "path", "path", "id", "path"}));
  EXPECT_EQ(lists->ids, (std::vector<std::string>{"3", "7"}));
  EXPECT_EQ(lists->paths, (std::vector<std::string>{"/mnt/p/a", "/srv/x", "/mnt/p/b", "/mnt/p/a"}));
  EXPECT_EQ(lists->index.at("/mnt/p/a"), 5u);
  EXPECT_EQ(lists->index.at("7"), 4u);

  // A pool, a snapshot or an empty string is refused; for "@s" the message quotes only "s".
  for (const auto& [arg, message] :
       std::vector<std::pair<std::string, std::string>>{{"p", "Unrecognized NFS spec \"p\""},
                                                        {"p/a@s", "Unrecognized NFS spec \"p/a@s\""},
                                                        {"@s", "Unrecognized NFS spec \"s\""},
                                                        {"", "Unrecognized NFS spec \"\""}}) {
    auto refused = getIdAndPathLists({"p/a", arg});
    ASSERT_FALSE(refused.has_value()) << arg;
    EXPECT_EQ(refused.error().message, message);
  }
}

// The filter keys and values of share list arguments.
TEST(NfsListTypes, KeysAndValues) {
  std::vector<std::string> args{"7", "/srv/x", "p/a", "p/b@s", "p"};
  // Classifies in place. Names become /mnt/ paths, the snapshot p/b@s is listed as its dataset's
  // path /mnt/p/b, and a name without a slash becomes a pool.
  auto types = getNfsListTypes(args);
  ASSERT_TRUE(types.has_value()) << types.error().message;
  EXPECT_EQ(*types, (std::vector<std::string>{"id", "path", "path", "path", "pool"}));
  EXPECT_EQ(args, (std::vector<std::string>{"7", "/srv/x", "/mnt/p/a", "/mnt/p/b", "p"}));

  // A bare snapshot name is refused here with its own message, while the merged list accepts it.
  for (const auto& [arg, message] : std::vector<std::pair<std::string, std::string>>{
           {"@s", "querying nfs shares based on snapshot is not supported"},
           {"p/a@", "Unrecognised namespec \"p/a@\""},
           {"", "Unrecognised namespec \"\""}}) {
    std::vector<std::string> refused{arg};
    auto error = getNfsListTypes(refused);
    ASSERT_FALSE(error.has_value()) << arg;
    EXPECT_EQ(error.error().message, message);
  }
}

// Create sends the given options with each share's own path; refused
// arguments and options send nothing.
TEST(NfsCreate, SettingsPerPath) {
  // One path is created with a direct call. Several paths go in one core.bulk job, with a settings
  // list per path that carries the same options. Names get /mnt/ in front, while an absolute path
  // keeps its trailing slash. Pools, ids and bad option values are refused before any call.
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {{"share", "nfs", "create", "p/a"}, {R"(call sharing.nfs.create [{"path":"/mnt/p/a"}])"}},
      {{"share", "nfs", "create", "/srv/x/", "--comment", "c", "--enabled"},
       {R"(call sharing.nfs.create [{"comment":"c","enabled":true,"path":"/srv/x/"}])"}},
      {{"share", "nfs", "create", "--ro", "--security", "sys,KRB5", "p/a", "/mnt/p/b"},
       {R"(async core.bulk ["sharing.nfs.create",[[{"path":"/mnt/p/a","ro":true,"security":["SYS","KRB5"]}],)"
        R"([{"path":"/mnt/p/b","ro":true,"security":["SYS","KRB5"]}]]])"}},
      {{"share", "nfs", "create", "p/a", "p"}, {}, "Unrecognized nfs create spec \"p\""},
      {{"share", "nfs", "create", "7"}, {}, "Unrecognized nfs create spec \"7\""},
      {{"share", "nfs", "create", "p/a", "--security", "foo"},
       {},
       "Error: value \"foo\" was not valid\nAcceptable values: (sys, krb5, krb5i, krb5p)"},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.argv);
    FakeSession session;
    session.responder = answeringShares();
    auto result = RunCommand(session, c.argv, createNfs);
    ExpectOutcome(result, c.error, label);
    EXPECT_EQ(session.CallLines(), c.calls) << label;
  }
}

// Update asks for the named shares, then changes only those the options
// would change; nothing is sent when a share is missing.
TEST(NfsUpdate, ChangesOnlyWhatDiffers) {
  const std::string kQueryA = R"(call sharing.nfs.query [[["path","in",["/mnt/p/a"]]]])";
  // A setting is sent only when its value differs from the share's, though a boolean option is
  // sent even when equal and a setting the share lacks counts as changed. Several changed shares
  // go in one bulk job. An unknown id fails even with -c, and an unknown path fails with a hint.
  // With -c, existing shares are updated first and missing paths created afterwards, whatever the
  // argument order. --create=false is not sent as a setting, and refusals send nothing.
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::string> calls;
    std::string error;
  } cases[] = {
      {"same comment: nothing to send", {"share", "nfs", "update", "p/a", "--comment", "x"}, {kQueryA}},
      {"no options: nothing to send", {"share", "nfs", "update", "p/a"}, {kQueryA}},
      {"other comment",
       {"share", "nfs", "set", "p/a", "--comment", "y"},
       {kQueryA, R"(call sharing.nfs.update [1,{"comment":"y"}])"}},
      {"a boolean always counts as changed",
       {"share", "nfs", "update", "p/a", "--enabled"},
       {kQueryA, R"(call sharing.nfs.update [1,{"enabled":true}])"}},
      {"a setting the share lacks",
       {"share", "nfs", "update", "p/a", "--maproot-user", "root"},
       {kQueryA, R"(call sharing.nfs.update [1,{"maproot_user":"root"}])"}},
      {"ids and paths, only the changed ones",
       {"share", "nfs", "update", "2", "p/a", "--comment", "x"},
       {R"(call sharing.nfs.query [[["OR",[["id","in",[2]],["path","in",["/mnt/p/a"]]]]]])",
        R"(call sharing.nfs.update [2,{"comment":"x"}])"}},
      {"several changed: one bulk job",
       {"share", "nfs", "update", "1", "2", "--ro"},
       {R"(call sharing.nfs.query [[["id","in",[1,2]]]])",
        R"(async core.bulk ["sharing.nfs.update",[[1,{"ro":true}],[2,{"ro":true}]]])"}},
      {"unknown id",
       {"share", "nfs", "update", "p/a", "99", "-c", "--comment", "y"},
       {R"(call sharing.nfs.query [[["OR",[["path","in",["/mnt/p/a"]],["id","in",[99]]]]]])"},
       "Could not update nfs share with ID 99: did not exist"},
      {"unknown path",
       {"share", "nfs", "update", "p/a", "p/new", "--comment", "y"},
       {R"(call sharing.nfs.query [[["path","in",["/mnt/p/a","/mnt/p/new"]]]])"},
       "Could not find NFS share \"/mnt/p/new\".\nTry passing -c or --create to create a share if it doesn't exist."},
      {"create switch: update first, then create",
       {"share", "nfs", "update", "-c", "p/new", "p/a", "--comment", "y"},
       {R"(call sharing.nfs.query [[["path","in",["/mnt/p/new","/mnt/p/a"]]]])",
        R"(call sharing.nfs.update [1,{"comment":"y"}])",
        R"(call sharing.nfs.create [{"comment":"y","path":"/mnt/p/new"}])"}},
      {"create switch turned off is not sent",
       {"share", "nfs", "update", "--create=false", "p/a", "--comment", "y"},
       {kQueryA, R"(call sharing.nfs.update [1,{"comment":"y"}])"}},
      {"bad option value",
       {"share", "nfs", "update", "p/a", "--security", "nfs"},
       {},
       "Error: value \"nfs\" was not valid\nAcceptable values: (sys, krb5, krb5i, krb5p)"},
      {"bad argument", {"share", "nfs", "update", "p/a", "p@s"}, {}, "Unrecognized NFS spec \"p@s\""},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.responder = answeringShares();
    auto result = RunCommand(session, c.argv, updateNfs);
    ExpectOutcome(result, c.error, c.name);
    EXPECT_EQ(session.CallLines(), c.calls) << c.name;
  }
}

// Delete by ids alone asks nothing; with paths it asks and deletes in
// argument order, a path without a share keeping a null id.
TEST(NfsDelete, TargetsInArgumentOrder) {
  // Ids alone are deleted without a query: one id by a direct call, several by a bulk job. With
  // any path, one query is sent and the deletes follow argument order, not answer order. So p/b
  // then /mnt/p/a gives ids 2 then 1, and /mnt/p/new, which has no share, is sent as null.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{"3"}, {R"(call sharing.nfs.delete [3])"}},
      {{"3", "5"}, {R"(async core.bulk ["sharing.nfs.delete",[[3],[5]]])"}},
      {{"p/b", "/mnt/p/a"},
       {R"(call sharing.nfs.query [[["path","in",["/mnt/p/b","/mnt/p/a"]]]])",
        R"(async core.bulk ["sharing.nfs.delete",[[2],[1]]])"}},
      {{"p/new", "1"},
       {R"(call sharing.nfs.query [[["OR",[["path","in",["/mnt/p/new"]],["id","in",[1]]]]]])",
        R"(async core.bulk ["sharing.nfs.delete",[[null],[1]]])"}},
  };
  for (const auto& c : cases) {
    const std::string label = ::testing::PrintToString(c.args);
    FakeSession session;
    session.responder = answeringShares();
    std::vector<std::string> argv{"share", "nfs", "rm"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto result = RunCommand(session, argv, deleteNfs);
    EXPECT_TRUE(result.has_value()) << label << ": " << result.error().message;
    EXPECT_EQ(session.CallLines(), c.calls) << label;
  }
}

// A share the server returns that no argument names stops the delete.
TEST(NfsDelete, UnexpectedShareStopsTheDelete) {
  FakeSession session;
  // The queued answer names a share that no argument asked for, so the delete stops after the
  // query and sends nothing more.
  session.QueueResult(R"([{"id":4,"path":"/mnt/q/z"}])");
  auto result = RunCommand(session, {"share", "nfs", "delete", "p/a"}, deleteNfs);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Could not find 4 or /mnt/q/z in API response");
  EXPECT_EQ(session.calls.size(), 1u);
}

// The id a share query's answer gives, and whether a share counts as found.
TEST(LookupNfsIdByPath, IdFromTheFirstShare) {
  // Numbers and numeric strings give the id as text, with 1.5 and large integers printed in full.
  // A non-numeric string id or a missing id counts as not found, with an empty id. With two shares
  // the cases expect the second one's id, 3.
  struct Case {
    std::string answer;
    std::string id;
    bool found;
  } cases[] = {
      {"[]", "", false},
      {R"([{"id":4,"path":"/mnt/p/a"}])", "4", true},
      {R"([{"id":"12","path":"/mnt/p/a"}])", "12", true},
      {R"([{"id":"share-x","path":"/mnt/p/a"}])", "", false},
      {R"([{"path":"/mnt/p/a"}])", "", false},
      {R"([{"id":9,"path":"/mnt/p/a"},{"id":3,"path":"/mnt/p/a"}])", "3", true},
      {R"([{"id":1.5,"path":"/mnt/p/a"}])", "1.5", true},
      {R"([{"id":1000000,"path":"/mnt/p/a"}])", "1000000", true},
      {R"([{"id":123456789,"path":"/mnt/p/a"}])", "123456789", true},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.QueueResult(c.answer);
    // nullptr asks for no copy of the share's fields.
    auto found = LookupNfsIdByPath(session, "/mnt/p/a", nullptr);
    ASSERT_TRUE(found.has_value()) << c.answer << ": " << found.error().message;
    EXPECT_EQ(found->id, c.id) << c.answer;
    EXPECT_EQ(found->found, c.found) << c.answer;
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].method, "sharing.nfs.query");
    // The query filters by path only and adds no extra options.
    EXPECT_EQ(session.calls[0].params, R"([[["path","in",["/mnt/p/a"]]]])");
  }
}

TEST(LookupNfsIdByPath, CopiesTheShareIntoTheMap) {
  FakeSession session;
  // Every field is copied as text: true becomes "true", an array becomes its items in brackets
  // separated by spaces, and the id becomes "4".
  session.QueueResult(R"([{"id":4,"path":"/mnt/p/a","ro":true,"comment":"c","hosts":["h1","h2"]}])");
  std::map<std::string, std::string> fields;
  auto found = LookupNfsIdByPath(session, "/mnt/p/a", &fields);
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->id, "4");
  EXPECT_EQ(fields.at("path"), "/mnt/p/a");
  EXPECT_EQ(fields.at("ro"), "true");
  EXPECT_EQ(fields.at("comment"), "c");
  EXPECT_EQ(fields.at("hosts"), "[h1 h2]");
  EXPECT_EQ(fields.at("id"), "4");
}

TEST(LookupNfsIdByPath, Errors) {
  FakeSession session;
  // An empty path is refused before any call.
  auto empty = LookupNfsIdByPath(session, "", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Error looking up NFS share: no path was specified");
  EXPECT_TRUE(session.calls.empty());

  session.replies.push_back(Fail("connection lost"));
  auto failed = LookupNfsIdByPath(session, "/mnt/p/a", nullptr);
  ASSERT_FALSE(failed.has_value());
  // A failed call comes back with "API error: " in front of its message.
  EXPECT_EQ(failed.error().message, "API error: connection lost");
}

}  // namespace
}  // namespace qx::commands
