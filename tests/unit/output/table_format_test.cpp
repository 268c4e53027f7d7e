#include "output/table_format.h"

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "../support/fake_session.h"
#include "util/json.h"

namespace qx {
namespace {

TEST(GetTableFormat, ChoosesFormat) {
  struct Case {
    FlagMap options;
    std::string expected;  // or the error text
    bool fails;
  };
  const std::vector<Case> cases = {
      {{{"json", "false"}, {"no_headers", "false"}, {"format", "table"}}, "table", false},
      {{{"json", "false"}, {"no_headers", "false"}, {"format", "CSV"}}, "CSV", false},
      {{{"json", "true"}, {"no_headers", "false"}, {"format", "table"}}, "json", false},
      {{{"json", "false"}, {"no_headers", "true"}, {"format", "table"}}, "compact", false},
      {{{"json", "TRUE"}, {"no_headers", "1"}, {"format", "csv"}}, "csv", false},
      {{{"format", "json"}}, "json", false},
      {{}, "", false},
      {{{"json", "true"}, {"no_headers", "true"}},
       "--json and --no_headers cannot be used together", true},
  };
  for (const auto& c : cases) {
    auto format = GetTableFormat(c.options);
    ASSERT_EQ(!format, c.fails) << c.expected;
    EXPECT_EQ(format ? *format : format.error().message, c.expected);
  }
}

TEST(EnumerateOutputProperties, SplitsAtCommas) {
  struct Case {
    FlagMap options;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"output", ""}}, {}},
      {{{"output", "name"}}, {"name"}},
      {{{"output", "name,used"}}, {"name", "used"}},
      {{{"output", "a,,b, c,"}}, {"a", "", "b", " c", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(EnumerateOutputProperties(c.options), c.expected);
}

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
  testing::FakeSession session;
  for (const std::string text : {"", " a | b \n", "no line feed"}) {
    ::testing::internal::CaptureStdout();
    PrintTable(session, text);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), text);
  }
  EXPECT_TRUE(session.calls.empty());
}

}  // namespace
}  // namespace qx
