/*
 * Checks the query layer from both ends: IdentifyObject classifies command arguments, and
 * makeQueryFilter and makeQueryOptions build what is sent to the server. The rest checks how an
 * answer becomes flat objects. ReadQueryResponse decodes and flattens in one pass, and must give
 * the same objects and key lists as parsing the whole answer and then calling FlattenQueryResults.
 * GetListFromQueryResponse turns the flattened map into ordered rows. The remaining helpers look
 * up, key or delete entries of that same typeQueryResponse. Most tests are tables: each row is fed
 * through the function and compared as encoded JSON text.
 */
#include "api/query.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "util/debug.h"
#include "util/json.h"

namespace qx {
namespace {

namespace json = boost::json;

// An encoding failure becomes a marked text carrying the error message, so a bad value shows up in
// the failing expectation instead of stopping the test.
std::string written(const json::value& value) {
  auto text = EncodeJson(value);
  return text ? *text : "<unencodable: " + text.error().message + ">";
}

// A parse failure or a non-array records a nonfatal failure showing the text, then yields an empty
// array, so the caller's own checks still run and fail.
json::array decodeArray(std::string_view text) {
  auto value = ParseJson(text);
  EXPECT_TRUE(value && value->is_array()) << text;
  return value && value->is_array() ? value->get_array() : json::array{};
}

TEST(IdentifyObject, ClassifiesArguments) {
  struct Case {
    std::string text, kind, value;
  };
  // Signed integers, "+7" included, are ids kept as written. A leading slash makes a share. A
  // leading "@" is a bare snapshot name with the "@" removed. "name@snap" is a snapshot, and an
  // empty part after "@" is an error. Trailing slashes are stripped, so "p//" ends as the pool
  // "p". "12a" and a number too large for 64 bits fall through to pool.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"42", "id", "42"},
      {"-7", "id", "-7"},
      {"+7", "id", "+7"},
      {"/mnt/p/a", "share", "/mnt/p/a"},
      {"@s", "snapshot_only", "s"},
      {"p/a@s", "snapshot", "p/a@s"},
      {"p@s", "snapshot", "p@s"},
      {"p/a@", "error", "p/a@"},
      {"p", "pool", "p"},
      {"p/a", "dataset", "p/a"},
      {"p/a/", "dataset", "p/a"},
      {"p//", "pool", "p"},
      {"p/", "pool", "p"},
      {"12a", "pool", "12a"},
      {"99999999999999999999", "pool", "99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto got = IdentifyObject(c.text);
    // Streaming the argument text names the failing row, since the rows have no other label.
    EXPECT_EQ(got.kind, c.kind) << c.text;
    EXPECT_EQ(got.value, c.value) << c.text;
  }
}

TEST(MakeQueryFilter, BuildsFilterLists) {
  struct Case {
    std::vector<std::string> entries, types;
    bool recurse;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, {}, false, R"([])"},
      {{"p/a"}, {"name"}, false, R"([["name","in",["p/a"]]])"},
      {{"p/a", "p/b"}, {"name", "name"}, false, R"([["name","in",["p/a","p/b"]]])"},
      {{"p/a", "p/b", "q"},
       {"name", "name", "pool"},
       false,
       R"([["OR",[["name","in",["p/a","p/b"]],["pool","in",["q"]]]]])"},
      // Groups in order of first appearance, entries in their order.
      {{"a", "q", "b"}, {"name", "pool", "name"}, false, R"([["OR",[["name","in",["a","b"]],["pool","in",["q"]]]]])"},
      // Three groups: the OR chain leans left.
      {{"a", "q", "7"},
       {"name", "pool", "id"},
       false,
       R"([["OR",[["OR",[["name","in",["a"]],["pool","in",["q"]]]],["id","in",[7]]]]])"},
      {{"p/a"}, {"dataset"}, true, R"([["OR",[["dataset","=","p/a"],["dataset","^","p/a/"]]]])"},
      {{"p/a", "p/b"},
       {"dataset", "dataset"},
       true,
       R"([["OR",[["OR",[["OR",[["dataset","=","p/a"],["dataset","^","p/a/"]]],["dataset","=","p/b"]]],["dataset","^","p/b/"]]]])"},
      {{"p/a"}, {"dataset"}, false, R"([["dataset","in",["p/a"]]])"},
      {{"p/a"}, {"name"}, true, R"([["name","in",["p/a"]]])"},
      {{"12", "-3", "007"}, {"id", "id", "id"}, false, R"([["id","in",[12,-3,7]]])"},
      {{"[{\"ip\":\"1.2.3.4\",\"port\":3260}]"},
       {"listen"},
       false,
       R"([["listen","in",[[{"ip":"1.2.3.4","port":3260}]]]])"},
      {{"[not json"}, {"listen"}, false, R"([["listen","in",[null]]])"},
      {{"<a&b>"}, {"name"}, false, R"([["name","in",["\u003ca\u0026b\u003e"]]])"},
  };
  for (const auto& c : cases) {
    auto filter = makeQueryFilter(c.entries, c.types, c.recurse);
    // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would be
    // invalid.
    ASSERT_TRUE(filter) << c.expected << ": " << filter.error().message;
    EXPECT_EQ(written(*filter), c.expected);
  }
}

TEST(MakeQueryFilter, RejectsEmptyEntry) {
  // The whole filter fails if any entry is empty. The message names that entry's type ("pool"
  // here) and not its position.
  auto filter = makeQueryFilter({"p/a", ""}, {"name", "pool"}, false);
  ASSERT_FALSE(filter);
  EXPECT_EQ(filter.error().message, "Cannot query based on empty pool");
}

TEST(MakeQueryOptions, BuildsExtraObject) {
  struct Case {
    std::vector<std::string> names;
    bool snapshot, allProps, userProps, recurse;
    std::string expected;
  };
  // Options always sit under "extra", and "flat" is false in every row. "properties" lists the
  // names in order. A snapshot query appends "createtxg" unless it is already listed, so
  // {"createtxg","used"} is unchanged. Asking for all properties writes null whatever the names
  // are. The user-properties and recurse flags map to "user_properties" and "retrieve_children".
  const std::vector<Case> cases = {
      {{},
       false,
       false,
       false,
       false,
       R"({"extra":{"flat":false,"properties":[],"retrieve_children":false,"user_properties":false}})"},
      {{"used", "avail"},
       false,
       false,
       true,
       true,
       R"({"extra":{"flat":false,"properties":["used","avail"],"retrieve_children":true,"user_properties":true}})"},
      {{"used", "name"},
       true,
       false,
       false,
       false,
       R"({"extra":{"flat":false,"properties":["used","name","createtxg"],"retrieve_children":false,"user_properties":false}})"},
      {{"createtxg", "used"},
       true,
       false,
       false,
       false,
       R"({"extra":{"flat":false,"properties":["createtxg","used"],"retrieve_children":false,"user_properties":false}})"},
      {{},
       true,
       false,
       false,
       false,
       R"({"extra":{"flat":false,"properties":["createtxg"],"retrieve_children":false,"user_properties":false}})"},
      {{"used"},
       true,
       true,
       false,
       false,
       R"({"extra":{"flat":false,"properties":null,"retrieve_children":false,"user_properties":false}})"},
  };
  for (const auto& c : cases) {
    // A fresh params object per row, so flags set by one row cannot carry into the next.
    typeQueryParams params;
    params.shouldGetAllProps = c.allProps;
    params.shouldGetUserProps = c.userProps;
    params.shouldRecurse = c.recurse;
    EXPECT_EQ(written(makeQueryOptions(c.names, c.snapshot, params)), c.expected);
  }
}

// Flattens a result list given as JSON text.
typeQueryResponse flatten(std::string_view results, const typeQueryParams& params = {}, bool isNfs = false) {
  // Goes through decodeArray, so malformed test text gives an empty list and a recorded failure
  // rather than a crash.
  json::array list = decodeArray(results);
  return FlattenQueryResults(list, isNfs, params);
}

// Ids are looked up by text, so a numeric id 12 is found as "12". A missing id returns "<absent>",
// so the comparison fails with a readable value.
std::string flatText(const typeQueryResponse& response, const std::string& id) {
  auto found = response.resultsMap.find(id);
  return found == response.resultsMap.end() ? "<absent>" : written(found->second);
}

TEST(FlattenQueryResults, FlattensObjects) {
  // Default params show a property's "value". The second set puts "parsed" first, so
  // {"value":"1.5K","parsed":1536} flattens to 1536 instead of "1.5K".
  const typeQueryParams human;
  typeQueryParams parsedFirst;
  parsedFirst.valueOrder = kValueOrderParsedFirst;
  struct Case {
    std::string name;
    std::string results;
    typeQueryParams params;
    std::string id;
    std::string expected;
  };
  const std::string usedProperty =
      R"([{"id":"p/a","used":{"value":"1.5K","rawvalue":"1536","parsed":1536,"source":"NONE"}}])";
  // A property object collapses to one chosen member. If it has none of the wanted members it is
  // dropped. Under value-first order, "b" shows a null value that is not replaced by its parsed 3.
  // Null members are dropped and false is kept. Members of "properties" and "user_properties" are
  // lifted to the top level: a top-level member beats "properties" ("name" stays "top"), and
  // "properties" beats "user_properties" ("quota" is "1G"). Arrays are copied untouched even when
  // they hold property-like objects. Expected texts list members in key order.
  const std::vector<Case> cases = {
      {"value first", usedProperty, human, "p/a", R"({"id":"p/a","used":"1.5K"})"},
      {"parsed first", usedProperty, parsedFirst, "p/a", R"({"id":"p/a","used":1536})"},
      {"property without any named member is dropped",
       R"([{"id":"x","a":{"source":"LOCAL"},"b":{"value":null,"parsed":3}}])", human, "x", R"({"id":"x"})"},
      {"null members dropped", R"([{"id":"x","a":null,"b":false}])", human, "x", R"({"b":false,"id":"x"})"},
      {"properties and user properties",
       R"([{"id":"x","name":"top","properties":{"name":{"value":"prop"},"quota":{"value":"1G"}},
            "user_properties":{"quota":{"value":"user"},"org:tag":{"value":"t"}}}])",
       human, "x", R"({"id":"x","name":"top","org:tag":"t","quota":"1G"})"},
      {"arrays as they are", R"([{"id":"x","list":[1,{"value":2}]}])", human, "x",
       R"({"id":"x","list":[1,{"value":2}]})"},
      {"numeric id kept as sent", R"([{"id":12,"n":2}])", human, "12", R"({"id":12,"n":2})"},
  };
  for (const auto& c : cases) {
    auto response = flatten(c.results, c.params);
    EXPECT_EQ(flatText(response, c.id), c.expected) << c.name;
  }
}

TEST(FlattenQueryResults, MakesIntegersOfWholeDoubles) {
  // A whole double becomes int64 only if it fits. 1.5 is fractional and 1e20 is beyond range, so
  // both stay doubles. -9223372036854775808 is exactly INT64_MIN and becomes int64. 2^63 is one
  // past INT64_MAX and stays a double. A parsed value inside a property object is converted too.
  auto response = flatten(
      R"([{"id":"x","whole":1536,"neg":-4,"frac":1.5,"big":1e20,"min":-9223372036854775808,
           "two63":9223372036854775808,"prop":{"parsed":10737418240}}])");
  const FlatObject& flat = response.resultsMap.at("x");
  struct Case {
    std::string member;
    bool isInt;
  };
  for (const Case& c : std::vector<Case>{{"whole", true},
                                         {"neg", true},
                                         {"frac", false},
                                         {"big", false},
                                         {"min", true},
                                         {"two63", false},
                                         {"prop", true}}) {
    ASSERT_TRUE(flat.contains(c.member)) << c.member;
    EXPECT_EQ(flat.at(c.member).is_int64(), c.isInt) << c.member;
  }
  EXPECT_EQ(flat.at("min").get_int64(), INT64_MIN);
  EXPECT_EQ(flat.at("big").get_double(), 1e20);
  EXPECT_EQ(flat.at("two63").get_double(), 9223372036854775808.0);
  EXPECT_EQ(flat.at("prop").get_int64(), 10737418240);
}

TEST(FlattenQueryResults, WalksChildrenAfterTheirLevel) {
  // Objects are walked level by level: every top-level object first (p, q, r), then their children
  // (p/a, p/b), then grandchildren (p/a/x). The children list of q holds the non-object 5, and q/a
  // is then absent from both the map and the keys. The flattened p/a has no "children" member.
  auto response = flatten(R"([
    {"id":"p","children":[{"id":"p/a","children":[{"id":"p/a/x"}]},{"id":"p/b"}]},
    {"id":"q","children":[{"id":"q/a"}, 5]},
    {"id":"r"}])");
  EXPECT_EQ(response.strKeys, (std::vector<std::string>{"p", "q", "r", "p/a", "p/b", "p/a/x"}));
  EXPECT_EQ(flatText(response, "p/a"), R"({"id":"p/a"})");
  EXPECT_EQ(response.resultsMap.count("q/a"), 0u);
}

TEST(FlattenQueryResults, KeysFirstIdWinsAndSkipsMissingIds) {
  // The first object with an id wins, and the second "a" is ignored. Objects with no id or an
  // empty id are skipped. Numeric ids and texts that are an integer's own decimal form go to
  // intKeys (10, "9", -2). "007", 2.5 and 1e6 stay texts, the last as "1e+06". The second "dup" is
  // ignored, but its children are still walked, so "child2" is kept. Map count: a, 10, 9, 007, -2,
  // 2.5, 1e+06, dup, child, child2 = 10.
  auto response = flatten(R"([
    {"id":"a","n":1},{"id":"a","n":2},{"n":3},{"id":"","n":4},
    {"id":10},{"id":"9"},{"id":"007"},{"id":-2},{"id":2.5},{"id":1e6},
    {"id":"dup","children":[{"id":"child"}]},{"id":"dup","children":[{"id":"child2"}]}])");
  EXPECT_EQ(flatText(response, "a"), R"({"id":"a","n":1})");
  EXPECT_EQ(response.intKeys, (std::vector<std::int64_t>{10, 9, -2}));
  // Ids that are not an integer's own decimal form stay texts, so their
  // objects are found again under exactly that text.
  EXPECT_EQ(response.strKeys, (std::vector<std::string>{"a", "007", "2.5", "1e+06", "dup", "child", "child2"}));
  EXPECT_EQ(response.resultsMap.size(), 10u);
}

TEST(FlattenQueryResults, SkipsKeyBuildOnRequest) {
  typeQueryParams params;
  params.shouldSkipKeyBuild = true;
  // The map is still filled when key building is skipped. Only the two key lists stay empty.
  auto response = flatten(R"([{"id":"a"},{"id":1}])", params);
  EXPECT_EQ(response.resultsMap.size(), 2u);
  EXPECT_TRUE(response.intKeys.empty());
  EXPECT_TRUE(response.strKeys.empty());
}

TEST(FlattenQueryResults, NfsSharesAreTypedNfs) {
  // With isNfs every object gets "type":"NFS", whether it had another type or none.
  auto response = flatten(R"([{"id":1,"path":"/mnt/p/a","type":"other"},{"id":2,"path":"/mnt/p/b"}])", {}, true);
  EXPECT_EQ(flatText(response, "1"), R"({"id":1,"path":"/mnt/p/a","type":"NFS"})");
  EXPECT_EQ(flatText(response, "2"), R"({"id":2,"path":"/mnt/p/b","type":"NFS"})");
}

TEST(ReadQueryResponse, RejectsBadAnswers) {
  struct Case {
    std::string raw;
    std::string message;  // a prefix of the error text
  };
  // Only text that fails to decode gets the "response error: " prefix followed by the decoder's
  // message. Each other row's message is exactly its prefix text. A top-level array is not an
  // object. A missing "result" differs from a "result" that is an object or null. One non-object
  // entry rejects the whole answer.
  const std::vector<Case> cases = {
      {"not json", "response error: "},
      {"", "response error: "},
      {"[1]", "API response was not a JSON object"},
      {R"({"id":1})", "API response results: did not contain a list"},
      {R"({"result":{}})", "API response results: was not an array"},
      {R"({"result":null})", "API response results: was not an array"},
      {R"({"result":[{"id":1},2]})", "API response results: contained a non-object entry"},
  };
  for (const auto& c : cases) {
    auto response = ReadQueryResponse(c.raw, false, {});
    ASSERT_FALSE(response) << c.raw;
    EXPECT_EQ(response.error().message.substr(0, c.message.size()), c.message) << c.raw;
    // A decoding failure carries the decoder's own message after the prefix.
    bool decodeFailure = c.message == "response error: ";
    // True only for decode failures; for the structural errors the message must be the prefix and
    // nothing more.
    EXPECT_EQ(response.error().message.size() > c.message.size(), decodeFailure) << c.raw;
  }
}

TEST(ReadQueryResponse, EmptyResultIsAnEmptyResponse) {
  for (bool debug : {false, true}) {
    // Run with debug both off and on. The debug flag is global, so it is reset at 298 before any
    // ASSERT can leave the test early with it still set.
    SetDebug(debug);
    ::testing::internal::CaptureStdout();
    auto response = ReadQueryResponse(R"({"jsonrpc":"2.0","id":3,"result":[]})", false, {});
    std::string printed = ::testing::internal::GetCapturedStdout();
    SetDebug(false);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->resultsMap.empty());
    // An empty result list is a success with an empty map. Only debug mode prints a notice about
    // it.
    EXPECT_EQ(printed, debug ? "resultsList was empty\n" : "");
  }
}

// Members sorted by keep their parsed value beside the shown one, at the
// top level, in the properties object and among user properties alike.
TEST(ReadQueryResponse, KeepsTheParsedValuesOfSortedMembers) {
  const std::string raw = R"({"result":[{"id":"tank/a","name":"tank/a","used":{"value":"1.5G","parsed":1610612736},)"
                          R"("properties":{"quota":{"value":"10G","rawvalue":"10737418240","parsed":10737418240}},)"
                          R"("user_properties":{"org:size":{"value":"big","parsed":"big"}}}]})";
  struct Case {
    std::vector<std::string> sortValuesOf;
    std::string expected;
  };
  // Written with the members in key order; "\x1f" marks a kept parsed value.
  const std::string shown = R"("name":"tank/a","org:size":"big","quota":"10G","used":"1.5G"})";
  // Each member named in sortValuesOf that came from a property object gets an extra member under
  // SortValueKey(name) holding its parsed value. The shown value stays as it is. "name" is a plain
  // top-level text, so nothing extra is added. The extra keys start with 0x1F, which is below
  // every printable character, so they come first in key order.
  const std::vector<Case> cases = {
      {{}, "{" + shown},
      {{"used", "quota", "org:size"},
       "{\"\\u001forg:size\":\"big\",\"\\u001fquota\":10737418240,\"\\u001fused\":1610612736," + shown},
      {{"name"}, "{" + shown},  // shown as the server wrote it: nothing else to keep
  };
  for (const auto& c : cases) {
    typeQueryParams params;
    params.sortValuesOf = c.sortValuesOf;
    auto response = ReadQueryResponse(raw, false, params);
    ASSERT_TRUE(response);
    // A copy with "id" removed, so the expected texts need not repeat it.
    json::object flat = response->resultsMap.at("tank/a");
    flat.erase("id");
    EXPECT_EQ(written(flat), c.expected) << c.sortValuesOf.size();
  }
  // SortValueKey prefixes the name with "\x1f". IsSortValueKey recognises that prefix and rejects
  // the plain name.
  EXPECT_EQ(SortValueKey("used"), "\x1fused");
  EXPECT_TRUE(IsSortValueKey(SortValueKey("used")));
  EXPECT_FALSE(IsSortValueKey("used"));
}

// The whole response as text: every flat object in key order, then both
// key lists.
std::string responseText(const typeQueryResponse& response) {
  // Copying into std::map puts the objects in id order whatever order resultsMap iterates in. The
  // key lists follow in their own order, so an ordering difference also shows.
  std::map<std::string, std::string> objects;
  for (const auto& [id, flat] : response.resultsMap) objects[id] = written(flat);
  std::string text;
  for (const auto& [id, flat] : objects) text += id + " " + flat + "\n";
  for (auto key : response.intKeys) text += std::to_string(key) + ",";
  text += "\n";
  for (const auto& key : response.strKeys) text += key + ",";
  return text;
}

TEST(ReadQueryResponse, FlattensAsTheWholeDecodedAnswerDoes) {
  // Property objects are resolved while the answer is decoded; the result
  // must be what flattening the fully decoded answer gives.
  const std::vector<std::string> results = {
      R"([{"id":"p/a","used":{"value":"1.5K","rawvalue":"1536","parsed":1536,"source":"NONE"},
           "quota":{"value":null,"parsed":5},"gone":{"source":"LOCAL"},"empty":{},
           "nested":{"value":{"value":"inner","parsed":1},"parsed":{"x":1}},
           "list":{"parsed":[1,{"value":2}],"value":[3]},"plain":[{"value":1}],"n":2.0,"null":null}])",
      R"([{"id":"x","name":"top","properties":{"name":{"value":"prop"},"quota":{"value":"1G","parsed":1073741824},
            "id":{"value":"no"},"children":{"value":"no"},"properties":{"value":"no"},"obj":{"parsed":{"a":1}}},
           "user_properties":{"value":{"value":"v"},"quota":{"value":"user"},"org:tag":{"value":"t","parsed":"T"}}},
          {"id":"y","user_properties":{"org:a":{"value":"A"}}},
          {"id":"z","user_properties":{"value":"s","org:b":{"parsed":2}}}])",
      R"([{"id":{"value":"i"},"v":{"value":1}},{"id":"c","children":{"value":"not a list"},"k":{"parsed":1}}])",
      R"([{"id":"p","children":[{"id":"p/a","u":{"value":"1K","parsed":1024},
                                 "children":[{"id":"p/a/x","properties":{"q":{"parsed":7}}}]},
                                {"id":"p/b","u":{"value":"2K"}}]},
          {"id":"q","children":[{"id":"q/a","u":{"value":"3K"}},5]},
          {"id":"p","u":{"value":"dup"}},{"id":7,"type":{"value":"t"},"v":{"parsed":"7"}}])",
      R"([{"id":"d","u":{"value":1,"value":2},"u":{"parsed":3}}])",
  };
  typeQueryParams parsedFirst;
  parsedFirst.valueOrder = kValueOrderParsedFirst;
  // Every list is read under both value orders, with and without NFS: four runs each. The lists
  // include awkward shapes: an object id, a "children" that is not a list, properties named id,
  // children or properties, and duplicate member names in one object. A difference between the
  // one-pass reader and parse-then-flatten shows up as different text.
  for (const auto& list : results) {
    for (const typeQueryParams& params : {typeQueryParams{}, parsedFirst}) {
      for (bool isNfs : {false, true}) {
        // valueOrder.front() labels the run, so both param sets need a non-empty valueOrder.
        SCOPED_TRACE(list + (isNfs ? " nfs" : "") + " " + params.valueOrder.front());
        auto read = ReadQueryResponse(R"({"jsonrpc":"2.0","id":1,"result":)" + list + "}", isNfs, params);
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(responseText(*read), responseText(flatten(list, params, isNfs)));
      }
    }
  }
}

TEST(ReadQueryResponse, BadTextFailsWithTheDecodersMessage) {
  const std::string answer =
      R"({"jsonrpc":"2.0","id":1,"result":[{"id":"a","used":{"value":"1K","parsed":1024},"children":[]}]})";
  // The bad texts are trailing garbage, a number with a leading zero, and the valid answer cut at
  // five points inside it.
  std::vector<std::string> texts = {answer + " x", R"({"result":[{"id":"a","u":{"value":01}}]})"};
  for (std::size_t cut : {1, 20, 45, 60, 75}) texts.push_back(answer.substr(0, cut));
  for (const auto& bad : texts) {
    auto read = ReadQueryResponse(bad, false, {});
    ASSERT_FALSE(read) << bad;
    // ParseJson on the same text must give the same decoder message, so both decoding paths report
    // failures identically.
    EXPECT_EQ(read.error().message, "response error: " + ParseJson(bad).error().message) << bad;
  }
}

// A response built from (id, createtxg) pairs in server order; createtxg 0
// leaves the member out.
typeQueryResponse responseOf(const std::vector<std::pair<std::string, std::int64_t>>& objects) {
  typeQueryResponse response;
  for (const auto& [id, txg] : objects) {
    FlatObject flat;
    flat["id"] = id;
    if (txg != 0) flat["createtxg"] = txg;
    // A repeated id is neither stored nor keyed again, matching the first-id-wins rule of
    // flattening.
    if (response.resultsMap.emplace(id, std::move(flat)).second) AddResponseKey(response, id);
  }
  return response;
}

std::vector<std::string> idsOf(const FlatRows& rows) {
  std::vector<std::string> ids;
  // TextForm turns a string or numeric id into the text compared against the expected order.
  for (const auto& row : rows) ids.push_back(TextForm(row.at("id")));
  return ids;
}

TEST(ReadQueryResponse, LargeAnswersFlattenAsSmallOnesDo) {
  // An answer of megabytes is decoded into the arena; each of its objects
  // flattens exactly as it does alone in a small answer, children and
  // property objects included.
  auto dataset = [](int i) {
    std::string name = "tank/ds" + std::to_string(i);
    return R"({"id":")" + name + R"(","name":")" + name + R"(","mountpoint":"/mnt/)" + name +
           R"(","children":[{"id":")" + name + R"(/c","used":{"value":"1K","parsed":1024}}],)" +
           R"("properties":{"quota":{"value":"1G","rawvalue":"1073741824","parsed":1073741824,"source":"LOCAL"}},)" +
           R"("used":{"value":"64K","rawvalue":"65536","parsed":65536,"source":"NONE"}})";
  };
  auto answerOf = [](const std::vector<std::string>& objects) {
    std::string text = R"({"jsonrpc":"2.0","id":1,"result":[)";
    for (std::size_t i = 0; i < objects.size(); ++i) text += (i ? "," : "") + objects[i];
    return text + "]}";
  };
  std::vector<std::string> objects;
  // Each dataset carries one child, so 5000 datasets give 10000 flat objects.
  for (int i = 0; i < 5000; ++i) objects.push_back(dataset(i));
  std::string large = answerOf(objects);
  // Confirms the generated answer really reaches a mebibyte, which the test's premise needs.
  ASSERT_GE(large.size(), 1024u * 1024u);
  auto response = ReadQueryResponse(large, false, {});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->resultsMap.size(), 10000u);
  // Objects from the start, middle and end are checked. Each small answer holds a dataset and its
  // child, and both are compared.
  for (int i : {0, 2500, 4999}) {
    auto alone = ReadQueryResponse(answerOf({dataset(i)}), false, {});
    ASSERT_TRUE(alone);
    for (const auto& [id, flat] : alone->resultsMap) EXPECT_EQ(flatText(*response, id), written(flat)) << id;
  }
  FlatRows rows = GetListFromQueryResponse(std::move(*response));
  ASSERT_EQ(rows.size(), 10000u);
  // "tank/ds0" sorts before its child "tank/ds0/c". The row has no "children" member, and its
  // "quota" is lifted out of "properties".
  EXPECT_EQ(written(rows.front()),
            R"({"id":"tank/ds0","mountpoint":"/mnt/tank/ds0","name":"tank/ds0","quota":"1G","used":"64K"})");
}

TEST(GetListFromQueryResponse, OrdersRows) {
  struct Case {
    std::vector<std::pair<std::string, std::int64_t>> objects;
    std::vector<std::string> expected;
  };
  // Snapshots of one dataset go by createtxg ascending, so s2 (10) comes before s1 (20) in either
  // server order. Integer ids sort numerically and before names, so "9" precedes "10", and "-1",
  // "2", "100" keep numeric order.
  const std::vector<Case> cases = {
      {{{"p/a@s2", 10}, {"p/a@s1", 20}}, {"p/a@s2", "p/a@s1"}},
      {{{"p/a@s1", 20}, {"p/a@s2", 10}}, {"p/a@s2", "p/a@s1"}},
      {{{"p/b", 0}, {"p/a", 0}}, {"p/a", "p/b"}},
      {{{"p/a", 0}, {"10", 0}, {"9", 0}}, {"9", "10", "p/a"}},
      {{{"-1", 0}, {"100", 0}, {"2", 0}}, {"-1", "2", "100"}},
      // Snapshots of different datasets go by dataset name.
      {{{"p/b@a", 1}, {"p/a@z", 2}}, {"p/a@z", "p/b@a"}},
      // A dataset comes before its snapshots.
      {{{"p/a@x", 5}, {"p/a", 0}}, {"p/a", "p/a@x"}},
      // Without createtxg snapshots of one dataset keep the server's order.
      {{{"p/a@z", 0}, {"p/a@a", 0}, {"p/a@m", 0}}, {"p/a@z", "p/a@a", "p/a@m"}},
      // Equal createtxg keeps the server's order.
      {{{"p/a@b", 7}, {"p/a@a", 7}}, {"p/a@b", "p/a@a"}},
  };
  for (const auto& c : cases) {
    auto response = responseOf(c.objects);
    EXPECT_EQ(idsOf(GetListFromQueryResponse(std::move(response))), c.expected) << c.expected.front();
  }
}

TEST(GetListFromQueryResponse, MixedCreateTxgKeepsEveryRowAndGroupsDatasets) {
  // Enough snapshots that the sort merges runs, with every third one lacking
  // createtxg (which compares equal to everything of its dataset).
  std::vector<std::pair<std::string, std::int64_t>> objects;
  for (int i = 0; i < 60; ++i) {
    std::string dataset = i % 2 ? "p/b" : "p/a";
    // Even i goes to p/a and odd i to p/b. Every third snapshot gets 0, meaning no createtxg; the
    // others get 1000-i.
    objects.emplace_back(dataset + "@s" + std::to_string(i), i % 3 == 0 ? 0 : 1000 - i);
  }
  // createtxg falls as i grows, so p/c@s19 (481) is oldest and must come first among p/c.
  for (int i = 0; i < 20; ++i) objects.emplace_back("p/c@s" + std::to_string(i), 500 - i);
  objects.emplace_back("p", 0);
  objects.emplace_back("5", 0);
  auto rows = GetListFromQueryResponse(responseOf(objects));
  auto ids = idsOf(rows);
  // A sort that lost or duplicated rows under the mixed comparison would change the count or leave
  // adjacent duplicates below.
  ASSERT_EQ(ids.size(), objects.size());
  auto sortedIds = ids;
  std::sort(sortedIds.begin(), sortedIds.end());
  EXPECT_EQ(std::adjacent_find(sortedIds.begin(), sortedIds.end()), sortedIds.end());
  // The integer id "5" sorts before every name, and the dataset "p" before snapshots of p/a.
  EXPECT_EQ(ids[0], "5");
  EXPECT_EQ(ids[1], "p");
  // Datasets come in name order, each in one run.
  std::vector<std::string> runs;
  for (std::size_t i = 2; i < ids.size(); ++i) {
    std::string dataset = ids[i].substr(0, ids[i].find('@'));
    if (runs.empty() || runs.back() != dataset) runs.push_back(dataset);
  }
  EXPECT_EQ(runs, (std::vector<std::string>{"p/a", "p/b", "p/c"}));
  // Where every snapshot has a createtxg they come in creation order.
  std::vector<std::string> pc(ids.end() - 20, ids.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pc[i], "p/c@s" + std::to_string(19 - i));
}

TEST(GetListFromQueryResponse, ReadsCreateTxgOfEveryKind) {
  typeQueryResponse response;
  // Each object is added under its own id and keyed, as flattening would do.
  auto add = [&](const std::string& id, json::value txg) {
    FlatObject flat;
    flat["id"] = id;
    flat["createtxg"] = std::move(txg);
    response.resultsMap.emplace(id, std::move(flat));
    AddResponseKey(response, id);
  };
  add("p/a@w", json::value("40"));
  add("p/a@x", json::value(30.0));
  add("p/a@y", json::value(std::int64_t{20}));
  add("p/a@z", json::value("10"));
  // createtxg is compared by number whether it is a numeric text, a double or an int64, giving 10
  // < 20 < 30 < 40.
  EXPECT_EQ(idsOf(GetListFromQueryResponse(&response)), (std::vector<std::string>{"p/a@z", "p/a@y", "p/a@x", "p/a@w"}));
}

TEST(GetListFromQueryResponse, CopyingFormKeepsTheResponse) {
  // The pointer form accepts null and returns no rows.
  EXPECT_TRUE(GetListFromQueryResponse(nullptr).empty());
  auto response = responseOf({{"b", 0}, {"a", 0}});
  // It sorts a copy, and the checks after it show the map, key lists and objects of the response
  // unchanged.
  EXPECT_EQ(idsOf(GetListFromQueryResponse(&response)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(response.resultsMap.size(), 2u);
  EXPECT_EQ(response.strKeys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(written(response.resultsMap.at("a")), R"({"id":"a"})");
}

TEST(GetMapFromQueryResponseKeyedOn, KeysOnMemberText) {
  auto response = flatten(R"([{"id":1,"disk":"zvol/p/a"},{"id":2,"disk":"zvol/p/b"},{"id":3},
                               {"id":4,"disk":7}])");
  // Objects lacking the member are skipped, and a non-text value is keyed by its text form, so 7
  // is found under "7".
  auto keyed = GetMapFromQueryResponseKeyedOn(response, "disk");
  ASSERT_EQ(keyed.size(), 3u);
  EXPECT_EQ(written(keyed.at("zvol/p/a")), R"({"disk":"zvol/p/a","id":1})");
  EXPECT_EQ(written(keyed.at("7")), R"({"disk":7,"id":4})");
}

TEST(GetIdsOrderedByArgsFromResponse, ReturnsIdsInArgumentOrder) {
  auto response = flatten(R"([{"id":5,"alias":"p/y"},{"id":6,"alias":"p/z"},{"id":7,"alias":"p/w"}])");
  std::vector<std::string> args = {"p/x", "p/z", "p/y"};
  // index maps each argument to its position in args, and the result follows that order.
  std::map<std::string, int, std::less<>> index = {{"p/x", 0}, {"p/z", 1}, {"p/y", 2}};
  struct Case {
    bool quiet;
    std::string printed;
  };
  for (const auto& c : std::vector<Case>{{false, "Could not find p/x\n"}, {true, ""}}) {
    ::testing::internal::CaptureStdout();
    // p/x matches no alias and is reported unless quiet. The found ids come back in argument order
    // (p/z gives 6, then p/y gives 5), with the matching texts alongside.
    auto found = GetIdsOrderedByArgsFromResponse(response, "alias", args, index, c.quiet);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
    ASSERT_EQ(found.ids.size(), 2u);
    EXPECT_EQ(written(found.ids[0]), "6");
    EXPECT_EQ(written(found.ids[1]), "5");
    EXPECT_EQ(found.texts, (std::vector<std::string>{"p/z", "p/y"}));
  }
}

TEST(DeleteResponseEntries, RemovesAndRebuildsKeys) {
  auto response = flatten(R"([{"id":"b"},{"id":3},{"id":"a"},{"id":1}])");
  // Unknown ids are ignored. After a deletion the key lists are rebuilt from what is left, so
  // intKeys drops 3. The order of strKeys is not checked, only its contents.
  DeleteResponseEntries(&response, {"3", "missing"});
  EXPECT_EQ(response.resultsMap.size(), 3u);
  EXPECT_EQ(response.intKeys, (std::vector<std::int64_t>{1}));
  auto strKeys = response.strKeys;
  std::sort(strKeys.begin(), strKeys.end());
  EXPECT_EQ(strKeys, (std::vector<std::string>{"a", "b"}));

  // Nothing deleted: the key lists stay as they were.
  DeleteResponseEntries(&response, {"missing"});
  EXPECT_EQ(response.resultsMap.size(), 3u);
  // An empty list and a null response must both be accepted without effect.
  DeleteResponseEntries(&response, {});
  DeleteResponseEntries(nullptr, {"a"});

  // Without key lists none are built.
  typeQueryParams skip;
  skip.shouldSkipKeyBuild = true;
  auto merged = flatten(R"([{"id":"a"},{"id":"b"}])", skip);
  // A response built without key lists still has its entries deleted, and no key lists are built
  // for it.
  DeleteResponseEntries(&merged, {"a"});
  EXPECT_EQ(merged.resultsMap.size(), 1u);
  EXPECT_TRUE(merged.strKeys.empty());
}

}  // namespace
}  // namespace qx
