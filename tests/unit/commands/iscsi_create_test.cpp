/*
 * Checks that undoIscsiCreateList deletes only what the recorded create calls returned. Update
 * records and create records with no results are skipped. Target ids go out in one bulk job, and
 * each extent is deleted with its own direct call on the fake session.
 */
#include "commands/iscsi_create.h"

#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "util/json.h"

namespace qx::commands {
namespace {

using testing::FakeSession;

// Turns JSON array text into its elements so record results can be written inline; the text must
// parse as an array.
std::vector<boost::json::value> values(const std::string& jsonArray) {
  auto parsed = ParseJson(jsonArray);
  const auto& array = parsed->as_array();
  return {array.begin(), array.end()};
}

// The undo deletes what each creation made, several as one bulk job it does
// not wait for; updates and empty creations are left alone, failures ignored.
TEST(UndoIscsiCreateList, DeletesWhatWasCreated) {
  std::vector<typeApiCallRecord> records{
      {"iscsi.target.create", {}, values(R"([{"id":1,"alias":"a"},{"id":2,"alias":"b"}])"), {}},
      {"iscsi.target.update", {}, values(R"([{"id":3}])"), {}},
      {"iscsi.extent.create", {}, values(R"([{"id":5,"disk":"zvol/a"}])"), values(R"(["refused"])")},
      {"iscsi.extent.create", {}, {}, {}},
  };
  FakeSession session;
  session.responder = [](const testing::RecordedCall& call) -> FakeSession::Reply {
    // Only the bulk call answers with a job number, 44, which must end up in session.jobs; each
    // direct call fails, and the undo still returns normally.
    if (call.kind == "async") return std::string(R"({"jsonrpc":"2.0","id":1,"result":44})");
    return Fail("extent 5 is busy");
  };
  undoIscsiCreateList(session, records);
  ASSERT_EQ(session.calls.size(), 2u);
  EXPECT_EQ(session.calls[0].kind, "async");
  EXPECT_EQ(session.calls[0].method, "core.bulk");
  // Each target id becomes its own one-element argument list inside the single core.bulk call.
  EXPECT_EQ(session.calls[0].params, R"(["iscsi.target.delete",[[1],[2]]])");
  EXPECT_EQ(session.calls[1].method, "iscsi.extent.delete");
  EXPECT_EQ(session.calls[1].params, "[5]");
  EXPECT_EQ(session.calls[1].timeout, 120);
  EXPECT_EQ(session.jobs, std::vector<JobNumber>{44});
}

}  // namespace
}  // namespace qx::commands
