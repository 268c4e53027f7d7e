/*
 * Tests how portal and initiator arguments become ids. Numeric text is taken as the id with no
 * call. Other text is looked up with an iscsi query on a FakeSession; when nothing matches it is
 * created, and it is queried again when the create returns no id. sent renders each recorded call
 * as method plus JSON params so whole call sequences can be compared.
 */
#include "commands/iscsi_lookup.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"

namespace qx::commands {
namespace {

using testing::FakeSession;

// What one lookup sent: method and parameters of every call, in order.
std::vector<std::string> sent(const FakeSession& session) {
  std::vector<std::string> out;
  for (const auto& call : session.calls) out.push_back(call.method + " " + call.params);
  return out;
}

TEST(LookupPortalIdOrCreate, NumbersAreIdsWithoutACall) {
  // Signed text counts too: +7 gives 7 and -1 gives -1, with no server call.
  for (const char* text : {"7", "+7", "-1"}) {
    FakeSession session;
    auto id = LookupPortalIdOrCreate(session, 3260, text);
    ASSERT_TRUE(id.has_value()) << text;
    EXPECT_EQ(*id, std::stoll(text)) << text;
    EXPECT_TRUE(session.calls.empty()) << text;
  }
}

TEST(LookupPortalIdOrCreate, EmptyTextFails) {
  FakeSession session;
  auto id = LookupPortalIdOrCreate(session, 3260, "");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().message, "Portal was not specified (use ':' for the default portal)");
  EXPECT_TRUE(session.calls.empty());
}

TEST(LookupPortalIdOrCreate, FoundPortalOnTheServerHost) {
  FakeSession session;
  session.host = "10.1.2.3:8443";
  session.QueueResult(R"([{"listen":[{"ip":"10.1.2.3","port":3261}]},{"id":5},{"id":6}])");
  auto id = LookupPortalIdOrCreate(session, 3260, ":3261");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  // The first row has no id and is passed over; the next one, 5, is taken before 6.
  EXPECT_EQ(*id, 5);
  EXPECT_EQ(sent(session),
            std::vector<std::string>{R"(iscsi.portal.query [[["listen","=",[{"ip":"10.1.2.3","port":3261}]]],{}])"});
  EXPECT_EQ(session.calls[0].timeout, 120);
}

// The default port is left to the server; any other is sent.
TEST(LookupPortalIdOrCreate, CreatesAMissingPortal) {
  // The query always names a port and fills in 3260 when none is given, while the create sends the
  // port only when it differs from the default passed as 3260.
  struct Case {
    std::string portal;
    std::string listen;
    std::string created;
  } cases[] = {
      {"10.0.0.8:3260", R"([{"ip":"10.0.0.8","port":3260}])", R"([{"ip":"10.0.0.8"}])"},
      {"10.0.0.8", R"([{"ip":"10.0.0.8","port":3260}])", R"([{"ip":"10.0.0.8"}])"},
      {"10.0.0.8:3261", R"([{"ip":"10.0.0.8","port":3261}])", R"([{"ip":"10.0.0.8","port":3261}])"},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.QueueResult("[]");
    // The create's reply carries id 9, which is returned without another query.
    session.QueueResult(R"({"id":9,"listen":[{"ip":"10.0.0.8","port":3260}]})");
    auto id = LookupPortalIdOrCreate(session, 3260, c.portal);
    ASSERT_TRUE(id.has_value()) << c.portal << ": " << id.error().message;
    EXPECT_EQ(*id, 9);
    EXPECT_EQ(sent(session), (std::vector<std::string>{R"(iscsi.portal.query [[["listen","=",)" + c.listen + "]],{}]",
                                                       R"(iscsi.portal.create [{"listen":)" + c.created + "}]"}))
        << c.portal;
  }
}

TEST(LookupPortalIdOrCreate, LooksUpAgainWhenTheCreationGivesNoId) {
  FakeSession session;
  // The create answers true rather than an object, so the portal is queried again with the created
  // listen, which omits the default port; the id is read even from the string "12".
  session.QueueResult("[]");
  session.QueueResult("true");
  session.QueueResult(R"([{"id":"12"}])");
  auto id = LookupPortalIdOrCreate(session, 3260, "10.0.0.8");
  ASSERT_TRUE(id.has_value()) << id.error().message;
  EXPECT_EQ(*id, 12);
  EXPECT_EQ(sent(session).back(), R"(iscsi.portal.query [[["listen","=",[{"ip":"10.0.0.8"}]]],{}])");
}

TEST(LookupPortalIdOrCreate, ErrorsOfTheCallsAreReturned) {
  FakeSession query;
  query.replies.push_back(Fail("connection lost"));
  // The query's failure message comes back unchanged; the bare ':' is accepted as text and reaches
  // the server.
  EXPECT_EQ(LookupPortalIdOrCreate(query, 3260, ":").error().message, "connection lost");

  FakeSession create;
  create.QueueResult("[]");
  // A JSON-RPC error reply fails the lookup, and its message appears within the error text.
  create.replies.push_back(R"({"jsonrpc":"2.0","id":1,"error":{"code":22,"message":"bad listen"}})");
  auto id = LookupPortalIdOrCreate(create, 3260, "10.0.0.8");
  ASSERT_FALSE(id.has_value());
  EXPECT_NE(id.error().message.find("bad listen"), std::string::npos) << id.error().message;

  FakeSession badJson;
  // This malformed JSON text fails the lookup before any call is sent.
  auto parsed = LookupPortalIdOrCreate(badJson, 3260, "[{\"ip\":");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_TRUE(badJson.calls.empty());
}

TEST(LookupInitiatorOrCreateBlank, FindsOrCreatesByComment) {
  // A number is taken as the id; other text is a comment to match, and empty text queries without
  // a filter and takes the first id. When a create returns null, a second query runs; if that also
  // finds nothing, the id is -1 and no error is raised.
  struct Case {
    std::string text;
    std::vector<std::string> answers;  // JSON results, in call order
    std::int64_t id;
    std::vector<std::string> calls;
  } cases[] = {
      {"4", {}, 4, {}},
      {"lab", {R"([{"id":3,"comment":"lab"}])"}, 3, {R"(iscsi.initiator.query [[["comment","=","lab"]],{}])"}},
      {"", {R"([{"id":1},{"id":2}])"}, 1, {R"(iscsi.initiator.query [[],{}])"}},
      {"",
       {"[]", R"({"id":7,"comment":""})"},
       7,
       {R"(iscsi.initiator.query [[],{}])", R"(iscsi.initiator.create [{"comment":""}])"}},
      {"lab",
       {"[]", "null", "[]"},
       -1,
       {R"(iscsi.initiator.query [[["comment","=","lab"]],{}])", R"(iscsi.initiator.create [{"comment":"lab"}])",
        R"(iscsi.initiator.query [[["comment","=","lab"]],{}])"}},
  };
  for (const auto& c : cases) {
    FakeSession session;
    for (const auto& answer : c.answers) session.QueueResult(answer);
    auto id = LookupInitiatorOrCreateBlank(session, c.text);
    ASSERT_TRUE(id.has_value()) << c.text << ": " << id.error().message;
    EXPECT_EQ(*id, c.id) << c.text;
    EXPECT_EQ(sent(session), c.calls) << c.text;
  }
}

}  // namespace
}  // namespace qx::commands
