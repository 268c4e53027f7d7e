/*
 * Unit tests for MaybeBulkApiCall and MaybeBulkApiCallArray, which fill a parameter template from
 * lists of values. One generated parameter list goes out as a plain call with the caller's
 * timeout. Two or more go out as one core.bulk job whose parameters are the method and the lists,
 * followed by a wait on that job when asked. The tests read what the FakeSession recorded to see
 * which path was taken.
 */
#include "api/bulk.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "util/json.h"

namespace qx {
namespace {

namespace json = boost::json;
using testing::FakeSession;

// Test texts are well-formed JSON, so the Result is dereferenced directly.
json::value parse(std::string_view text) { return *ParseJson(text); }

// The elements of a JSON array text, in the form a BulkValueMap holds for one key.
std::vector<json::value> values(std::string_view arrayText) {
  auto array = parse(arrayText).as_array();
  return {array.begin(), array.end()};
}

// How the generated lists reach the session.
TEST(MaybeBulkApiCall, GeneratedCalls) {
  // The map's empty key fills the first parameter, either in place of the template's empty string
  // or in front of a lone object. Other keys set members of the object parameter. Where one list
  // is shorter, the template value stays, which is why the uneven case's second list starts with
  // an empty string.
  struct Case {
    std::string name;
    std::string templ;
    BulkValueMap map;
    std::string kind;  // "call" or "async"
    std::string method;
    std::string params;
  } cases[] = {
      {"one value for the first parameter",
       R"(["", {"recursive":true}])",
       {{"", values(R"(["tank/a"])")}},
       "call",
       "pool.dataset.delete",
       R"(["tank/a",{"recursive":true}])"},
      {"three values: separate copies",
       R"(["", {"recursive":true}])",
       {{"", values(R"(["a","b","c"])")}},
       "async",
       "core.bulk",
       R"(["pool.dataset.delete",[["a",{"recursive":true}],["b",{"recursive":true}],["c",{"recursive":true}]]])"},
      {"member of a lone object",
       R"([{}])",
       {{"name", values(R"(["a","b"])")}},
       "async",
       "core.bulk",
       R"(["pool.dataset.delete",[[{"name":"a"}],[{"name":"b"}]]])"},
      {"first parameter before a lone object",
       R"([{"k":1}])",
       {{"", values(R"(["x"])")}},
       "call",
       "pool.dataset.delete",
       R"(["x",{"k":1}])"},
      {"member of the second parameter with the first",
       R"(["", {}])",
       {{"", values(R"(["a","b"])")}, {"comment", values(R"(["c1","c2"])")}},
       "async",
       "core.bulk",
       R"(["pool.dataset.delete",[["a",{"comment":"c1"}],["b",{"comment":"c2"}]]])"},
      {"member and first parameter before a lone object",
       R"([{}])",
       {{"", values(R"(["id1"])")}, {"enable", values("[false]")}},
       "call",
       "pool.dataset.delete",
       R"(["id1",{"enable":false}])"},
      {"uneven lists",
       R"(["", {}])",
       {{"", values(R"(["a"])")}, {"x", values("[1,2]")}},
       "async",
       "core.bulk",
       R"(["pool.dataset.delete",[["a",{"x":1}],["",{"x":2}]]])"},
  };
  for (const auto& c : cases) {
    FakeSession session;
    // The 9 is either the plain call's result or the bulk job's number, depending on the path
    // taken.
    session.QueueResult("9");
    auto reply = MaybeBulkApiCall(session, "pool.dataset.delete", 120, parse(c.templ), c.map, false);
    EXPECT_FALSE(reply.error) << c.name << ": " << reply.error->message;
    ASSERT_EQ(session.calls.size(), 1u) << c.name;
    EXPECT_EQ(session.calls[0].kind, c.kind) << c.name;
    EXPECT_EQ(session.calls[0].method, c.method) << c.name;
    EXPECT_EQ(session.calls[0].params, c.params) << c.name;
    // A plain call gets the timeout 120 and returns the whole JSON-RPC reply with job -1. A bulk
    // start is sent with timeout 0 and returns job 9 with no raw text.
    if (c.kind == "call") {
      EXPECT_EQ(session.calls[0].timeout, 120) << c.name;
      EXPECT_EQ(reply.job, -1) << c.name;
      EXPECT_EQ(reply.raw, R"({"jsonrpc":"2.0","id":1,"result":9})") << c.name;
    } else {
      EXPECT_EQ(session.calls[0].timeout, 0) << c.name;
      EXPECT_EQ(reply.job, 9) << c.name;
      EXPECT_FALSE(reply.raw) << c.name;
      EXPECT_EQ(session.jobs, std::vector<JobNumber>{9}) << c.name;
    }
  }
}

// Lists that are all empty leave no call to make: the result is an error naming the function, job
// -1 and nothing sent, and the wait flag makes no difference.
TEST(MaybeBulkApiCall, NothingToDo) {
  FakeSession session;
  auto reply = MaybeBulkApiCall(session, "m", 0, parse(R"(["",{}])"), {{"", {}}, {"x", {}}}, true);
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->message, "MaybeBulkApiCall: Nothing to do");
  EXPECT_EQ(reply.job, -1);
  auto array = MaybeBulkApiCallArray(session, "m", 0, json::array{}, true);
  EXPECT_EQ(array.error->message, "MaybeBulkApiCallArray: Nothing to do");
  EXPECT_TRUE(session.calls.empty());
}

// Having no first parameter to fill, or no object to put a member in, is reported before anything
// is sent.
TEST(MaybeBulkApiCall, MisshapenTemplateIsAnErrorNotACrash) {
  FakeSession session;
  EXPECT_TRUE(MaybeBulkApiCall(session, "m", 0, json::array{}, {{"", values("[1]")}}, false).error);
  EXPECT_TRUE(MaybeBulkApiCall(session, "m", 0, parse(R"(["a"])"), {{"k", values("[1]")}}, false).error);
  EXPECT_TRUE(session.calls.empty());
}

// The second recorded call waits on job 31, and the job record from that wait becomes the raw
// reply.
TEST(MaybeBulkApiCallArray, WaitsForTheBulkJob) {
  FakeSession session;
  session.QueueResult("31");
  std::string record = R"({"method":"core.bulk","state":"SUCCESS","result":[]})";
  session.replies.push_back(record);
  auto lists = parse(R"([["a"],["b"]])").as_array();
  auto reply = MaybeBulkApiCallArray(session, "service.start", 120, lists, true);
  EXPECT_FALSE(reply.error);
  EXPECT_EQ(reply.job, 31);
  EXPECT_EQ(reply.raw, record);
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(session.calls[0].params, R"(["service.start",[["a"],["b"]]])");
  EXPECT_EQ(session.calls[1].kind, "wait");
  EXPECT_EQ(session.calls[1].params, "31");
}

// A single list goes out as a plain call even with wait set, and no wait follows.
TEST(MaybeBulkApiCallArray, SingleListIsAPlainCall) {
  FakeSession session;
  session.QueueResult("true");
  auto reply = MaybeBulkApiCallArray(session, "service.start", 120, parse(R"([["nfs"]])").as_array(), true);
  EXPECT_FALSE(reply.error);
  ASSERT_EQ(session.calls.size(), 1u);
  EXPECT_EQ(session.calls[0].kind, "call");
  EXPECT_EQ(session.calls[0].params, R"(["nfs"])");
}

// A failed start gives job -1 and its error. A failed wait keeps the job number 4 and reports the
// wait's error. A result that is not an integer gives job -1, no error and no wait. The raw reply
// is empty in all three.
TEST(MaybeBulkApiCallArray, FailuresOfTheBulkPath) {
  struct Case {
    std::string name;
    FakeSession::Reply start;
    std::optional<FakeSession::Reply> wait;
    JobNumber job;
    std::optional<std::string> error;
  } cases[] = {
      {"transport failure", Fail("Error: no daemon"), std::nullopt, -1, "Error: no daemon"},
      {"wait failure", std::string(R"({"result":4})"), Fail("listen() exiting: EOF"), 4, "listen() exiting: EOF"},
      {"no job number", std::string(R"({"result":"x"})"), std::nullopt, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.replies.push_back(c.start);
    if (c.wait) session.replies.push_back(*c.wait);
    auto reply = MaybeBulkApiCallArray(session, "m", 0, parse(R"([[1],[2]])").as_array(), true);
    EXPECT_EQ(reply.job, c.job) << c.name;
    EXPECT_FALSE(reply.raw) << c.name;
    EXPECT_EQ(reply.error.has_value(), c.error.has_value()) << c.name;
    if (reply.error && c.error) {
      EXPECT_EQ(reply.error->message, *c.error) << c.name;
    }
    // Two calls are recorded only in the case that queues a wait reply.
    EXPECT_EQ(session.calls.size(), c.wait ? 2u : 1u) << c.name;
  }
}

}  // namespace
}  // namespace qx
