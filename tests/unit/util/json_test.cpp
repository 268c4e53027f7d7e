/*
 * Tests the JSON helpers. ParseJson turns text into boost::json values: every number is a double
 * by default, whole numbers can be read as integers, or every number can be kept as its text.
 * Nesting is limited to kMaxJsonDepth, and an optional ObjectFolding replaces marked objects and
 * leaves out members. JsonStreamDecoder must match ParseJson whatever pieces the text comes in.
 * HasTopLevelMember and ScanTopLevelMembers look only at the outermost object. TextForm,
 * EncodeJson and EncodeJsonIndented write values, and the writer refuses what the reader would
 * refuse.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "util/json.h"
#include "util/strings.h"

namespace qx {
namespace {

// Parses text that the test expects to be valid. On failure it records the failure and returns
// null, so the caller's checks fail too instead of dereferencing an empty result.
json::value parsed(std::string_view text) {
  auto v = ParseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

TEST(ParseJson, EveryNumberIsAnExactDouble) {
  struct Case {
    const char* text;
    double expected;
  };
  const Case cases[] = {
      {"17", 17.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1e21", 1e21},
      {"18446744073709551616", 18446744073709551616.0},
      {"9007199254740993", 9007199254740992.0},  // rounds to nearest even
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
      {"123456789012345678901234567890", 123456789012345678901234567890.0},
  };
  // Each text is a bare number at top level. 2^53+1 has no exact double, so it rounds to the even
  // neighbour 2^53. A thirty-digit number beyond uint64 still reads as its nearest double.
  for (const auto& c : cases) {
    json::value v = parsed(c.text);
    ASSERT_TRUE(v.is_double()) << c.text;
    EXPECT_EQ(v.get_double(), c.expected) << c.text;
  }
}

TEST(ParseJson, NestedValuesAndErrors) {
  json::value v = parsed(R"({"a":[1,{"b":null}],"c":"x"})");
  EXPECT_TRUE(v.at("a").at(0).is_double());
  EXPECT_TRUE(v.at("a").at(1).at("b").is_null());
  EXPECT_FALSE(ParseJson("{").has_value());
  EXPECT_FALSE(ParseJson("[1] x").has_value());
  EXPECT_FALSE(ParseJson("").has_value());
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_TRUE(ParseJson(deep).has_value());
}

TEST(ParseJson, WholeNumbersAsIntegersKeepEveryDigit) {
  struct Case {
    const char* text;
    json::kind kind;
    const char* written;  // the written form of the value read
  };
  const Case cases[] = {
      {"9007199254740993", json::kind::int64, "9007199254740993"},
      {"-9223372036854775808", json::kind::int64, "-9223372036854775808"},
      {"18446744073709551615", json::kind::uint64, "18446744073709551615"},
      {"18446744073709551616", json::kind::double_, "18446744073709552000"},
      {"-0", json::kind::double_, "-0"},
      {"5.0", json::kind::double_, "5"},
      {"1e3", json::kind::double_, "1000"},
  };
  for (const auto& c : cases) {
    // Each number is wrapped in an array. With AsInteger, whole numbers that fit int64 or uint64
    // become integers. The first value past uint64 falls back to a double, which writes as
    // 18446744073709552000. A fraction or exponent keeps a double even when the value is whole, as
    // with 5.0 and 1e3.
    auto v = ParseJson(std::string("[") + c.text + "]", WholeNumbers::AsInteger);
    ASSERT_TRUE(v.has_value()) << c.text;
    const json::value& number = v->as_array().at(0);
    EXPECT_EQ(number.kind(), c.kind) << c.text;
    EXPECT_EQ(EncodeJson(number).value_or(""), c.written) << c.text;
    // By default every number is a double.
    EXPECT_TRUE(ParseJson(c.text)->is_double()) << c.text;
  }
}

TEST(ParseJson, NestingBeyondTheLimitIsRefused) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string_view names[] = {"id"};
  // The limit is inclusive: kMaxJsonDepth open brackets are accepted and one more is refused, by
  // both ParseJson and ScanTopLevelMembers.
  for (std::size_t depth : {kMaxJsonDepth - 1, kMaxJsonDepth}) {
    EXPECT_TRUE(ParseJson(nested(depth))) << depth;
    EXPECT_TRUE(ScanTopLevelMembers(nested(depth), names)) << depth;
  }
  for (std::size_t depth : {kMaxJsonDepth + 1, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    auto value = ParseJson(nested(depth));
    ASSERT_FALSE(value);
    // Both refused depths report offset 512, so parsing stops at the first bracket past the limit
    // instead of reading the rest of the 100000 levels.
    EXPECT_EQ(value.error().message, "JSON nested deeper than 512 levels (at offset 512)");
    EXPECT_TRUE(IsNestingError(value.error()));
    // Here the deep array sits inside a member of the outermost object, and the scan still fails
    // with a nesting error instead of skipping it.
    auto scan = ScanTopLevelMembers("{\"id\":" + nested(depth) + "}", names);
    ASSERT_FALSE(scan);
    EXPECT_TRUE(IsNestingError(scan.error()));
  }
  EXPECT_FALSE(IsNestingError(ParseJson("[1,").error()));
}

// Folds the objects that are members of the outermost object and whose name
// starts with "f": into their "pick" member, kept whole when they have a
// "keep" member, into null otherwise.
class PickFolding : public ObjectFolding {
 public:
  // kTop is the parent mark of the outermost value. One level down, only object members whose name
  // starts with f get kFold. Everything else is inner and is not folded.
  Mark Enter(Mark parent, bool isObject, std::string_view key) const override {
    if (parent == kTop) return kOutermost;
    return parent == kOutermost && isObject && key.starts_with('f') ? kFold : kInner;
  }
  // Returning null keeps the object whole. Otherwise the pointed-to value replaces it. That value
  // is either the pick member or a function-static null, which outlives the call so the pointer
  // stays valid.
  const json::value* Fold(const json::object& object) const override {
    static const json::value kNull;
    if (object.contains("keep")) return nullptr;
    const json::value* pick = object.if_contains("pick");
    return pick ? pick : &kNull;
  }

 private:
  enum : Mark { kOutermost = 1, kInner };
};

// PickFolding that also leaves out every member whose name starts with "d",
// and keeps those starting with "e" or "fe" unless empty (outside folded
// objects, where it is asked).
class DropFolding : public PickFolding {
 public:
  // The mark is ignored, so the same name rule applies at every depth outside folded objects,
  // inside arrays too.
  Member Keeps(Mark, std::string_view key) const override {
    if (key.starts_with('d')) return Member::LeftOut;
    return key.starts_with('e') || key.starts_with("fe") ? Member::KeptUnlessEmpty : Member::Kept;
  }
};

// Gives one comparable string for a parse result: the written JSON, the error message after
// "error: ", or "unencodable" when the value cannot be written.
std::string writtenOrError(const Result<json::value>& value) {
  if (!value) return "error: " + value.error().message;
  auto text = EncodeJson(*value);
  return text ? *text : "unencodable";
}

TEST(ParseJson, FoldsMarkedObjectsAsTheyEnd) {
  const std::string longText(3000, 'x');
  struct Case {
    std::string text;
    std::string expected;
  };
  // Expected texts come from EncodeJson, which sorts members by name, so "a" comes before "f" in
  // the fifth case. There the f array is not an object and the inner f is not a member of the
  // outermost object, so neither folds. A top-level array folds nothing.
  const std::vector<Case> cases = {
      {R"({"f1":{"pick":5,"x":[1,2]},"g":{"pick":1}})", R"({"f1":5,"g":{"pick":1}})"},
      {R"({"f":{"x":1,"pick":{"deep":[1,{"a":-0.1}],"s":"t"}}})", R"({"f":{"deep":[1,{"a":-0.1}],"s":"t"}})"},
      {R"({"f":{"keep":true,"n":[1,"s",null,{"pick":2}]}})", R"({"f":{"keep":true,"n":[1,"s",null,{"pick":2}]}})"},
      {R"({"f":{"x":1},"f2":{}})", R"({"f":null,"f2":null})"},
      {R"({"f":[{"pick":1}],"a":{"f":{"pick":2}}})", R"({"a":{"f":{"pick":2}},"f":[{"pick":1}]})"},
      // A name that arrives with an escape is seen whole.
      {R"({"\u0066x":{"pick":"y"},"x\u0066":{"pick":"z"}})", R"({"fx":"y","xf":{"pick":"z"}})"},
      // Folded objects larger than the scratch memory, one after another.
      {R"({"f1":{"pick":")" + longText + R"("},"f2":{"big":")" + longText + R"(","pick":2}})",
       R"({"f1":")" + longText + R"(","f2":2})"},
      {R"([{"f":{"pick":1}}])", R"([{"f":{"pick":1}}])"},
  };
  PickFolding folding;
  for (const auto& c : cases) {
    // A default storage_ptr makes boost::json use its default memory resource.
    EXPECT_EQ(writtenOrError(ParseJson(c.text, json::storage_ptr(), folding)), c.expected) << c.text;
  }
}

TEST(ParseJson, LeavesOutMembersTheFoldingDoesNotKeep) {
  const std::string longText(3000, 'd');
  struct Case {
    std::string text;
    std::string expected;
  };
  // Emptiness is judged after dropping: "e3":{"d":1} loses its d member and is then left out as
  // empty. Only an empty array or object counts as empty, so null, "", 0, false, [[]] and [{}] are
  // kept.
  const std::vector<Case> cases = {
      {R"({"a":1,"d":2})", R"({"a":1})"},
      {R"({"d":{"x":[1,{"y":2}]},"a":[{"d":"s","e":3}]})", R"({"a":[{"e":3}]})"},
      {R"({"d1":[[[]]],"d2":")" + longText + R"(","d3":-12.5e3,"d4":true,"d5":null,"d6":{},"b":"x"})", R"({"b":"x"})"},
      {R"({"d":1})", "{}"},
      {R"([{"d":1},{"a":{"d":[],"c":{"d":0}}}])", R"([{},{"a":{"c":{}}}])"},
      // Inside a folded object nothing is left out.
      {R"({"f":{"pick":1,"d":2},"g":{"pick":{"d":3}}})", R"({"f":1,"g":{"pick":{}}})"},
      {R"({"f":{"keep":1,"d":2}})", R"({"f":{"d":2,"keep":1}})"},
      {R"({"f":{"pick":{"d":3,"e":4}}})", R"({"f":{"d":3,"e":4}})"},
      // A name that arrives with an escape is seen whole.
      {R"({"\u0064x":1,"c\u0064":2})", R"({"cd":2})"},
      // Kept unless empty.
      {R"({"e1":[],"e2":{},"e3":{"d":1},"e4":{"e":[],"d":[1]},"a":1})", R"({"a":1})"},
      {R"({"e1":[0],"e2":{"a":"s"},"e3":null,"e4":"","e5":0,"e6":false,"e7":[[]],"e8":[{}]})",
       R"({"e1":[0],"e2":{"a":"s"},"e3":null,"e4":"","e5":0,"e6":false,"e7":[[]],"e8":[{}]})"},
      {R"({"e":{"d":1,"e":{"e":[]},"b":{"e":[]}},"c":2})", R"({"c":2,"e":{"b":{}}})"},
      {R"({"e":[{"e":[],"x":1},{"e":[]}]})", R"({"e":[{"x":1},{}]})"},
      {R"({"e":{"e":{"e":{"x":"\u0041"}}}})", R"({"e":{"e":{"e":{"x":"A"}}}})"},
      {R"({"e":{"e":{"e":{"d":1}},"f":{"pick":2}}})", R"({"e":{"f":{"pick":2}}})"},
      // A folded object is pushed whole, even when its replacement is empty.
      {R"({"fe":{"pick":[]},"fe2":{}})", R"({"fe":[],"fe2":null})"},
  };
  // In the nested e case, "b" is plainly Kept, so it stays as {} after its empty e member is
  // dropped.
  DropFolding folding;
  for (const auto& c : cases) {
    EXPECT_EQ(writtenOrError(ParseJson(c.text, json::storage_ptr(), folding)), c.expected) << c.text;
  }
}

// Many folded objects larger than the scratch memory, as a listing whose
// datasets carry long comments sends them (each property object holds its
// text three times).
TEST(ParseJson, FoldsAnyNumberOfLargeObjects) {
  struct Case {
    int count;
    std::size_t length;
  };
  // The last case folds 2000 objects, each holding its 1500 characters three times, about nine
  // million characters in all. The third case puts 300000 characters into each of eight objects.
  const Case cases[] = {{30, 300}, {60, 2000}, {8, 100000}, {2000, 1500}};
  PickFolding folding;
  for (const auto& c : cases) {
    const std::string value(c.length, 'c');
    std::string text = "{";
    std::string expected = "{";
    for (int i = 0; i < c.count; ++i) {
      // Names are zero-padded to five digits, so the writer's sorted order matches the order built
      // here.
      const std::string name = fmt::format("f{:05}", i);
      if (i > 0) text += ',', expected += ',';
      text += fmt::format(R"("{}":{{"pick":"{}","raw":"{}","shown":"{}"}})", name, value, value, value);
      expected += fmt::format(R"("{}":"{}")", name, value);
    }
    text += "}";
    expected += "}";
    EXPECT_EQ(writtenOrError(ParseJson(text, json::storage_ptr(), folding)), expected) << c.count << " x " << c.length;
  }
}

// A file read with every number kept as its text is written back with the
// same numbers, whatever their size; a value that merely looks like a kept
// number is written as the object it is.
TEST(ParseJson, NumbersKeptAsTextAreWrittenBackAsTheyWere) {
  const std::string text =
      R"({"a":12345678901234567890123,"b":-9223372036854775809,"c":1e400,"d":[-0,1.50,2E-3,7],"e":{"f":0.1}})";
  // AsText keeps every number as its text, fractions included. So 1e400, outside double range, -0
  // and 1.50 with its trailing zero all write back unchanged.
  auto kept = ParseJson(text, WholeNumbers::AsText);
  ASSERT_TRUE(kept);
  EXPECT_EQ(writtenOrError(kept), text);
  // KeptNumberText gives the kept text of a number, and nothing for a value that is not one, such
  // as the object under "e".
  EXPECT_EQ(KeptNumberText(kept->at("c")), "1e400");
  EXPECT_EQ(KeptNumberText(kept->at("e")), std::nullopt);

  // The name is built with an explicit length of 10, so its leading NUL byte is part of it.
  // Because the reader did not make this object, it is not taken as a kept number. Its value,
  // which written raw would change the surrounding JSON, is escaped as an ordinary string.
  json::value lookalike = json::object{{std::string_view("\0qx:number", 10), "1 } , {\"x\": 2"}};
  EXPECT_EQ(KeptNumberText(lookalike), std::nullopt);
  EXPECT_EQ(writtenOrError(lookalike), R"({"\u0000qx:number":"1 } , {\"x\": 2"})");
}

TEST(ParseJson, FoldingFailsAsPlainDecoding) {
  // 600 levels inside the picked value exceed the nesting limit, so folding must fail there as
  // plain parsing does.
  const std::string deep = R"({"f":{"pick":)" + std::string(600, '[') + std::string(600, ']') + "}}";
  PickFolding folding;
  const std::vector<std::string> texts = {"", "{", R"({"f":{"pick":1})", R"({"f":{"pick":}})", R"({"f":{"pick":1}} x)",
                                          R"({"f":{"pick":01}})", R"({"f":{"pick":"\x"}})", deep,
                                          // Within members left out.
                                          R"({"d":[1,}})", R"({"d":{"x":01}})", R"({"d":"\x"})", "{\"d\":\"\xff\"}",
                                          R"({"d":1,"d":})",
                                          R"({"d":)" + std::string(600, '[') + std::string(600, ']') + "}"};
  DropFolding dropping;
  for (const std::string& bad : texts) {
    // Every bad text goes through both foldings, and each error message must equal plain
    // ParseJson's. So members that DropFolding leaves out are still checked for syntax, UTF-8 and
    // depth.
    for (const ObjectFolding* fold :
         {static_cast<const ObjectFolding*>(&folding), static_cast<const ObjectFolding*>(&dropping)}) {
      auto folded = ParseJson(bad, json::storage_ptr(), *fold);
      ASSERT_FALSE(folded) << bad;
      EXPECT_EQ(folded.error().message, ParseJson(bad).error().message) << bad;
    }
  }
}

// The text decoded in pieces of the given size (0: every way of cutting it
// in two).
std::vector<Result<json::value>> decodedInPieces(const std::string& text, std::size_t size,
                                                 const ObjectFolding* folding) {
  // With size 0 there are text.size()+1 splits, and cuts 0 and size() give an empty first or last
  // piece. Otherwise there is a single split into consecutive pieces, the last of which may be
  // shorter.
  std::vector<std::vector<std::string_view>> splits;
  std::string_view whole(text);
  if (size == 0) {
    for (std::size_t cut = 0; cut <= whole.size(); ++cut) splits.push_back({whole.substr(0, cut), whole.substr(cut)});
  } else {
    splits.emplace_back();
    for (std::size_t at = 0; at < whole.size(); at += size) splits.back().push_back(whole.substr(at, size));
  }
  std::vector<Result<json::value>> results;
  for (const auto& pieces : splits) {
    // Each split gets a fresh decoder. Size must count every byte written whether or not the text
    // is valid, and Finish gives the result.
    JsonStreamDecoder decoder(json::storage_ptr(), folding);
    for (std::string_view piece : pieces) decoder.Write(piece);
    EXPECT_EQ(decoder.Size(), text.size());
    results.push_back(decoder.Finish());
  }
  return results;
}

TEST(JsonStreamDecoder, DecodesTextInPiecesAsWholeText) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The texts include UTF-8 cut inside a character, cut-short literals such as tru and nul,
  // strings longer than a three-byte piece, and trailing spaces or garbage. A piece boundary can
  // therefore fall inside any token.
  const std::vector<std::string> texts = {
      R"({"a":[1,-0.5,1e3,"x\u00e9y",true,null],"b":{"c":"d"}})",
      R"({"f1":{"pick":5,"x":[1,2]},"g":{"pick":1},"f2":{"keep":1}})",
      "  [12345678901234567890, 0.1, \"\xc3\xa9\"]  ",
      "17",
      "",
      "   ",
      "{",
      R"({"a":1} x)",
      R"({"a":1}   )",
      R"({"a":1}} )",
      "[1,2,]",
      R"({"a":01})",
      R"(["\x"])",
      "[\"\xc3\"]",
      "[1 2]",
      "tru",
      "[truex]",
      "[nul]",
      "[fals,true]",
      "[nullx]",
      R"(["abcdefgh", "xyz"])",
      "[1.e5]",
      "[1e]",
      "[-x]",
      "[0x1]",
      "[1.]",
      R"({"a" 1})",
      "{1:2}",
      R"(["\u12x4"])",
      R"(["\ud800"])",
      "[\"a\x01\"]",
      "[\"\xe2\x82\xac\xf0\x9f\x98\x80\"]",
      "[\"\xe2\x82\"]",
      "[\"\xf0\x9f\x98\"] ",
      "[\"\xff\"]",
      "[\"\x80\"]",
      "{\"\xc3\": 1}",
      deep,
      R"({"dabc":12345.5e2,"d2":"xyz\u00e9","e":{"dd":[1,true,{"x":null}],"k":"v"},"dz":false})",
      R"({"e":{"e":[],"d":1},"e2":{"e":{"s":"long text\u00e9"}},"e3":-12.5e-3,"e4":[true]})",
      R"({"d":[1,)",
  };
  PickFolding folding;
  DropFolding dropping;
  for (const std::string& text : texts) {
    for (const ObjectFolding* fold :
         {static_cast<const ObjectFolding*>(nullptr), static_cast<const ObjectFolding*>(&folding),
          static_cast<const ObjectFolding*>(&dropping)}) {
      // The reference is the whole-text parse with the same folding, errors included, so decoding
      // in pieces must reproduce even the error message.
      std::string whole =
          fold ? writtenOrError(ParseJson(text, json::storage_ptr(), *fold)) : writtenOrError(ParseJson(text));
      for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (const auto& result : decodedInPieces(text, size, fold)) {
          EXPECT_EQ(writtenOrError(result), whole) << text << " in pieces of " << size;
        }
      }
    }
  }
}
TEST(HasTopLevelMember, OnlyMembersOfTheOutermostObjectCount) {
  struct Case {
    std::string_view text;
    bool expected;
  };
  const Case cases[] = {
      {R"({"id":1,"error":{"code":22}})", true},
      {R"({"id":1,"error":null})", true},
      {R"({"id":1,"result":[{"error":"x"}]})", false},
      {R"({"result":{"error":1},"errors":2})", false},
      {R"({"err\u006fr":1})", true},
      {R"([{"error":1}])", false},
      {R"("error")", false},
      {R"({})", false},
  };
  for (const auto& c : cases) {
    auto found = HasTopLevelMember(c.text, "error");
    ASSERT_TRUE(found.has_value()) << c.text;
    EXPECT_EQ(*found, c.expected) << c.text;
  }
  for (std::string_view bad : {"{", R"({"error":1} x)", "", R"({"a":[1,}])"}) {
    auto found = HasTopLevelMember(bad, "error");
    ASSERT_FALSE(found.has_value()) << bad;
    // Invalid text fails with ParseJson's message even after the name has been seen, so the whole
    // text is checked.
    EXPECT_EQ(found.error().message, ParseJson(bad).error().message) << bad;
  }
}

TEST(ScanTopLevelMembers, PresenceAndNumbersOfTheOutermostObject) {
  static constexpr std::string_view kNames[] = {"id", "method"};
  struct Case {
    std::string_view text;
    bool isObject;
    bool hasId;
    std::optional<double> id;
    bool hasMethod;
  };
  // A member whose value is not a number is present with no number. A duplicated name takes its
  // last value, 2. For a top value that is not an object, isObject is false and nothing is
  // present.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"id":9,"method":"x"}})", true, true, 7.0, false},
      {R"({"result":[1,2],"id":12.5})", true, true, 12.5, false},
      {R"({"id":"7","result":null})", true, true, std::nullopt, false},
      {R"({"id":{"n":3}})", true, true, std::nullopt, false},
      {R"({"method":"collection_update","params":{"id":4}})", true, false, std::nullopt, true},
      {R"({"id":1,"id":2})", true, true, 2.0, false},
      {R"([{"id":1}])", false, false, std::nullopt, false},
      {R"(5)", false, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto members = ScanTopLevelMembers(c.text, kNames);
    ASSERT_TRUE(members.has_value()) << c.text;
    EXPECT_EQ(members->isObject, c.isObject) << c.text;
    EXPECT_EQ(members->present[0], c.hasId) << c.text;
    EXPECT_EQ(members->numbers[0], c.id) << c.text;
    EXPECT_EQ(members->present[1], c.hasMethod) << c.text;
  }
  EXPECT_FALSE(ScanTopLevelMembers(R"({"id":1)", kNames).has_value());
}

TEST(TextForm, DefaultTextOfValues) {
  struct Case {
    json::value value;
    const char* expected;
  };
  // As these cases show, doubles print their shortest digits plainly from 1e-4 up to below 1e6,
  // and in exponent form with at least two exponent digits outside that range. Arrays print
  // space-separated in brackets, null prints as <nil>, and objects print as map[...] with keys
  // sorted.
  const Case cases[] = {
      {json::value("plain text"), "plain text"},
      {json::value(true), "true"},
      {json::value(nullptr), "<nil>"},
      {json::value(std::int64_t{-42}), "-42"},
      {json::value(123456.0), "123456"},
      {json::value(1e6), "1e+06"},
      {json::value(1234567.0), "1.234567e+06"},
      {json::value(0.0001), "0.0001"},
      {json::value(0.00001), "1e-05"},
      {json::value(1.5), "1.5"},
      {json::value(-2.5e-7), "-2.5e-07"},
      {json::value(1e100), "1e+100"},
      {json::value(0.0), "0"},
      {parsed(R"([1,"a",[true,null]])"), "[1 a [true <nil>]]"},
      {parsed(R"({"b":1,"a":{"y":2,"x":"s"}})"), "map[a:map[x:s y:2] b:1]"},
      {parsed("[]"), "[]"},
      {parsed("{}"), "map[]"},
  };
  for (const auto& c : cases) EXPECT_EQ(TextForm(c.value), c.expected);
}

TEST(EncodeJson, WrittenForm) {
  struct Case {
    json::value value;
    const char* expected;
  };
  // Members are written sorted by name. <, & and > are escaped, and so are control characters
  // other than \n and \t. Doubles are written plainly up to below 1e21 and down to 1e-6, so 2^64
  // writes as 18446744073709552000. Outside that range they take the shortest exponent form, with
  // + on positive exponents and no padding.
  const Case cases[] = {
      {parsed(R"({"b":1,"a":[2,3],"c":{"z":null,"y":true}})"), R"({"a":[2,3],"b":1,"c":{"y":true,"z":null}})"},
      {json::value("<a&b>"), R"("\u003ca\u0026b\u003e")"},
      {json::value("q\"\\\n\t\x01"), R"("q\"\\\n\t\u0001")"},
      {json::value(10737418240.0), "10737418240"},
      {json::value(18446744073709551616.0), "18446744073709552000"},
      {json::value(1e21), "1e+21"},
      {json::value(1e-7), "1e-7"},
      {json::value(0.000001), "0.000001"},
      {json::value(-1.25), "-1.25"},
      {json::value(std::int64_t{7}), "7"},
      {json::value(1.5e300), "1.5e+300"},
  };
  for (const auto& c : cases) {
    auto text = EncodeJson(c.value);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(EncodeJson, RefusesNaNAndInfinity) {
  // NaN and infinity have no JSON form, so both writers fail for the whole array.
  for (double d : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    json::array a{1, d};
    EXPECT_FALSE(EncodeJson(a).has_value());
    EXPECT_FALSE(EncodeJsonIndented(a).has_value());
  }
}

// The writer refuses exactly the texts that its reader would refuse, as
// values and as keys, and what it writes reads back unchanged.
TEST(EncodeJson, WritesOnlyTextItsReaderAccepts) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"caf\xc3\xa9", true},
      {"\xe2\x80\xa8 \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf", true},
      {std::string("nul\0inside", 10), true},
      {"caf\xe9", false},           // a Latin-1 byte
      {"\xc3", false},              // a sequence cut short
      {"\x80", false},              // a stray continuation byte
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
  };
  // Each text is tried as a string value and as an object key, through both writers. A refusal
  // gives kNotUtf8Message. Anything written must parse back to an equal value, embedded NUL byte
  // included.
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
    for (const json::value& value : {json::value(json::string(c.text)), json::value(json::object{{c.text, 1.5}})}) {
      for (auto encoded : {EncodeJson(value), EncodeJsonIndented(value)}) {
        ASSERT_EQ(encoded.has_value(), c.valid) << c.text;
        if (!encoded) {
          EXPECT_EQ(encoded.error().message, kNotUtf8Message);
          continue;
        }
        auto back = ParseJson(*encoded);
        ASSERT_TRUE(back.has_value()) << *encoded;
        EXPECT_EQ(*back, value);
      }
    }
  }
}

TEST(EncodeJson, IndentedForm) {
  // The indented form uses two spaces per level and a space after each colon, sorts keys, and
  // writes an empty array or object as [] or {} on one line.
  auto text = EncodeJsonIndented(parsed(R"({"hosts":{"b":{"url":"x"},"a":{}},"list":[1,2],"e":[]})"));
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "{\n  \"e\": [],\n  \"hosts\": {\n    \"a\": {},\n    \"b\": {\n      \"url\": \"x\"\n    }\n  },\n"
            "  \"list\": [\n    1,\n    2\n  ]\n}");
}

}  // namespace
}  // namespace qx
