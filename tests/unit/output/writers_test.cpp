/*
 * Tests the text writers behind the table output. BuildTableData is checked for the table, csv,
 * compact and json formats, with and without terminal escaping. WriteJson keys each row by its id
 * or name under one named top-level object. Rows are built from JSON text by rowsOf, so each case
 * reads as the input a listing would hold. The cases pin the edge behaviour: missing cells, rows
 * with none of the columns, empty input, no columns, byte-counted widths, header centring, how
 * non-string values print, and the errors for an unknown format or a row without a key.
 */
#include "output/writers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "output/table_format.h"
#include "util/json.h"

namespace qx {
namespace {

namespace json = boost::json;

// Rows given as a JSON array of objects.
FlatRows rowsOf(std::string_view text) {
  // A parse failure or non-array input is reported as a test failure and yields no rows, so the
  // case then fails on its expected text.
  FlatRows rows;
  auto value = ParseJson(text);
  EXPECT_TRUE(value && value->is_array()) << text;
  if (!value || !value->is_array()) return rows;
  for (auto& row : value->get_array()) rows.push_back(row.as_object());
  return rows;
}

const std::string kTwoDatasets = R"([{"id":"tank","name":"tank","used":"1G"},
                                     {"id":"tank/a","name":"tank/a","used":"5M"}])";
const std::vector<std::string> kNameUsed = {"name", "used"};

// Missing cells print blank in a table but as - in csv and compact. Rows with none of the columns,
// or only empty ones, are left out, so a table of such rows keeps just its header. No rows gives
// empty text except in json, which still writes its wrapper object; with no columns, json writes
// an empty entry per row.
TEST(BuildTableData, WritesEveryFormat) {
  struct Case {
    std::string what, format, rows;
    std::vector<std::string> columns;
    std::string expected;
  };
  // Each table column is as wide as its widest cell or header, plus one blank on each side, and
  // the header is centred. For example, ab in a 5-wide column leaves 3 blanks: one before and two
  // after. Width counts bytes, so the 5-byte café fills a 5-wide column. Non-string cells print as
  // <nil>, [1 x] and map[k:2], and 1e6 prints as 1e+06.
  const std::vector<Case> cases = {
      {"table", "table", kTwoDatasets, kNameUsed,
       "  name  | used \n"
       "--------+------\n"
       " tank   | 1G   \n"
       " tank/a | 5M   \n"},
      {"csv", "csv", kTwoDatasets, kNameUsed, "name\tused\ntank\t1G\ntank/a\t5M\n"},
      {"compact", "compact", kTwoDatasets, kNameUsed, "tank\t1G\ntank/a\t5M\n"},
      {"json", "json", kTwoDatasets, kNameUsed,
       R"({"datasets":{"tank":{"name":"tank","used":"1G"},"tank/a":{"name":"tank/a","used":"5M"}}})"
       "\n"},
      {"format in capitals",
       "JSON",
       kTwoDatasets,
       {"used"},
       R"({"datasets":{"tank":{"used":"1G"},"tank/a":{"used":"5M"}}})"
       "\n"},
      {"missing cell in table", "table", R"([{"name":"tank"},{"name":"tank/a","used":"5M"}])", kNameUsed,
       "  name  | used \n"
       "--------+------\n"
       " tank   |      \n"
       " tank/a | 5M   \n"},
      {"missing cell in csv", "csv", R"([{"name":"tank"},{"name":"tank/a","used":"5M"}])", kNameUsed,
       "name\tused\ntank\t-\ntank/a\t5M\n"},
      {"missing cell in compact", "compact", R"([{"name":"tank"}])", kNameUsed, "tank\t-\n"},
      {"row without any column left out of csv", "csv", R"([{"other":1},{"name":"tank","used":"1G"}])", kNameUsed,
       "name\tused\ntank\t1G\n"},
      {"row without any column left out of compact", "compact", R"([{"other":1},{"name":"tank","used":"1G"}])",
       kNameUsed, "tank\t1G\n"},
      {"empty row left out of table", "table", R"([{"other":1},{"name":"","used":""},{"name":"t"}])", kNameUsed,
       " name | used \n"
       "------+------\n"
       " t    |      \n"},
      {"only empty rows: header alone", "table", R"([{"other":1}])", kNameUsed,
       " name | used \n"
       "------+------\n"},
      {"empty result: table", "table", "[]", kNameUsed, ""},
      {"empty result: csv", "csv", "[]", kNameUsed, ""},
      {"empty result: compact", "compact", "[]", kNameUsed, ""},
      {"empty result: json", "json", "[]", kNameUsed, "{\"datasets\":{}}\n"},
      {"no columns: table", "table", kTwoDatasets, {}, ""},
      {"no columns: csv", "csv", kTwoDatasets, {}, ""},
      {"no columns: json", "json", kTwoDatasets, {}, "{\"datasets\":{\"tank\":{},\"tank/a\":{}}}\n"},
      // "café" is 5 bytes, so it is padded as five characters wide.
      {"widths count bytes",
       "table",
       R"([{"n":"café"},{"n":"ab"}])",
       {"n"},
       "   n   \n"
       "-------\n"
       " café \n"
       " ab    \n"},
      // An odd difference puts the extra blank after the header text.
      {"header centring",
       "table",
       R"([{"ab":"abcde","x":"12345678"}])",
       {"ab", "x"},
       "  ab   |    x     \n"
       "-------+----------\n"
       " abcde | 12345678 \n"},
      {"cell texts in a table",
       "table",
       R"([{"a":1536,"b":true},{"a":2.5,"b":"x"}])",
       {"a", "b"},
       "  a   |  b   \n"
       "------+------\n"
       " 1536 | true \n"
       " 2.5  | x    \n"},
      {"cell texts",
       "csv",
       R"([{"a":1536,"b":1.5,"c":true,"d":null,"e":[1,"x"],"f":{"k":2},"g":1e6}])",
       {"a", "b", "c", "d", "e", "f", "g"},
       "a\tb\tc\td\te\tf\tg\n1536\t1.5\ttrue\t<nil>\t[1 x]\tmap[k:2]\t1e+06\n"},
      {"values are not quoted in csv", "compact", R"([{"a":"x\ty","b":"1\n2"}])", {"a", "b"}, "x\ty\t1\n2\n"},
      {"columns as given, repeated", "csv", R"([{"a":"1","b":"2"}])", {"b", "a", "b"}, "b\ta\tb\n2\t1\t2\n"},
  };
  // Each case builds its rows afresh and reports its label with any failure.
  for (const auto& c : cases) {
    auto text = BuildTableData(c.format, "datasets", c.columns, rowsOf(c.rows));
    ASSERT_TRUE(text) << c.what << ": " << text.error().message;
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

TEST(BuildTableData, EscapesControlCharactersOnlyForATerminal) {
  // A comment that would retitle and recolour a terminal, and a C1 CSI.
  const std::string rows = R"([{"id":"a","name":"a","comment":"\u001b]0;x\u0007\u001b[31mred"},
                               {"id":"b","name":"b","comment":"\u009b2J\u007f"}])";
  const std::vector<std::string> columns = {"name", "comment"};
  struct Case {
    std::string format, piped, terminal;
  };
  const Case cases[] = {
      {"table",
       " name |    comment     \n"
       "------+----------------\n"
       " a    | \x1b]0;x\x07\x1b[31mred \n"
       " b    | \xc2\x9b"
       "2J\x7f          \n",
       " name |         comment         \n"
       "------+-------------------------\n"
       " a    | \\x1b]0;x\\x07\\x1b[31mred \n"
       " b    | \\u009b2J\\x7f            \n"},
      {"compact",
       "a\t\x1b]0;x\x07\x1b[31mred\nb\t\xc2\x9b"
       "2J\x7f\n",
       "a\t\\x1b]0;x\\x07\\x1b[31mred\nb\t\\u009b2J\\x7f\n"},
      {"json",
       "{\"x\":{\"a\":{\"comment\":\"\\u001b]0;x\\u0007\\u001b[31mred\",\"name\":\"a\"},"
       "\"b\":{\"comment\":\"\xc2\x9b"
       "2J\x7f\",\"name\":\"b\"}}}\n",
       "{\"x\":{\"a\":{\"comment\":\"\\u001b]0;x\\u0007\\u001b[31mred\",\"name\":\"a\"},"
       "\"b\":{\"comment\":\"\\u009b2J\\u007f\",\"name\":\"b\"}}}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*BuildTableData(c.format, "x", columns, rowsOf(rows)), c.piped) << c.format;
    EXPECT_EQ(*BuildTableData(c.format, "x", columns, rowsOf(rows), true), c.terminal) << c.format;
  }
  // The terminal's JSON reads back as the same values.
  auto piped = ParseJson(*BuildTableData("json", "x", columns, rowsOf(rows)));
  auto shown = ParseJson(*BuildTableData("json", "x", columns, rowsOf(rows), true));
  ASSERT_TRUE(piped && shown);
  EXPECT_EQ(*piped, *shown);
}

// The error quotes the format in lower case, so the name is lowered before lookup, and an empty
// name is refused the same way.
TEST(BuildTableData, RejectsUnknownFormat) {
  for (const auto& [format, message] : std::vector<std::pair<std::string, std::string>>{
           {"XML", "Unrecognised table format \"xml\""}, {"", "Unrecognised table format \"\""}}) {
    auto text = BuildTableData(format, "datasets", kNameUsed, rowsOf(kTwoDatasets));
    ASSERT_FALSE(text) << format;
    EXPECT_EQ(text.error().message, message);
  }
}

TEST(WriteJson, KeysRowsAndWritesValues) {
  struct Case {
    std::string what, rows;
    std::vector<std::string> columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"name when there is no id", R"([{"name":"n1","v":1}])", {"v"}, "{\"things\":{\"n1\":{\"v\":1}}}\n"},
      {"numeric ids by their text",
       R"([{"id":10,"v":"a"},{"id":9,"v":"b"}])",
       {"v", "id"},
       "{\"things\":{\"10\":{\"id\":10,\"v\":\"a\"},\"9\":{\"id\":9,\"v\":\"b\"}}}\n"},
      {"a later row with the same key replaces",
       R"([{"id":"k","v":1},{"id":"k","v":2}])",
       {"v"},
       "{\"things\":{\"k\":{\"v\":2}}}\n"},
      {"members sorted, missing left out, escapes",
       R"([{"id":"<k>","z":[1,{"b":2,"a":"&"}],"a":false,"m":null}])",
       {"z", "missing", "a", "m"},
       "{\"things\":{\"\\u003ck\\u003e\":{\"a\":false,\"m\":null,\"z\":[1,{\"a\":\"\\u0026\",\"b\":2}]}}}\n"},
      {"large and small numbers",
       R"([{"id":"n","a":10737418240,"b":1e21,"c":0.5}])",
       {"a", "b", "c"},
       "{\"things\":{\"n\":{\"a\":10737418240,\"b\":1e+21,\"c\":0.5}}}\n"},
  };
  for (const auto& c : cases) {
    auto text = WriteJson(rowsOf(c.rows), c.columns, "things");
    ASSERT_TRUE(text) << c.what << ": " << text.error().message;
    EXPECT_EQ(*text, c.expected) << c.what;
  }
}

// The smallest int64 must be written exactly. It is spelled as -9223372036854775807 - 1 because
// the literal 9223372036854775808 does not fit in int64.
TEST(WriteJson, WritesProgramMadeIntegers) {
  FlatRows rows(1);
  rows[0]["id"] = "x";
  rows[0]["n"] = std::int64_t{-9223372036854775807 - 1};
  auto text = WriteJson(rows, {"n"}, "t");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\"t\":{\"x\":{\"n\":-9223372036854775808}}}\n");
}

// One row with neither id nor name fails the whole write, even though the row before it has an id.
TEST(WriteJson, FailsWithoutIdOrName) {
  auto text = WriteJson(rowsOf(R"([{"id":"a"},{"used":"1G"}])"), kNameUsed, "datasets");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "Could not find id or name in json table data");
}

}  // namespace
}  // namespace qx
