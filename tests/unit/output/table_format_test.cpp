/*
 * Tests the column choice and the printing entry point of the table output. GetUsedPropertyColumns
 * puts the given leading columns first, then every other key seen in any row in sorted order.
 * PrintTableData must print exactly what BuildTableData returns for a 5000-row listing, and print
 * nothing when building fails.
 */
#include "output/table_format.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "util/json.h"

namespace qx {
namespace {

TEST(GetUsedPropertyColumns, LeadingThenSortedOthers) {
  FlatRows rows(3);
  rows[0]["used"] = 1;
  rows[0]["id"] = "a";
  rows[1]["path"] = "/mnt";
  rows[1]["Zeta"] = 1;
  rows[1]["avail"] = 2;
  rows[2]["used"] = 3;
  // Byte-wise order puts the capitalised Zeta before avail and used. Leading columns appear even
  // if only one row has them and are not repeated.
  EXPECT_EQ(GetUsedPropertyColumns(rows, {"id", "path"}),
            (std::vector<std::string>{"id", "path", "Zeta", "avail", "used"}));
  // With no rows, the leading columns are still returned.
  EXPECT_EQ(GetUsedPropertyColumns({}, {"id"}), (std::vector<std::string>{"id"}));
}

// A listing larger than one piece of output is written whole, line by line
// as it is laid out; a failure writes nothing.
TEST(PrintTableData, WritesWhatBuildTableDataGives) {
  FlatRows rows(5000);
  std::string table = "  name  | used \n--------+------\n";
  std::string csv = "name\tused\n";
  for (int i = 0; i < 5000; ++i) {
    rows[i]["name"] = fmt::format("ds{:04}", i);
    rows[i]["used"] = i;
    // Every name is six bytes wide, the same as the header's padded width. Used values are
    // left-aligned to width four because 4999 is the widest.
    table += fmt::format(" ds{:04} | {:<4} \n", i, i);
    csv += fmt::format("ds{:04}\t{}\n", i, i);
  }
  const std::vector<std::string> columns = {"name", "used"};
  struct Case {
    std::string format, expected;
  };
  // The JSON expectation comes from BuildTableData itself, and the capitalised format name checks
  // that format names are matched regardless of case.
  for (const auto& c :
       std::vector<Case>{{"table", table}, {"csv", csv}, {"JSON", *BuildTableData("json", "x", columns, rows)}}) {
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(PrintTableData(c.format, "x", columns, rows, false));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected) << c.format;
    EXPECT_EQ(*BuildTableData(c.format, "x", columns, rows), c.expected) << c.format;
  }
  // A lone 0xff byte is not valid UTF-8, so the JSON output fails, and yaml is not a known format.
  // Neither call may write anything.
  rows[7]["name"] = "\xff";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(PrintTableData("json", "x", columns, rows, false));
  EXPECT_FALSE(PrintTableData("yaml", "x", columns, rows, false));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace qx
