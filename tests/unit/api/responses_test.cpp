/*
 * Tests for the helpers that read API responses: turning an error member into printable text,
 * splitting a response into result and error lists, reading a job number, joining errors into one,
 * and collecting errors and successful results from job records. Each test runs a table of raw
 * JSON text through one helper and compares the output with the expected text, or with the JSON
 * that written re-encodes. Unparseable, non-object and null inputs sit in the tables beside the
 * normal cases, so the empty or failed outcome for each is fixed as well.
 */
#include "api/responses.h"

#include <gtest/gtest.h>

#include "util/json.h"

namespace qx {
namespace {

namespace json = boost::json;

// Packs the values into one compact JSON array so lists compare as text; EncodeJson writes object
// keys in sorted order, which is why the bulk case expects error, job_id, result although the
// input lists job_id first.
std::string written(const std::vector<json::value>& values) {
  json::array array(values.begin(), values.end());
  return *EncodeJson(array);
}

// Any response without an error member gives an empty string, and an error that is not an object
// gives only the header. Otherwise a present code and a present message are each followed by a
// line feed, and data.reason comes last with no line feed after it. For example code 22, message m
// and reason r give "\nError 22\nm\nr". A null code prints as <nil>, a numeric code keeps its JSON
// spelling (1e+06), and a message with no code takes the code's place.
TEST(ExtractApiError, Cases) {
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"", ""},
      {R"({"jsonrpc":"2.0","id":1,"result":[]})", ""},
      {R"([1,2])", ""},
      {R"({"error":"boom"})", "\nError "},
      {R"({"error":null})", "\nError "},
      {R"({"error":{"code":22,"message":"Invalid params"}})", "\nError 22\nInvalid params\n"},
      {R"({"error":{"code":22,"message":"m","data":{"reason":"[EINVAL] bad"}}})", "\nError 22\nm\n[EINVAL] bad"},
      {R"({"error":{"code":null,"data":{"reason":"r"}}})", "\nError <nil>\nr"},
      {R"({"error":{"message":"only"}})", "\nError only\n"},
      {R"({"error":{"data":"not an object"}})", "\nError "},
      {R"({"error":{"code":1e+06}})", "\nError 1e+06\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractApiError(c.raw), c.want) << c.raw;
}

// Unparseable text is not read as "no error": the result is a line feed followed by the same
// message ParseJson reports for that text.
TEST(ExtractApiError, UndecodableBytesGiveLineFeedAndDecoderMessage) {
  std::string text = ExtractApiError("{not json");
  ASSERT_GT(text.size(), 1u);
  EXPECT_EQ(text[0], '\n');
  EXPECT_EQ(text.substr(1), ParseJson("{not json").error().message);
}

// An object result becomes a one-element list, an array result is taken element by element, and a
// scalar result gives nothing. The error member follows the same rule, except that an empty object
// gives nothing. In the flattened case the non-object element "skipped" is dropped, and an error
// array inside a record is spread into separate entries.
TEST(GetResultsAndErrorsFromApiResponse, Cases) {
  struct Case {
    std::string raw;
    std::string results;
    std::string errors;
  } cases[] = {
      {"not json", "[]", "[]"},
      {"[1]", "[]", "[]"},
      {R"({"result":{"id":1}})", R"([{"id":1}])", "[]"},
      {R"({"result":[],"error":[{"code":1}]})", "[]", R"([{"code":1}])"},
      {R"({"error":{}})", "[]", "[]"},
      {R"({"error":"text","result":"scalar"})", "[]", "[]"},
      {R"({"error":{"code":2},"result":[1,"a",{"x":1}]})", R"([1,"a",{"x":1}])", R"([{"code":2}])"},
      // A list of bulk job records is flattened one level; the outer error
      // is dropped.
      {R"({"error":{"code":9},"result":[
          {"method":"core.bulk","result":[{"a":1},{"b":2}],"error":{"code":3}},
          "skipped",
          {"method":"other","result":{"c":3},"error":[{"code":4},{"code":5}]}]})",
       R"([{"a":1},{"b":2},{"c":3}])", R"([{"code":3},{"code":4},{"code":5}])"},
      // A bulk job record itself: its items are the results, as they are.
      {R"({"method":"core.bulk","state":"SUCCESS","result":[
          {"job_id":5,"result":{"id":"a"},"error":null},{"job_id":6,"result":null,"error":"[EEXIST] b"}]})",
       R"([{"error":null,"job_id":5,"result":{"id":"a"}},{"error":"[EEXIST] b","job_id":6,"result":null}])", "[]"},
  };
  for (const auto& c : cases) {
    auto split = GetResultsAndErrorsFromApiResponseRaw(c.raw);
    EXPECT_EQ(written(split.results), c.results) << c.raw;
    EXPECT_EQ(written(split.errors), c.errors) << c.raw;
  }
  // The variant taking an already parsed value accepts a null pointer and returns two empty lists.
  auto none = GetResultsAndErrorsFromApiResponse(nullptr);
  EXPECT_TRUE(none.results.empty() && none.errors.empty());
}

// A numeric result is truncated toward zero, so 17.9 gives 17 and -3.5 gives -3. A string or null
// result, a missing result and a response that is not an object each fail with their own message.
TEST(GetJobNumber, Cases) {
  struct Case {
    std::string raw;
    JobNumber want;
    std::string error;
  } cases[] = {
      {R"({"result":17})", 17, ""},
      {R"({"result":17.9})", 17, ""},
      {R"({"result":-3.5})", -3, ""},
      {R"({"result":"17"})", -1, "result in response was not a job number"},
      {R"({"result":null})", -1, "result in response was not a job number"},
      {R"({"error":{"code":1}})", -1, "result was not found in response"},
      {R"([17])", -1, "response was not a json object"},
  };
  for (const auto& c : cases) {
    auto job = GetJobNumber(c.raw);
    if (c.error.empty()) {
      ASSERT_TRUE(job) << c.raw;
      EXPECT_EQ(*job, c.want) << c.raw;
    } else {
      ASSERT_FALSE(job) << c.raw;
      EXPECT_EQ(job.error().message, c.error) << c.raw;
    }
  }
  EXPECT_EQ(GetJobNumberFromObject(nullptr).error().message, "response was nil");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, since it would round to ...992.
  // Exact equality therefore shows that an int64 result is read as an integer and not through a
  // double.
  json::value madeInteger = json::object{{"result", std::int64_t{9007199254740993}}};
  EXPECT_EQ(*GetJobNumberFromObject(&madeInteger), 9007199254740993);
  // Unparseable text also fails; its message is not checked here.
  EXPECT_FALSE(GetJobNumber("{oops"));
}

// An empty list is success; otherwise every message is prefixed with a line feed and the results
// are joined into one error.
TEST(MakeErrorFromList, Cases) {
  EXPECT_TRUE(MakeErrorFromList({}));
  EXPECT_EQ(MakeErrorFromList({Error{"a"}}).error().message, "\na");
  EXPECT_EQ(MakeErrorFromList({Error{"a"}, Error{"b"}}).error().message, "\na\nb");
}

// The state does not gate the errors: a string error is reported even on SUCCESS. A FAILED record
// whose error is null, an empty string or an empty object falls back to "Job #N failed", with N
// being the number passed in (7). Object errors get the ExtractApiError format, and an error array
// gives one entry per element. For core.bulk records the record's own error comes first, then each
// item's non-empty error in order. An item that is itself a bulk record contributes its own error
// and then its inner items. Empty text gives no errors.
TEST(GetJobRecordErrors, Cases) {
  struct Case {
    std::string record;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {R"({"state":"SUCCESS","result":true,"error":null})", {}},
      {R"({"state":"FAILED","error":"[EFAULT] reason"})", {"[EFAULT] reason"}},
      {R"({"state":"SUCCESS","error":"[EFAULT] late"})", {"[EFAULT] late"}},
      {R"({"state":"FAILED","error":null})", {"Job #7 failed"}},
      {R"({"state":"FAILED","error":""})", {"Job #7 failed"}},
      {R"({"state":"FAILED","error":{}})", {"Job #7 failed"}},
      {R"({"state":"FAILED","error":{"code":5,"message":"m"}})", {"\nError 5\nm\n"}},
      {R"({"state":"SUCCESS","error":[{"message":"a"},{"message":"b"}]})", {"\nError a\n", "\nError b\n"}},
      {R"({"method":"core.bulk","state":"SUCCESS","error":null,"result":[
          {"job_id":1,"result":{"id":"x"},"error":null},
          {"job_id":2,"result":null,"error":"[EEXIST] two"},
          {"job_id":3,"result":null,"error":""},
          {"job_id":4,"result":null,"error":{"message":"four"}}]})",
       {"[EEXIST] two", "\nError four\n"}},
      {R"({"method":"core.bulk","state":"FAILED","error":"[EFAULT] bulk","result":[
          {"job_id":1,"result":null,"error":"[ENOENT] one"}]})",
       {"[EFAULT] bulk", "[ENOENT] one"}},
      // An element that is itself a bulk record: each error once, nested
      // items after their element.
      {R"({"method":"core.bulk","state":"SUCCESS","error":null,"result":[
          {"method":"core.bulk","result":[{"result":null,"error":{"message":"inner"}}],
           "error":{"message":"outer"}},
          {"job_id":2,"result":null,"error":"[EEXIST] two"}]})",
       {"\nError outer\n", "\nError inner\n", "[EEXIST] two"}},
      {R"({"method":"core.bulk","state":"FAILED","error":{"message":"whole"},"result":[
          {"method":"core.bulk","result":[],"error":{"message":"element"}}]})",
       {"\nError whole\n", "\nError element\n"}},
      // Items of a job that is not a bulk job are not items.
      {R"({"method":"pool.dataset.delete","state":"SUCCESS","result":[{"error":"x"}]})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(GetJobRecordErrors(c.record, 7), c.want) << c.record;
}

// An item contributes its result value, unwrapped, only when its error is empty. Items with a
// string error and non-object items are skipped, and item 3 counts even though it has no error
// member at all.
TEST(GetBulkItemResults, UnwrapsSuccessfulItems) {
  std::string record = R"({"method":"core.bulk","state":"SUCCESS","result":[
      {"job_id":1,"result":{"id":"a"},"error":null},
      {"job_id":2,"result":null,"error":"[EEXIST] b"},
      "odd",
      {"job_id":3,"result":[1,2]}]})";
  EXPECT_EQ(written(GetBulkItemResults(record)), R"([{"id":"a"},[1,2]])");
  // Items are only read from core.bulk records; any other method, and unparseable text, give an
  // empty list.
  EXPECT_TRUE(GetBulkItemResults(R"({"method":"x","result":[{"result":1}]})").empty());
  EXPECT_TRUE(GetBulkItemResults("junk").empty());
}

}  // namespace
}  // namespace qx
