#include "output/table_format.h"

#include <string>
#include <vector>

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
  EXPECT_EQ(GetUsedPropertyColumns(rows, {"id", "path"}),
            (std::vector<std::string>{"id", "path", "Zeta", "avail", "used"}));
  EXPECT_EQ(GetUsedPropertyColumns({}, {"id"}), (std::vector<std::string>{"id"}));
}

TEST(PrintTable, WritesTextUnchanged) {
  for (const std::string text : {"", " a | b \n", "no line feed"}) {
    ::testing::internal::CaptureStdout();
    PrintTable(text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), text);
  }
}

}  // namespace
}  // namespace qx
