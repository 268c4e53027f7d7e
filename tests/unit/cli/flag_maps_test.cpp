/*
 * Tests for turning parsed command options into flag maps and JSON parameters. Tree builds root
 * with the global options and dataset create, and run executes a command line whose run function
 * calls GetCommandFlags on the parsed command and stores the outcome. The remaining tests call the
 * helpers directly: the enum registry, parsing option text into JSON values, key=value parameter
 * strings, and small map edits.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "cli/command.h"
#include "cli/flag_maps.h"
#include "util/json.h"

namespace qx::cli {
namespace {

// AddFlagsEnum stores each name in snake case, as AddFlagsEnumReturnsHelpSuffix shows for
// share-type.
EnumRegistry datasetRegistry() {
  EnumRegistry registry;
  AddFlagsEnum(registry, "sync", {"standard", "always", "disabled"});
  AddFlagsEnum(registry, "compression", {"on", "off", "lz4", "gzip", "zstd"});
  return registry;
}

// A small tree: root with the seven global options, a group and a command.
struct Tree {
  cli::Command root{cli::CommandSpec{.use = "quarrix_ctl"}};
  cli::Command* create = nullptr;
  Tree() {
    for (const char* name : {"debug", "allow-insecure"}) {
      root.AddOption({name, 0, cli::OptionKind::Bool, "false", ""}).persistent = true;
    }
    for (const char* name : {"daemon-socket", "config-file", "config", "host", "api-key"}) {
      root.AddOption({name, 0, cli::OptionKind::String, "", ""}).persistent = true;
    }
    auto& group = root.Add({.use = "dataset"});
    create = &group.Add(
        {.use = "create", .run = [](cli::Command&, const std::vector<std::string>&) -> Result<void> { return {}; }});
    create->AddString("sync", 0, "standard", "");
    create->AddString("share-type", 0, "generic", "");
    create->AddBool("sparse", 0, false, "");
    create->AddInt64("count", 0, 0, "");
  }
  Result<typeFlagMaps> run(std::vector<std::string> args, bool keepGlobal = false) {
    // Clearing the stored result first means a command that never runs cannot leave an earlier
    // result in place.
    captured.reset();
    create->Spec().run = [this, keepGlobal](cli::Command& cmd, const std::vector<std::string>&) -> Result<void> {
      auto registry = datasetRegistry();
      captured = GetCommandFlags(cmd, keepGlobal, &registry);
      return {};
    };
    // The words dataset create go in front and the positional tank/a at the end, so every call
    // runs the same command with one argument.
    args.insert(args.begin(), {"dataset", "create"});
    args.push_back("tank/a");
    cli::Execute(root, args);
    return captured.value_or(Fail("command did not run"));
  }
  std::optional<Result<typeFlagMaps>> captured;
};

// usedFlags holds only the options given on the line, with kebab names turned into snake case and
// values as typed. ALWAYS passes the enum check and keeps its case. allFlags adds the defaults,
// such as "0" for count, and allTypes names each option's kind. Global options and help are left
// out.
TEST(GetCommandFlags, UsedAllAndTypes) {
  Tree tree;
  auto maps = tree.run({"--sync=ALWAYS", "--sparse=false", "--share-type", "smb", "--debug"});
  ASSERT_TRUE(maps.has_value()) << maps.error().message;
  EXPECT_EQ(maps->usedFlags, (FlagMap{{"share_type", "smb"}, {"sparse", "false"}, {"sync", "ALWAYS"}}));
  EXPECT_EQ(maps->allFlags.at("count"), "0");
  EXPECT_EQ(maps->allFlags.at("share_type"), "smb");
  EXPECT_EQ(maps->allTypes.at("sparse"), "bool");
  EXPECT_EQ(maps->allTypes.at("count"), "int64");
  EXPECT_FALSE(maps->allFlags.contains("debug"));
  EXPECT_FALSE(maps->allFlags.contains("help"));
}

// With keepGlobal, a bare switch reads "true", and globals that were not given appear with their
// empty defaults.
TEST(GetCommandFlags, KeepsGlobalOptionsWhenAsked) {
  Tree tree;
  auto maps = tree.run({"--allow-insecure", "--host", "server1"}, true);
  ASSERT_TRUE(maps.has_value());
  EXPECT_EQ(maps->usedFlags.at("allow_insecure"), "true");
  EXPECT_EQ(maps->usedFlags.at("host"), "server1");
  EXPECT_EQ(maps->allFlags.at("api_key"), "");
}

// The enum check runs inside GetCommandFlags against the registry, and its message lists the valid
// set in registry order.
TEST(GetCommandFlags, EnumValueOutsideTheSet) {
  Tree tree;
  auto maps = tree.run({"--sync", "sometimes"});
  ASSERT_FALSE(maps.has_value());
  EXPECT_EQ(maps.error().message,
            "Error: flag \"sync\": value \"sometimes\" was not in the valid set (standard, always, disabled)\n");
}

// DeleteSnakeKebab removes both spellings of a name. RemoveFlag removes the snake form from all
// three maps, and RemoveGlobalFlags removes global names in either spelling, config-file as well
// as api_key.
TEST(FlagMaps, DeleteSnakeKebabAndRemoveFlag) {
  FlagMap map{{"allow-insecure", "1"}, {"allow_insecure", "2"}, {"other", "3"}};
  DeleteSnakeKebab(map, "allow-insecure");
  EXPECT_EQ(map, (FlagMap{{"other", "3"}}));

  typeFlagMaps flags{{{"share_type", "a"}}, {{"share_type", "a"}, {"x", "1"}}, {{"share_type", "string"}}};
  RemoveFlag(flags, "share-type");
  EXPECT_TRUE(flags.usedFlags.empty());
  EXPECT_EQ(flags.allFlags.size(), 1u);
  EXPECT_TRUE(flags.allTypes.empty());

  FlagMap globals{{"config-file", "x"}, {"api_key", "k"}, {"debug", "true"}, {"keep", "1"}};
  RemoveGlobalFlags(globals);
  EXPECT_EQ(globals, (FlagMap{{"keep", "1"}}));
}

TEST(FlagMaps, AddFlagsEnumReturnsHelpSuffix) {
  EnumRegistry registry;
  EXPECT_EQ(AddFlagsEnum(registry, "share-type", {"generic", "smb"}), "(generic, smb)");
  EXPECT_EQ(registry.at("share_type"), (std::vector<std::string>{"generic", "smb"}));
}

// The text is split on commas without trimming. Accepted values are upper-cased and matched
// ignoring case. On a bad value the ones before it are kept and an error is set; " b" fails only
// because of its leading space.
TEST(ValidateEnumArray, Cases) {
  auto ok = ValidateEnumArray("a,B", {"a", "b"});
  EXPECT_EQ(ok.values, (std::vector<std::string>{"A", "B"}));
  EXPECT_FALSE(ok.error);
  EXPECT_TRUE(ValidateEnumArray("", {"a"}).values.empty());

  auto bad = ValidateEnumArray("a, b", {"a", "b"});
  EXPECT_EQ(bad.values, (std::vector<std::string>{"A"}));
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.error->message, "Error: value \" b\" was not valid\nAcceptable values: (a, b)");
}

// Only lowercase true, false and null become literals. Text that parses as a number becomes one:
// 007 gives 7 and 0x1p-2 gives 0.25, and 99999999999999999999 becomes a double that encodes as
// 1e20 in full digits. Overflow, NaN and infinity stay strings, while underflow gives 0. A
// registered enum key upper-cases a matching value but lets a number through.
TEST(ParseStringAndValidate, Cases) {
  auto registry = datasetRegistry();
  struct Case {
    const char* key;
    const char* text;
    const char* expectedJson;
  };
  const Case cases[] = {
      {"", "true", "true"},
      {"", "false", "false"},
      {"", "True", "\"True\""},
      {"", "null", "null"},
      {"", "007", "7"},
      {"", "-12", "-12"},
      {"", "1e3", "1000"},
      {"", "0x1p-2", "0.25"},
      {"", "99999999999999999999", "100000000000000000000"},
      {"compression", "lz4", "\"LZ4\""},
      {"compression", "42", "42"},
      {"other", "lz4", "\"lz4\""},
      {"", "a b", "\"a b\""},
      {"", "1e400", "\"1e400\""},
      {"", "-0x1p2000", "\"-0x1p2000\""},
      {"", "1e-400", "0"},
      {"", "-nan", "\"-nan\""},
      {"", "NaN", "\"NaN\""},
      {"", "inf", "\"inf\""},
      {"", "-Infinity", "\"-Infinity\""},
  };
  for (const auto& c : cases) {
    auto value = ParseStringAndValidate(c.key, c.text, &registry);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(EncodeJson(*value).value(), c.expectedJson) << c.text;
  }
  // Without a registry the kinds show up directly: an exponent gives a double, and digits alone
  // give an int64.
  EXPECT_TRUE(ParseStringAndValidate("", "1e3", nullptr)->is_double());
  EXPECT_TRUE(ParseStringAndValidate("", "007", nullptr)->is_int64());

  // The error lists the enum's values in registry order, separated by spaces.
  auto bad = ParseStringAndValidate("compression", "lz5", &registry);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "Could not find value lz5 in enum compression [on off lz4 gzip zstd]");
}

// Pairs are split on commas, and a value is cut at the first = after the key (e=f=g gives e and
// f). A bare key or an empty value becomes "true", a pair with an empty key is dropped, and spaces
// are kept as they are.
TEST(ConvertParamsStringToKvArray, Cases) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ConvertParamsStringToKvArray(""), V{});
  EXPECT_EQ(ConvertParamsStringToKvArray("x"), (V{"x", "true"}));
  EXPECT_EQ(ConvertParamsStringToKvArray("a=1,b,c=,=d,e=f=g"), (V{"a", "1", "b", "true", "c", "true", "e", "f"}));
  EXPECT_EQ(ConvertParamsStringToKvArray(" a = 1"), (V{" a ", " 1"}));
}

// Each value is parsed as in ParseStringAndValidate. On the first error, the pairs before it stay
// written and the later ones are never written, so z is missing. A second call adds to the same
// object.
TEST(WriteKvArrayToMap, StopsAtTheFirstError) {
  auto registry = datasetRegistry();
  boost::json::object object;
  auto result = WriteKvArrayToMap(object, {"quota", "10", "compression", "bad", "z", "1"}, &registry);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(EncodeJson(object).value(), R"({"quota":10})");
  ASSERT_TRUE(WriteKvArrayToMap(object, {"compression", "gzip", "flag", "true"}, &registry));
  EXPECT_EQ(EncodeJson(object).value(), R"({"compression":"GZIP","flag":true,"quota":10})");
}

// Only string values under registered enum keys are lowercased; a number under compression and the
// unregistered name are left alone.
TEST(LowerCaseValuesFromEnums, OnlyRegisteredStringMembers) {
  auto registry = datasetRegistry();
  std::vector<boost::json::object> objects{
      boost::json::object{{"sync", "ALWAYS"}, {"name", "TANK"}, {"compression", 5}}};
  LowerCaseValuesFromEnums(objects, &registry);
  EXPECT_EQ(EncodeJson(objects[0]).value(), R"({"compression":5,"name":"TANK","sync":"always"})");
}

// The array holds the name followed by an object of usedFlags only, each value parsed into JSON,
// so "other" from allFlags does not appear.
TEST(BuildNameStrAndPropertiesJson, OnlyGivenOptions) {
  typeFlagMaps flags{{{"recursive", "true"}, {"force", "false"}, {"count", "3"}}, {{"other", "x"}}, {}};
  EXPECT_EQ(EncodeJson(BuildNameStrAndPropertiesJson(flags, "tank/a")).value(),
            R"(["tank/a",{"count":3,"force":false,"recursive":true}])");
}

// True only for a boolean true or a string that equals "true" ignoring case; the number 1, other
// strings, null and missing keys are all false.
TEST(IsValueTrue, Cases) {
  boost::json::object o{{"b", true}, {"f", false}, {"s", "TRUE"}, {"n", 1}, {"x", "yes"}, {"z", nullptr}};
  EXPECT_TRUE(IsValueTrue(o, "b"));
  EXPECT_FALSE(IsValueTrue(o, "f"));
  EXPECT_TRUE(IsValueTrue(o, "s"));
  EXPECT_FALSE(IsValueTrue(o, "n"));
  EXPECT_FALSE(IsValueTrue(o, "x"));
  EXPECT_FALSE(IsValueTrue(o, "z"));
  EXPECT_FALSE(IsValueTrue(o, "absent"));
}

}  // namespace
}  // namespace qx::cli
