/*
 * Unit tests for QueryApi and QueryRows, run against FakeSession and a subclass that hands answers
 * over in pieces. They check the filter and options built for each object type and how rows are
 * flattened: property objects become their values and children become rows of their own. They also
 * check which members are kept and the order rows come in. Errors, whether from bad input before
 * sending, from the server or from undecodable text, must read the same however the answer
 * arrives.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "../support/fake_session.h"
#include "api/api_call.h"
#include "api/query.h"
#include "util/debug.h"
#include "util/json.h"

namespace qx {
namespace {

// entries and types pair up one to one, and sent is the expected encoded parameters of the one
// call.
struct QueryCase {
  std::string what;
  std::string objectType;
  std::vector<std::string> entries, types, properties;
  typeQueryParams params;
  std::string method, sent;
};

// Default parameters with only recursion switched on.
typeQueryParams recursive() {
  typeQueryParams params;
  params.shouldRecurse = true;
  return params;
}

// Several entries of one type become one "in" filter. A recursive dataset filter is an OR of
// equality and a prefix match with a trailing slash, and adds createtxg to the properties.
// sharing.nfs sends the filter list alone, sends the id 12 as a number and joins its two types
// with OR.
TEST(QueryApi, SendsFilterAndOptions) {
  const std::vector<QueryCase> cases = {
      {"two datasets, one property",
       "pool.dataset",
       {"A", "B"},
       {"name", "name"},
       {"P"},
       {},
       "pool.dataset.query",
       R"([[["name","in",["A","B"]]],{"extra":{"flat":false,"properties":["P"],"retrieve_children":false,"user_properties":false}}])"},
      {"everything",
       "service",
       {},
       {},
       {},
       {},
       "service.query",
       R"([[],{"extra":{"flat":false,"properties":[],"retrieve_children":false,"user_properties":false}}])"},
      {"recursive snapshots of a dataset",
       "zfs.snapshot",
       {"p/a"},
       {"dataset"},
       {"used"},
       recursive(),
       "zfs.snapshot.query",
       R"([[["OR",[["dataset","=","p/a"],["dataset","^","p/a/"]]]],{"extra":{"flat":false,"properties":["used","createtxg"],"retrieve_children":true,"user_properties":false}}])"},
      {"nfs sends the filter alone",
       "sharing.nfs",
       {"12", "/mnt/p"},
       {"id", "path"},
       {"path"},
       {},
       "sharing.nfs.query",
       R"([[["OR",[["id","in",[12]],["path","in",["/mnt/p"]]]]]])"},
  };
  for (const auto& c : cases) {
    testing::FakeSession session;
    session.QueueResult("[]");
    auto response = QueryApi(session, c.objectType, c.entries, c.types, c.properties, c.params);
    ASSERT_TRUE(response) << c.what << ": " << response.error().message;
    ASSERT_EQ(session.calls.size(), 1u) << c.what;
    EXPECT_EQ(session.calls[0].method, c.method) << c.what;
    // Every query uses a timeout of 120 and logs in once.
    EXPECT_EQ(session.calls[0].timeout, 120) << c.what;
    EXPECT_EQ(session.calls[0].params, c.sent) << c.what;
    EXPECT_EQ(session.logins, 1) << c.what;
  }
}

// Property objects are replaced by their value, so used becomes "1.5K". Children become rows of
// their own, listed after their parent, and the children member is dropped. The second p/a row is
// ignored because the first one met stays.
TEST(QueryApi, FlattensTheAnswer) {
  testing::FakeSession session;
  session.QueueResult(R"([{"id":"p/a","type":"FILESYSTEM","used":{"value":"1.5K","parsed":1536},
                          "children":[{"id":"p/a/b"}]},{"id":"p/a","used":{"value":"x"}}])");
  auto response = QueryApi(session, "pool.dataset", {"p/a"}, {"name"}, {}, {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->strKeys, (std::vector<std::string>{"p/a", "p/a/b"}));
  EXPECT_EQ(*EncodeJson(response->resultsMap.at("p/a")), R"({"id":"p/a","type":"FILESYSTEM","used":"1.5K"})");

  session.QueueResult(R"([{"id":3,"path":"/mnt/p","type":"x"}])");
  auto shares = QueryApi(session, "sharing.nfs", {}, {}, {}, {});
  ASSERT_TRUE(shares) << shares.error().message;
  // An nfs row is keyed by its id as text, and its type is set to NFS.
  EXPECT_EQ(*EncodeJson(shares->resultsMap.at("3")), R"({"id":3,"path":"/mnt/p","type":"NFS"})");
}

// Rows that need only some members get those and what their order and keys
// need; the others are never decoded.
TEST(QueryApi, OnlyTheAskedMembersAreKept) {
  struct Case {
    std::string what, objectType, answer;
    std::vector<std::string> only, sortValues;
    std::vector<std::string> rows;  // in display order
  };
  // Besides the asked members, a row keeps its id. quota comes from the properties object, and the
  // child gets the same choice of members. A sorted member also keeps its parsed number under its
  // name prefixed by the 0x1F character. Snapshots keep createtxg and come ordered by it, 3 before
  // 9. Asking for one user property keeps them all.
  const std::vector<Case> cases = {
      {"top-level, property list and children members",
       "pool.dataset",
       R"([{"id":"p","name":"p","type":"FILESYSTEM","used":{"value":"2K","parsed":2048},"pool":"p",)"
       R"("properties":{"quota":{"value":"none"},"comments":{"value":"c"}},)"
       R"("children":[{"id":"p/a","name":"p/a","used":{"value":"1K"},"mounted":{"value":true}}]}])",
       {"name", "used", "quota"},
       {},
       {R"({"id":"p","name":"p","quota":"none","used":"2K"})", R"({"id":"p/a","name":"p/a","used":"1K"})"}},
      {"a member sorted by, with its sort value",
       "pool.dataset",
       R"([{"id":"p","used":{"value":"2K","parsed":2048},"available":{"value":"1K","parsed":1024}}])",
       {"name"},
       {"used"},
       {"{\"\\u001fused\":2048,\"id\":\"p\",\"used\":\"2K\"}"}},
      {"snapshots keep their creation number for their order",
       "zfs.snapshot",
       R"([{"id":"p@a","name":"p@a","createtxg":{"value":"9"},"used":{"value":"1K"}},)"
       R"({"id":"p@b","name":"p@b","createtxg":{"value":"3"},"used":{"value":"1K"}}])",
       {"name"},
       {},
       {R"({"createtxg":"3","id":"p@b","name":"p@b"})", R"({"createtxg":"9","id":"p@a","name":"p@a"})"}},
      {"user properties stay whole",
       "pool.dataset",
       R"([{"id":"p","user_properties":{"org:x":{"value":"1"},"org:y":{"value":"2"}},"used":{"value":"1K"}}])",
       {"org:x"},
       {},
       {R"({"id":"p","org:x":"1","org:y":"2"})"}},
  };
  for (const auto& c : cases) {
    testing::FakeSession session;
    session.QueueResult(c.answer);
    typeQueryParams params;
    params.onlyMembers = c.only;
    params.sortValuesOf = c.sortValues;
    auto response = QueryApi(session, c.objectType, {}, {}, {}, params);
    ASSERT_TRUE(response) << c.what << ": " << response.error().message;
    std::vector<std::string> rows;
    // GetListFromQueryResponse takes the response by value, so it is moved in.
    for (const auto& row : GetListFromQueryResponse(std::move(*response))) rows.push_back(*EncodeJson(row));
    EXPECT_EQ(rows, c.rows) << c.what;
  }
}

// A listing's rows, flattened straight into rows, come as the keyed response
// lists them.
TEST(QueryRows, GiveTheRowsOfTheKeyedResponseInItsOrder) {
  const std::vector<std::string> answers = {
      R"([{"id":"p/b"},{"id":"p/a","children":[{"id":"p/a/x"},{"id":"p/a/c","children":[{"id":"p/a/c/d"}]}]}])",
      // Listed twice: the first met stays (results come before children).
      R"([{"id":"p","children":[{"id":"p/a","n":1}]},{"id":"p/a","n":2,"children":[{"id":"p/a/b"}]}])",
      R"([{"id":"p","n":1},{"id":"p","n":2}])",
      // Integer ids by value before the others; "007" and "+5" are texts.
      R"([{"id":10},{"id":"9"},{"id":"007"},{"id":2},{"id":"+5"},{"id":"b"},{"id":-3}])",
      // An integer and its text are the same id.
      R"([{"id":"3","n":1},{"id":3,"n":2}])",
      // Snapshots of one dataset by creation number; unknown numbers keep their place.
      R"([{"id":"p@c","createtxg":{"value":"5"}},{"id":"p@a","createtxg":{"value":"9"}},)"
      R"({"id":"q@a","createtxg":{"value":"1"}},{"id":"p@b"},{"id":"p@d","createtxg":{"value":"2"}}])",
      // Objects without an id, or with an empty one, are left out.
      R"([{"name":"x"},{"id":"","name":"y"},{"id":null},{"id":1.5},{"id":true}])",
      R"([])",
  };
  // The same answer goes through both functions on separate sessions, and both the rows and the
  // recorded calls must match.
  for (const std::string& answer : answers) {
    testing::FakeSession keyed, direct;
    keyed.QueueResult(answer);
    direct.QueueResult(answer);
    auto response = QueryApi(keyed, "pool.dataset", {}, {}, {}, recursive());
    auto rows = QueryRows(direct, "pool.dataset", {}, {}, {}, recursive());
    ASSERT_TRUE(response && rows) << answer;
    std::vector<std::string> expected, got;
    for (const auto& row : GetListFromQueryResponse(std::move(*response))) expected.push_back(*EncodeJson(row));
    for (const auto& row : *rows) got.push_back(*EncodeJson(row));
    EXPECT_EQ(got, expected) << answer;
    EXPECT_EQ(direct.CallLines(), keyed.CallLines());
  }
}

TEST(QueryApi, FailsBeforeSending) {
  struct Case {
    std::vector<std::string> entries, types;
    std::string message;
  };
  // Entry and type counts are checked first, so an empty entry list with one type fails too. An
  // empty entry of type pool is refused.
  const std::vector<Case> cases = {
      {{"a", "b"}, {"name"}, "length mismatch between entries and entry types: 2 != 1"},
      {{}, {"name"}, "length mismatch between entries and entry types: 0 != 1"},
      {{"a", ""}, {"name", "pool"}, "Cannot query based on empty pool"},
  };
  for (const auto& c : cases) {
    testing::FakeSession session;
    auto response = QueryApi(session, "pool.dataset", c.entries, c.types, {}, {});
    ASSERT_FALSE(response) << c.message;
    EXPECT_EQ(response.error().message, c.message);
    EXPECT_TRUE(session.calls.empty());
  }
}

TEST(QueryApi, PassesCallErrorsOn) {
  testing::FakeSession session;
  // A transport failure's message is passed on unchanged.
  session.replies.push_back(Fail("daemon gone"));
  auto response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "daemon gone");

  // A server-side error comes back exactly as ApiCall reports it.
  const std::string failed =
      R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"Invalid filter","data":{"reason":"bad"}}})";
  // ApiCall on a separate session gives the reference message, so this test does not fix the
  // wording of server errors.
  testing::FakeSession reference;
  reference.replies.push_back(failed);
  ApiReply expected = ApiCall(reference, "pool.dataset.query", 120, boost::json::array{});
  ASSERT_TRUE(expected.error);
  session.replies.push_back(failed);
  response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, expected.error->message);

  // A result list with a number in it is refused with its own message.
  session.QueueResult("[1]");
  response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().message, "API response results: contained a non-object entry");
}

TEST(QueryApi, AnswersThatAreNotJsonFailWithTheirOffset) {
  // A dataset of about 300 bytes with its property objects; enough of them
  // make an answer that is decoded into the arena.
  std::string dataset =
      R"({"id":"tank/a","name":"tank/a","children":[],"used":{"value":"64K","rawvalue":"65536","parsed":65536,)"
      R"("source":"NONE"},"quota":{"value":"1G","rawvalue":"1073741824","parsed":1073741824,"source":"LOCAL"}})";
  std::string small = R"({"jsonrpc":"2.0","id":1,"result":[)" + dataset + "]}";
  // large repeats the dataset until the text passes 2 MiB, then closes the list and the reply.
  std::string large = R"({"jsonrpc":"2.0","id":1,"result":[)" + dataset;
  while (large.size() < 2 * 1024 * 1024) large += "," + dataset;
  large += "]}";
  struct Case {
    std::string raw;
    std::string message;
  };
  // An empty answer has its own message with a "response error: " prefix, while the others start
  // with a line feed. Offsets count bytes from the start. A cut at 70 is reported at 70. Extra
  // data is reported at its first byte after any white space, so small plus " x" reports
  // small.size() + 1.
  const std::vector<Case> cases = {
      {"", "response error: incomplete JSON (at offset 0)"},
      {small.substr(0, 70), "\nincomplete JSON (at offset 70)"},
      {small + " x", "\nextra data (at offset " + std::to_string(small.size() + 1) + ")"},
      {large.substr(0, 1500000), "\nincomplete JSON (at offset 1500000)"},
      {large + "]", "\nextra data (at offset " + std::to_string(large.size()) + ")"},
  };
  for (const auto& c : cases) {
    testing::FakeSession session;
    session.replies.push_back(c.raw);
    auto response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
    ASSERT_FALSE(response) << c.message;
    EXPECT_EQ(response.error().message, c.message);
  }
  // The whole answer reads, large or small.
  for (const std::string& raw : {small, large}) {
    testing::FakeSession session;
    session.replies.push_back(raw);
    auto response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
    ASSERT_TRUE(response) << response.error().message;
    // Both sizes flatten the row the same way: children dropped and properties reduced to their
    // values.
    EXPECT_EQ(EncodeJson(response->resultsMap.at("tank/a")).value_or(""),
              R"({"id":"tank/a","name":"tank/a","quota":"1G","used":"64K"})");
  }
}

// A session that hands each answer on in pieces of a given size, as the
// daemon's socket does, with or without its length ahead.
class PiecewiseSession : public testing::FakeSession {
 public:
  PiecewiseSession(std::size_t size, bool lengthKnown) : size(size), lengthKnown(lengthKnown) {}

  Result<void> CallInto(std::string_view method, std::int64_t timeout, const boost::json::value& params,
                        AnswerSink& sink) override {
    // CallRaw gives the whole answer as one text. Expect then tells the sink the total length, or
    // nothing. Take feeds it pieces of size bytes, the last one shorter, so 70 bytes in pieces of
    // 7 arrive as ten.
    auto raw = CallRaw(method, timeout, params);
    if (!raw) return Fail(raw.error());
    sink.Expect(lengthKnown ? std::optional<std::size_t>(raw->size()) : std::nullopt);
    for (std::size_t at = 0; at < raw->size(); at += size) sink.Take(std::string_view(*raw).substr(at, size));
    return {};
  }

 private:
  std::size_t size;
  bool lengthKnown;
};

// The rows of a query answer as text, or its error.
std::string queried(testing::FakeSession& session, const std::string& raw) {
  session.replies.push_back(raw);
  auto response = QueryApi(session, "pool.dataset", {}, {}, {}, {});
  if (!response) return "error: " + response.error().message;
  std::string rows;
  for (const auto& id : response->strKeys) rows += EncodeJson(response->resultsMap.at(id)).value_or("?") + "\n";
  return rows;
}

// The answers cover good small and large ones, empty and blank text, cuts and extra data, and a
// server error. They also cover an error of null beside a result, a result that is an object or is
// missing, a top-level array and a non-object row.
TEST(QueryApi, AnswersReadInPiecesGiveWhatWholeAnswersGive) {
  std::string dataset =
      R"({"id":"tank/a","name":"tank/a","children":[{"id":"tank/a/b","used":{"value":"1K","parsed":1024}}],)"
      R"("used":{"value":"64K","rawvalue":"65536","parsed":65536,"source":"NONE"}})";
  std::string small = R"({"jsonrpc":"2.0","id":1,"result":[)" + dataset + "]}";
  std::string large = R"({"jsonrpc":"2.0","id":1,"result":[)" + dataset;
  while (large.size() < 2 * 1024 * 1024) large += "," + dataset;
  large += "]}";
  const std::vector<std::string> answers = {
      small,
      large,
      "",
      " ",
      small.substr(0, 70),
      small + " x",
      large.substr(0, 1500000),
      large + "]",
      R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"Invalid filter","data":{"reason":"bad"}}})",
      R"({"jsonrpc":"2.0","id":1,"error":null,"result":[]})",
      R"({"jsonrpc":"2.0","id":1,"result":{"id":"tank"}})",
      R"({"jsonrpc":"2.0","id":1})",
      R"([1,2])",
      R"({"jsonrpc":"2.0","id":1,"result":[1]})",
      R"({"jsonrpc":"2.0","id":1,"result":[]})",
  };
  for (const std::string& raw : answers) {
    testing::FakeSession whole;
    const std::string expected = queried(whole, raw);
    // Pieces of 7 split tokens across calls to Take, and pieces of 65536 split the large answer
    // into over thirty.
    for (std::size_t size : {std::size_t{7}, std::size_t{65536}}) {
      for (bool lengthKnown : {true, false}) {
        PiecewiseSession pieces(size, lengthKnown);
        EXPECT_EQ(queried(pieces, raw), expected) << raw.substr(0, 80) << " in pieces of " << size;
        EXPECT_EQ(pieces.CallLines(), whole.CallLines());
      }
    }
  }
}

TEST(QueryApi, DebugPrintsParametersAndEmptyResult) {
  testing::FakeSession session;
  session.QueueResult("[]");
  // With debug on, the encoded parameters and a line saying the result list was empty are printed
  // on standard output.
  SetDebug(true);
  ::testing::internal::CaptureStdout();
  auto response = QueryApi(session, "sharing.nfs", {"/mnt/a"}, {"path"}, {}, {});
  std::string printed = ::testing::internal::GetCapturedStdout();
  // Debug is switched off before any check, so a failing assertion cannot leave it on for later
  // tests.
  SetDebug(false);
  ASSERT_TRUE(response);
  EXPECT_TRUE(response->resultsMap.empty());
  // Only the filter list is printed, because sharing.nfs sends no options.
  EXPECT_EQ(printed, "[[[\"path\",\"in\",[\"/mnt/a\"]]]]\nresultsList was empty\n");
}

}  // namespace
}  // namespace qx
