#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "cli/enum_registry.h"
#include "util/error.h"

namespace qx::cli {
class Command;
}

namespace qx::cli {

// Option name (snake case) to text.
using FlagMap = std::map<std::string, std::string, std::less<>>;

// A snapshot of one command's options.
struct typeFlagMaps {
  FlagMap usedFlags;  // options given on the command line
  FlagMap allFlags;   // every option with its current value
  FlagMap allTypes;   // every option with its type name
};

// Takes the snapshot of a command's options, without the global options
// unless keepGlobal, and validates enum options against the registry.
Result<typeFlagMaps> GetCommandFlags(const cli::Command& command, bool keepGlobal, const EnumRegistry* registry);

// Removes one option from all three maps, in every spelling.
void RemoveFlag(typeFlagMaps& flags, std::string_view name);

// Removes the seven global option names, in every spelling, from the map.
void RemoveGlobalFlags(FlagMap& map);

// Deletes a name, its snake form and its kebab form from the map.
void DeleteSnakeKebab(FlagMap& map, std::string_view name);

// Registers an option's allowed values; returns the help suffix "(a, b)".
std::string AddFlagsEnum(EnumRegistry& registry, std::string_view name, const std::vector<std::string>& values);

// Checks the enum options of the map and upper-cases their values in place.
Result<void> ValidateFlagEnums(FlagMap& map, const EnumRegistry* registry);

// Splits a comma-separated text and validates every item against allowed.
// On error the valid items are still returned beside it.
struct EnumArrayResult {
  std::vector<std::string> values;
  std::optional<Error> error;
};
EnumArrayResult ValidateEnumArray(std::string_view text, const std::vector<std::string>& allowed);

// Turns an option text into a JSON value (bool, null, integer, double, enum
// string, or the text itself).
Result<boost::json::value> ParseStringAndValidate(std::string_view key, std::string_view text,
                                                  const EnumRegistry* registry);

// Splits "a=1,b,c=" into [a, 1, b, true, c, true].
std::vector<std::string> ConvertParamsStringToKvArray(std::string_view text);

// Writes each key/value pair into the object through ParseStringAndValidate.
Result<void> WriteKvArrayToMap(boost::json::object& object, const std::vector<std::string>& kv,
                               const EnumRegistry* registry);

// Lower-cases the string members named by the registry in every object.
void LowerCaseValuesFromEnums(std::vector<boost::json::object>& objects, const EnumRegistry* registry);

// [name, {given option: value, ...}].
boost::json::array BuildNameStrAndPropertiesJson(const typeFlagMaps& flags, std::string_view name);

// True for a boolean true or a string reading "true" in any letter case.
bool IsValueTrue(const boost::json::object& object, std::string_view key);

}  // namespace qx::cli
