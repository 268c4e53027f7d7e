/*
 * Turns a command's parsed options into snake-case maps of text and converts option texts into
 * JSON values. GetCommandFlags builds the three maps, strips the global options and checks enum
 * options against an EnumRegistry filled by AddFlagsEnum, upper-casing accepted values.
 * ParseStringAndValidate tries the bool, null, integer and finite double readings before the enum
 * check or plain text. WriteKvArrayToMap feeds it the pairs that ConvertParamsStringToKvArray
 * splits out of texts like "a=1,b". LowerCaseValuesFromEnums lowers the registered members of
 * objects again.
 */
#include "cli/flag_maps.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "cli/command.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace qx::cli {
namespace {

// Kebab spellings: DeleteSnakeKebab also removes their snake forms, so the "allow_insecure" and
// "api_key" keys made by snakeCase are matched too.
constexpr std::string_view kGlobalOptions[] = {"debug",  "allow-insecure", "daemon-socket", "config-file",
                                               "config", "host",           "api-key"};

std::string snakeCase(std::string_view name) { return ReplaceAll(name, "-", "_"); }

// The platform's reading of a floating-point text: decimal, exponent,
// hexadecimal with a "p" exponent, inf and infinity with an optional sign,
// and an unsigned nan, in any case. A number beyond the range of a double is
// not accepted.
std::optional<double> parseFloat(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // strtod needs a NUL-terminated string, and a view need not end in one.
  std::string copy(text);
  std::string_view body = text;
  // The sign is stripped before the keyword checks, so "-Infinity" gives negative infinity while
  // "+nan" and "-nan" are refused.
  const bool sign = body[0] == '+' || body[0] == '-';
  if (sign) body.remove_prefix(1);
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    double v = std::numeric_limits<double>::infinity();
    return text[0] == '-' ? -v : v;
  }
  if (lower == "nan") {
    if (sign) return std::nullopt;
    return std::numeric_limits<double>::quiet_NaN();
  }
  bool hex = lower.starts_with("0x");
  // A hexadecimal text without a "p" exponent is refused, so "0x1A" is not read as 26.
  if (hex && lower.find('p') == std::string::npos) return std::nullopt;
  // Decimal texts may hold only digits, '.', 'e' and signs; leading spaces, which strtod would
  // skip, are refused here.
  if (!hex && lower.find_first_not_of("0123456789.e+-") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(copy.c_str(), &end);
  // Any unread tail makes the whole text invalid: for "1.2.3" strtod stops after "1.2".
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  // ERANGE with an infinite result is an overflow such as "1e400"; an underflow gives a tiny or
  // zero value and is kept.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  return v;
}

}  // namespace

Result<typeFlagMaps> GetCommandFlags(const cli::Command& command, bool keepGlobal, const EnumRegistry* registry) {
  typeFlagMaps maps;
  for (const cli::Option* o : command.AllOptions()) {
    if (o->name == "help") continue;  // the parser's own
    std::string name = snakeCase(o->name);
    // usedFlags gets only the options marked changed, while allFlags gets every option, so a given
    // option is in both.
    if (o->changed) maps.usedFlags[name] = o->valueText;
    maps.allFlags[name] = o->valueText;
    maps.allTypes[name] = std::string(cli::TypeName(o->kind));
  }
  if (!keepGlobal) {
    RemoveGlobalFlags(maps.usedFlags);
    RemoveGlobalFlags(maps.allFlags);
    RemoveGlobalFlags(maps.allTypes);
  }
  // Accepted enum values are upper-cased in both maps; a failure in usedFlags returns before
  // allFlags is checked.
  TRY(ValidateFlagEnums(maps.usedFlags, registry));
  TRY(ValidateFlagEnums(maps.allFlags, registry));
  return maps;
}

void RemoveGlobalFlags(FlagMap& map) {
  for (std::string_view g : kGlobalOptions) DeleteSnakeKebab(map, g);
}

void RemoveFlag(typeFlagMaps& flags, std::string_view name) {
  DeleteSnakeKebab(flags.usedFlags, name);
  DeleteSnakeKebab(flags.allFlags, name);
  DeleteSnakeKebab(flags.allTypes, name);
}

// The exact name is tried first, then its snake and kebab forms; "api-key" removes both "api-key"
// and "api_key".
void DeleteSnakeKebab(FlagMap& map, std::string_view name) {
  if (auto it = map.find(name); it != map.end()) map.erase(it);
  if (auto it = map.find(ReplaceAll(name, "-", "_")); it != map.end()) map.erase(it);
  if (auto it = map.find(ReplaceAll(name, "_", "-")); it != map.end()) map.erase(it);
}

std::string AddFlagsEnum(EnumRegistry& registry, std::string_view name, const std::vector<std::string>& values) {
  // Keyed by snake case so lookups match the keys GetCommandFlags makes; registering a name again
  // replaces its list.
  registry[snakeCase(name)] = values;
  return "(" + Join(values, ", ") + ")";
}

// Every entry is checked before failing, so the error names each bad flag on its own line; flags
// with no registry entry, or a null registry, pass unchanged.
Result<void> ValidateFlagEnums(FlagMap& map, const EnumRegistry* registry) {
  if (!registry) return {};
  std::string message;
  for (auto& [name, value] : map) {
    auto entry = registry->find(name);
    if (entry == registry->end()) continue;
    const auto& allowed = entry->second;
    auto match = std::find_if(allowed.begin(), allowed.end(),
                              [&](const std::string& a) { return EqualsIgnoringCase(a, value); });
    if (match != allowed.end()) {
      // Stores the given text upper-cased, not the registry's own spelling.
      value = ToUpper(value);
    } else {
      message += fmt::format("Error: flag \"{}\": value \"{}\" was not in the valid set ({})\n", name, value,
                             Join(allowed, ", "));
    }
  }
  if (!message.empty()) return Fail(message);
  return {};
}

// Each item is checked; the valid ones come back upper-cased even when others fail, and the error
// ends with the acceptable values.
EnumArrayResult ValidateEnumArray(std::string_view text, const std::vector<std::string>& allowed) {
  EnumArrayResult result;
  if (text.empty()) return result;
  std::string message;
  for (const std::string& item : Split(text, ",")) {
    auto match =
        std::find_if(allowed.begin(), allowed.end(), [&](const std::string& a) { return EqualsIgnoringCase(a, item); });
    if (match != allowed.end()) {
      result.values.push_back(ToUpper(item));
    } else {
      message += fmt::format("Error: value \"{}\" was not valid\n", item);
    }
  }
  if (!message.empty()) {
    message += fmt::format("Acceptable values: ({})", Join(allowed, ", "));
    result.error = Error{message};
  }
  return result;
}

Result<boost::json::value> ParseStringAndValidate(std::string_view key, std::string_view text,
                                                  const EnumRegistry* registry) {
  // The order matters: "1" becomes an integer and "1.5" a double before any enum lookup, so a
  // number-like text never reaches the registry check.
  if (text == "true") return boost::json::value(true);
  if (text == "false") return boost::json::value(false);
  if (text == "null") return boost::json::value(nullptr);
  if (auto integer = ParseDecimalInteger(text)) return boost::json::value(*integer);
  // nan and the infinities have no JSON form: such a text is sent as typed.
  if (auto number = parseFloat(text); number && std::isfinite(*number)) return boost::json::value(*number);
  // Only a non-empty key with a registry entry can fail; other keys keep their text as a JSON
  // string.
  if (!key.empty() && registry) {
    if (auto entry = registry->find(key); entry != registry->end()) {
      const auto& allowed = entry->second;
      for (const auto& a : allowed) {
        if (EqualsIgnoringCase(a, text)) return boost::json::value(ToUpper(text));
      }
      return Fail(fmt::format("Could not find value {} in enum {} [{}]", text, key, Join(allowed, " ")));
    }
  }
  return boost::json::value(boost::json::string(text));
}

std::vector<std::string> ConvertParamsStringToKvArray(std::string_view text) {
  std::vector<std::string> out;
  // Two elements are pushed per kept item, so the output has an even length; items with an empty
  // name are skipped.
  if (text.empty()) return out;
  for (const std::string& item : Split(text, ",")) {
    auto parts = Split(item, "=");
    if (parts[0].empty()) continue;
    out.push_back(parts[0]);
    out.push_back(parts.size() > 1 && !parts[1].empty() ? parts[1] : "true");
  }
  return out;
}

Result<void> WriteKvArrayToMap(boost::json::object& object, const std::vector<std::string>& kv,
                               const EnumRegistry* registry) {
  // Pairs are read two at a time; the first failing value returns at once, leaving the keys
  // already written in the object.
  for (std::size_t i = 0; i + 1 < kv.size(); i += 2) {
    object[kv[i]] = TRY(ParseStringAndValidate(kv[i], kv[i + 1], registry));
  }
  return {};
}

void LowerCaseValuesFromEnums(std::vector<boost::json::object>& objects, const EnumRegistry* registry) {
  if (!registry) return;
  for (auto& object : objects) {
    // Every registered name is looked up in each object; only string members change.
    for (const auto& [name, values] : *registry) {
      if (auto* member = object.if_contains(name); member && member->is_string()) {
        *member = ToLower(member->get_string());
      }
    }
  }
}

boost::json::array BuildNameStrAndPropertiesJson(const typeFlagMaps& flags, std::string_view name) {
  boost::json::object properties;
  for (const auto& [key, text] : flags.usedFlags) {
    // With a null registry ParseStringAndValidate cannot fail, so each used flag becomes a bool,
    // null, number or string; "3" gives 3.
    auto value = ParseStringAndValidate(name, text, nullptr);
    properties[key] = value ? std::move(*value) : boost::json::value(boost::json::string(text));
  }
  return boost::json::array{boost::json::value(boost::json::string(name)), std::move(properties)};
}

// A string "TRUE" counts; a number 1 or a missing key does not.
bool IsValueTrue(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  if (!value) return false;
  if (value->is_bool()) return value->get_bool();
  if (value->is_string()) return ToLower(value->get_string()) == "true";
  return false;
}

}  // namespace qx::cli
