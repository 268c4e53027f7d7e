#include "commands/nfs.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"

namespace qx::commands {
namespace {

using testing::FakeSession;

// The id a share query's answer gives, and whether a share counts as found.
TEST(LookupNfsIdByPath, IdFromTheFirstShare) {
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
    auto found = LookupNfsIdByPath(session, "/mnt/p/a", nullptr);
    ASSERT_TRUE(found.has_value()) << c.answer << ": " << found.error().message;
    EXPECT_EQ(found->id, c.id) << c.answer;
    EXPECT_EQ(found->found, c.found) << c.answer;
    ASSERT_EQ(session.calls.size(), 1u);
    EXPECT_EQ(session.calls[0].method, "sharing.nfs.query");
    EXPECT_EQ(session.calls[0].params, R"([[["path","in",["/mnt/p/a"]]]])");
  }
}

TEST(LookupNfsIdByPath, CopiesTheShareIntoTheMap) {
  FakeSession session;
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
  auto empty = LookupNfsIdByPath(session, "", nullptr);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message, "Error looking up NFS share: no path was specified");
  EXPECT_TRUE(session.calls.empty());

  session.replies.push_back(Fail("connection lost"));
  auto failed = LookupNfsIdByPath(session, "/mnt/p/a", nullptr);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "API error: connection lost");
}

}  // namespace
}  // namespace qx::commands
