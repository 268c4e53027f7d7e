/*
 * Checks the shared command kit: choosing an output format from --json, --no_headers and a format
 * name, splitting an -o value into columns, running a generic list command, building enum help
 * text and registries, and sorting rows by --sort-by keys. Most tests are table-driven, and each
 * failure is labelled with its case's input. runList wraps RunList in a one-command tree with a
 * FakeSession holding one queued answer, and it captures stdout. A case can then compare the
 * printed table, the returned result and the calls the session recorded.
 */
#include "commands/kit.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "../support/fake_session.h"

namespace qx::commands {
namespace {

using testing::FakeSession;

TEST(GetTableFormat, ChoosesFormat) {
  struct Case {
    bool json;
    bool noHeaders;
    std::string format;
    std::string expected;  // or the error text
    bool fails;
  };
  const std::vector<Case> cases = {
      {false, false, "TABLE", "TABLE", false},
      {false, false, "CSV", "CSV", false},
      {true, false, "TABLE", "json", false},
      {false, true, "TABLE", "compact", false},
      {false, false, "", "", false},
      {true, true, "TABLE", "--json and --no_headers cannot be used together", true},
  };
  for (const auto& c : cases) {
    auto format = GetTableFormat(c.json, c.noHeaders, c.format);
    ASSERT_EQ(!format, c.fails) << c.expected;
    // A success compares the chosen format and a failure its message, so one expected string
    // serves both. For example, json with no_headers fails with the refusal text, json alone gives
    // "json", and an empty format comes back empty.
    EXPECT_EQ(format ? *format : format.error().message, c.expected);
  }
}

TEST(EnumerateOutputProperties, SplitsAtCommas) {
  struct Case {
    std::string output;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"name", {"name"}},
      {"name,used", {"name", "used"}},
      {"a,,b, c,", {"a", "", "b", " c", ""}},
  };
  // Items keep their empty parts and their spaces: "a,,b, c," gives five items, with " c"
  // untrimmed and two of them empty. An empty value gives no items rather than one empty item.
  for (const auto& c : cases) EXPECT_EQ(EnumerateOutputProperties(c.output), c.expected);
}

// A list command built from the kit alone: shares keyed by id and path, whose
// "security" values are shown in lower case; an argument "bad" is refused.
struct ListRun {
  Result<void> result;
  std::string out;
};

ListRun runList(FakeSession& session, const std::vector<std::string>& words) {
  // Both are static because the spec keeps the registry only by pointer, so the registry must
  // outlive every run of the command.
  static const EnumValues security{"security", {"sys", "krb5"}};
  static const cli::EnumRegistry lowered = MakeRegistry({&security});
  const ListSpec spec{.objectType = "sharing.nfs",
                      .typeName = "nfs",
                      .defaultColumns = {"id", "path"},
                      .classify = [](std::vector<std::string>& args) -> Result<std::vector<std::string>> {
                        // Every argument except "bad" gets the key "path", one key per argument,
                        // and a single "bad" anywhere refuses the whole list.
                        for (const auto& a : args) {
                          if (a == "bad") return Fail("Unrecognised namespec \"bad\"");
                        }
                        return std::vector<std::string>(args.size(), "path");
                      },
                      .lowerCased = &lowered};
  // Stays empty when parsing refuses the words before the body runs; the return below turns that
  // into a failure.
  std::optional<Result<void>> result;
  cli::Command root({.use = "root"});
  root.Add({.use = "things",
            .run =
                [&](cli::Command& cmd, const std::vector<std::string>& args) {
                  result = RunList(cmd, session, args, spec);
                  return *result;
                },
            .options = ListOptionBlock("Output table format ", 'a')});
  // Execute is given the root, so argv starts at the subcommand's name rather than the program's.
  std::vector<std::string> argv{"things"};
  argv.insert(argv.end(), words.begin(), words.end());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  cli::Execute(root, argv);
  ::testing::internal::GetCapturedStderr();
  std::string out = ::testing::internal::GetCapturedStdout();
  return {result.value_or(Fail("the body did not run")), out};
}

// Columns, formats and lowered enum values of what a list prints; refusals
// come before the server is asked anything.
TEST(RunList, ColumnsFormatsAndRefusals) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
    std::string error;  // empty: success
    bool queried;
  } cases[] = {
      {{"-c"}, "1\t/mnt/a\n2\t/mnt/b\n", "", true},
      {{"-c", "-o", "path,security"}, "/mnt/a\tsys\n/mnt/b\tkrb5\n", "", true},
      {{"--format", "CSV", "-a"},
       "id\tpath\tcomment\tsecurity\ttype\n1\t/mnt/a\tx\tsys\tNFS\n2\t/mnt/b\t-\tkrb5\tNFS\n",
       "",
       true},
      {{"-j", "-o", "path"},
       R"({"nfs":{"1":{"path":"/mnt/a"},"2":{"path":"/mnt/b"}}})"
       "\n",
       "",
       true},
      {{"-j", "-c"}, "", "--json and --no_headers cannot be used together", false},
      {{"--format", "xml"}, "", "", false},
      {{"-c", "/mnt/a", "bad"}, "", "Unrecognised namespec \"bad\"", false},
  };
  for (const auto& c : cases) {
    FakeSession session;
    // Every case gets the same answer. Its upper-case security values must print lower-cased
    // through the registry ("SYS" as "sys"), and share 2's missing comment prints as "-".
    session.QueueResult(R"([{"id":1,"path":"/mnt/a","security":"SYS","comment":"x"},)"
                        R"({"id":2,"path":"/mnt/b","security":"KRB5"}])");
    ListRun run = runList(session, c.words);
    const std::string label = ::testing::PrintToString(c.words);
    EXPECT_EQ(run.out, c.out) << label;
    // Refused cases must fail before any query is sent.
    EXPECT_EQ(session.calls.size(), c.queried ? 1u : 0u) << label;
    if (c.queried) {
      EXPECT_EQ(session.calls[0].method, "sharing.nfs.query") << label;
    }
    // Failure is judged by an empty expected output, and the message is compared only when a case
    // gives one.
    if (c.out.empty()) {
      ASSERT_FALSE(run.result) << label;
      if (!c.error.empty()) {
        EXPECT_EQ(run.result.error().message, c.error) << label;
      }
    } else {
      EXPECT_TRUE(run.result) << label;
    }
  }
}

// The values of an enum option appear in its help text and are the ones its
// registry accepts.
TEST(EnumValues, HelpAndRegistryFromOneList) {
  const EnumValues sizes{"block-size", {"512", "4K"}};
  // The value list goes in parentheses right after the prefix, and the prefix's own trailing space
  // separates the two.
  EXPECT_EQ(WithValues("Block size ", sizes), "Block size (512, 4K)");
  // The registry key is the option name with '-' turned into '_', so "block-size" becomes
  // "block_size".
  EXPECT_EQ(MakeRegistry({&sizes}), (cli::EnumRegistry{{"block_size", {"512", "4K"}}}));
}

}  // namespace
}  // namespace qx::commands

namespace qx::commands {
namespace {

// Parses a JSON array of objects into rows; boost::json throws if the text is not valid JSON or is
// not an array of objects.
FlatRows sortRows(const char* json) {
  FlatRows rows;
  const boost::json::value parsed = boost::json::parse(json);
  for (const auto& row : parsed.as_array()) rows.push_back(row.as_object());
  return rows;
}

std::vector<std::string> namesOf(const FlatRows& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.emplace_back(row.at("name").as_string());
  return names;
}

// Sizes with units and plain numbers sort by value, texts by text; ties and
// missing values keep the order they came in, missing values last.
TEST(SortRows, OrdersByValueOrTextStably) {
  const char* rows = R"([
    {"name": "d", "used": "1.5G", "refer": 3,   "kind": "fs",  "ratio": "1.20x"},
    {"name": "a", "used": "512K", "refer": 10,  "kind": "vol", "ratio": "1.05x"},
    {"name": "c", "used": "2M",   "refer": 3,   "kind": "fs"},
    {"name": "b", "used": "20B",  "refer": 2.5, "kind": "Vol", "ratio": "3x"},
    {"name": "e", "used": "1.5G",               "kind": "fs",  "ratio": "10x"}
  ])";
  struct Case {
    std::string keys;
    std::vector<std::string> expected;
  };
  // By value, used sorts 20B < 512K < 2M < 1.5G, and d stays before e on the 1.5G tie even when
  // descending. refer sorts 2.5 < 3 = 3 < 10, with the missing e last in both directions. ratio
  // sorts 1.05x < 1.20x < 3x < 10x. Text compares bytes, so "Vol" sorts before "fs", which sorts
  // before "vol", and kind,-name orders the fs rows e, d, c.
  const std::vector<Case> cases = {
      {"used", {"b", "a", "c", "d", "e"}},  {"-used", {"d", "e", "c", "a", "b"}},
      {"refer", {"b", "d", "c", "a", "e"}}, {"-refer", {"a", "d", "c", "b", "e"}},
      {"kind", {"b", "d", "c", "e", "a"}},  {"kind,-name", {"b", "e", "d", "c", "a"}},
      {"ratio", {"a", "d", "b", "e", "c"}}, {"name", {"a", "b", "c", "d", "e"}},
  };
  for (const auto& c : cases) {
    // Each case gets fresh rows, because SortRows sorts in place.
    FlatRows sorted = sortRows(rows);
    auto keys = ParseSortKeys(c.keys);
    ASSERT_TRUE(keys) << c.keys;
    ASSERT_TRUE(SortRows(sorted, *keys, {"name"})) << c.keys;
    EXPECT_EQ(namesOf(sorted), c.expected) << c.keys;
  }
}

// A column with one value that is no number sorts all of it by text.
TEST(SortRows, MixedColumnSortsByText) {
  // By value "9" would come first, but "n/a" turns the whole column to text, where "10" < "9" <
  // "n/a".
  FlatRows rows = sortRows(R"([{"name": "x", "v": "10"}, {"name": "y", "v": "9"}, {"name": "z", "v": "n/a"}])");
  ASSERT_TRUE(SortRows(rows, *ParseSortKeys("v"), {}));
  EXPECT_EQ(namesOf(rows), (std::vector<std::string>{"x", "y", "z"}));
}

TEST(SortRows, RefusesUnknownColumnsAndEmptyItems) {
  FlatRows rows = sortRows(R"([{"name": "x", "used": 1}])");
  // The leading '-' is dropped from the quoted name. The known columns list the given ones first,
  // then those found in the rows that were not already given.
  auto unknown = SortRows(rows, *ParseSortKeys("-sise"), {"name", "id"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "--sort-by: unknown column \"sise\"; the known columns are: name, id, used");
  for (const char* text : {"used,", "-", ",name"}) {
    auto keys = ParseSortKeys(text);
    ASSERT_FALSE(keys) << text;
    EXPECT_EQ(keys.error().message, std::string("--sort-by: every item must name a column (\"") + text + "\")");
  }
  FlatRows none;
  // With no rows there is nothing to check, so even an unknown column succeeds.
  EXPECT_TRUE(SortRows(none, *ParseSortKeys("anything"), {}));
}

}  // namespace
}  // namespace qx::commands
