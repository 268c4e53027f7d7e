/*
 * Unit tests for the API call layer, run against a FakeSession that is given replies to hand back
 * and records what each call sent: method, timeout and encoded parameters. They check that login
 * happens once and before anything is sent. They check how a raw reply, a server error or a
 * transport failure becomes an ApiReply or a job number. They also check how ids, integers and
 * copies are taken out of JSON values.
 */
#include "api/api_call.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "util/json.h"

namespace qx {
namespace {

namespace json = boost::json;
using testing::FakeSession;

// The second MaybeLogin finds the session logged in already, so the count stays at one.
TEST(MaybeLogin, LogsInOnlyWhenNeeded) {
  FakeSession session;
  ASSERT_TRUE(MaybeLogin(session));
  ASSERT_TRUE(MaybeLogin(session));
  EXPECT_EQ(session.logins, 1);
}

// A session whose login fails.
class RefusingSession : public FakeSession {
 public:
  // The message ends in a line feed, and the test checks that it comes back unchanged.
  Result<void> Login() override { return Fail("Hostname was not provided\n"); }
};

TEST(ApiCall, LoginFailureStopsBeforeSending) {
  RefusingSession session;
  auto reply = ApiCall(session, "pool.dataset.query", 120, json::array{});
  ASSERT_TRUE(reply.error);
  EXPECT_EQ(reply.error->message, "Hostname was not provided\n");
  EXPECT_TRUE(session.calls.empty());
  auto job = ApiCallAsync(session, "pool.dataset.delete", json::array{"tank/a"});
  ASSERT_FALSE(job);
  EXPECT_TRUE(session.calls.empty());
}

// Each case gives the reply, the raw text expected back and the error expected. Raw text is kept
// even with an error, and an empty reply is no error. An error member that is not an object gives
// a line feed and "Error " with nothing after it. A code and message give a line feed, "Error 2",
// a line feed, "m" and a line feed. A transport failure keeps its own message and leaves raw
// empty.
TEST(ApiCall, ServerAndTransportOutcomes) {
  struct Case {
    FakeSession::Reply reply;
    std::string raw;
    std::optional<std::string> error;
  } cases[] = {
      {std::string(R"({"id":1,"result":[]})"), R"({"id":1,"result":[]})", std::nullopt},
      {std::string(""), "", std::nullopt},
      {std::string(R"({"id":1,"error":"x"})"), R"({"id":1,"error":"x"})", "\nError "},
      {std::string(R"({"id":1,"error":null})"), R"({"id":1,"error":null})", "\nError "},
      {std::string(R"({"error":{"code":2,"message":"m"}})"), R"({"error":{"code":2,"message":"m"}})", "\nError 2\nm\n"},
      {Fail("Error: Request timed out (exceeded 2m0s)"), "", "Error: Request timed out (exceeded 2m0s)"},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.replies.push_back(c.reply);
    auto reply = ApiCall(session, "m.query", 45, json::array{1, "a"});
    EXPECT_EQ(reply.raw, c.raw);
    EXPECT_EQ(reply.error.has_value(), c.error.has_value());
    if (reply.error && c.error) {
      EXPECT_EQ(reply.error->message, *c.error);
    }
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].method, "m.query");
    EXPECT_EQ(session.calls[0].timeout, 45);
    // Parameters are sent as compact JSON text with no spaces.
    EXPECT_EQ(session.calls[0].params, R"([1,"a"])");
  }
}

TEST(ApiCall, UndecodableResponseFailsWithLineFeedAndDecoderMessage) {
  FakeSession session;
  session.replies.push_back(std::string("{nope"));
  auto reply = ApiCall(session, "m", 0, json::array{});
  ASSERT_TRUE(reply.error);
  // The decoder's own message is reused, so the test does not depend on its wording.
  EXPECT_EQ(reply.error->message, std::string("\n").append(ParseJson("{nope").error().message));
  EXPECT_EQ(reply.raw, "{nope");
}

TEST(ApiCallAsync, ReturnsTheSessionsJobNumber) {
  FakeSession session;
  session.QueueResult("42");
  // QueueResult's 42 is read as the job number, and the session also lists it among its jobs.
  auto job = ApiCallAsync(session, "replication.run_onetime", json::array{json::object{}});
  ASSERT_TRUE(job);
  EXPECT_EQ(*job, 42);
  EXPECT_EQ(session.jobs, std::vector<JobNumber>{42});
  EXPECT_TRUE(session.skipped.empty());
}

TEST(ApiCallAsync, RefusedJobStartIsAnError) {
  FakeSession session;
  session.replies.push_back(std::string(R"({"id":1,"error":{"code":13,"message":"Permission denied"}})"));
  auto job = ApiCallAsync(session, "pool.dataset.delete", json::array{"tank/a"});
  ASSERT_FALSE(job);
  // A refused start has the same error form as ApiCall, and no job is recorded.
  EXPECT_EQ(job.error().message, "\nError 13\nPermission denied\n");
  EXPECT_TRUE(session.jobs.empty());
}

// Numbers come back as themselves, 2.5 too, and an object gives its id member even when that is
// null. An array gives what its first element gives, looked into again for nested arrays. Anything
// else gives none, an empty array included.
TEST(GetIdFromObject, Cases) {
  struct Case {
    std::string value;
    std::optional<std::string> want;
  } cases[] = {
      {"5", "5"},
      {"2.5", "2.5"},
      {R"({"id":"tank/a","name":"x"})", R"("tank/a")"},
      {R"({"name":"x"})", std::nullopt},
      {R"({"id":null})", "null"},
      {R"([{"id":3},{"id":4}])", "3"},
      {R"([[7]])", "7"},
      {"[]", std::nullopt},
      {R"("id")", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    auto id = GetIdFromObject(*ParseJson(c.value));
    ASSERT_EQ(id.has_value(), c.want.has_value()) << c.value;
    if (id) {
      EXPECT_EQ(*EncodeJson(*id), *c.want) << c.value;
    }
  }
  // An int64 stays an int64 rather than turning into a double.
  EXPECT_EQ(GetIdFromObject(json::value(std::int64_t{12}))->as_int64(), 12);
}

// Doubles are cut toward zero. Strings take a sign, 0x, 0o, 0b or a leading 0 for octal, in either
// case, and single underscores between digits, also right after a prefix. "08" fails because 8 is
// no octal digit. The int64 range is kept exactly, and one past it, a leading space or a
// non-number value gives the default -7.
TEST(GetIntegerFromJsonObjectOr, Cases) {
  struct Case {
    json::value member;
    std::int64_t want;
  } cases[] = {
      {1.9, 1},
      {-1.9, -1},
      {std::int64_t{-12}, -12},
      {"0x10", 16},
      {"0X1f", 31},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0b101", 5},
      {"-0b11", -3},
      {"+42", 42},
      {"0", 0},
      {"1_000", 1000},
      {"0x_ff", 255},
      {"0_7", 7},
      {"9223372036854775807", 9223372036854775807},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      // Failures give the default.
      {"abc", -7},
      {"", -7},
      {"08", -7},
      {"0x", -7},
      {"1__0", -7},
      {"_10", -7},
      {"10_", -7},
      {"9223372036854775808", -7},
      {" 1", -7},
      {true, -7},
      {nullptr, -7},
      {json::array{1}, -7},
  };
  for (const auto& c : cases) {
    json::object object{{"n", c.member}};
    EXPECT_EQ(GetIntegerFromJsonObjectOr(object, "n", -7), c.want) << TextForm(c.member);
  }
  EXPECT_EQ(GetIntegerFromJsonObjectOr(json::object{}, "n", 99), 99);
}

TEST(DeepCopy, IsIndependentAndKeepsIntegersExact) {
  constexpr std::int64_t kBig = (std::int64_t{1} << 53) + 1;  // no double holds it
  json::value original = json::object{{"n", kBig}, {"d", 2.5}, {"list", json::array{1, "a"}}};
  auto copy = DeepCopy(original);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, original);
  // is_int64 shows that the copy did not pass through a double.
  ASSERT_TRUE(copy->at("n").is_int64());
  EXPECT_EQ(copy->at("n").as_int64(), kBig);
  EXPECT_TRUE(copy->at("d").is_double());
  copy->at("list").as_array().push_back(2);
  EXPECT_EQ(original.at("list").as_array().size(), 2u);
  EXPECT_TRUE(DeepCopy(json::value(nullptr))->is_null());
  // An infinite double cannot be copied, and gives an error instead.
  EXPECT_FALSE(DeepCopy(json::value(std::numeric_limits<double>::infinity())));
}

}  // namespace
}  // namespace qx
