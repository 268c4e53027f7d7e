#include "api/query.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <utility>

#include <fmt/core.h>
#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/responses.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/json_arena.h"
#include "util/numbers.h"
#include "util/strings.h"

namespace qx {

namespace json = boost::json;

namespace {

constexpr std::string_view kChildren = "children";
constexpr std::string_view kProperties = "properties";
constexpr std::string_view kUserProperties = "user_properties";
constexpr std::string_view kQuerySuffix = ".query";
constexpr std::string_view kNfsQueryMethod = "sharing.nfs.query";
constexpr std::string_view kSnapshotMarker = "snapshot";
constexpr std::string_view kCreateTxg = "createtxg";
// Answers from this size on are decoded into the arena.
constexpr std::size_t kArenaAnswerSize = 1024 * 1024;

// The members that the flattening never copies from an object or from its
// property lists.
const std::vector<std::string_view> kExcludedMembers = {"id", kChildren, kProperties};

// An array of the given values, moved in (a braced list would copy them).
template <class... Values>
json::array arrayOf(Values&&... values) {
  json::array array;
  array.reserve(sizeof...(values));
  (array.emplace_back(std::forward<Values>(values)), ...);
  return array;
}

// Joins filters into a left-leaning chain of binary ORs.
json::value orChain(std::vector<json::value> filters) {
  json::value result = std::move(filters.front());
  for (std::size_t i = 1; i < filters.size(); ++i) {
    result = arrayOf("OR", arrayOf(std::move(result), std::move(filters[i])));
  }
  return result;
}

// An entry as the filter sends it: integer, decoded JSON or text.
json::value filterValue(const std::string& entry) {
  if (auto number = ParseDecimalInteger(entry)) return json::value(*number);
  if (!entry.empty() && entry.front() == '[') {
    auto decoded = ParseJson(entry);
    return decoded ? std::move(*decoded) : json::value(nullptr);
  }
  return json::value(entry);
}

// A double with no fractional part that fits in int64 becomes an integer;
// larger whole doubles stay doubles rather than overflow.
void integerIfWhole(json::value& value) {
  if (!value.is_double()) return;
  double d = value.get_double();
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (std::trunc(d) == d && d >= -kTwoTo63 && d < kTwoTo63) {
    value = static_cast<std::int64_t>(d);
  }
}

// The character that starts the key of a kept parsed value.
constexpr char kSortValueMark = '\x1f';

bool keepsSortValue(const typeQueryParams& params, std::string_view name) {
  return !params.sortValuesOf.empty() &&
         std::find(params.sortValuesOf.begin(), params.sortValuesOf.end(), name) != params.sortValuesOf.end();
}

// The parsed value of a property object of a member whose parsed value is
// kept: a copy, or null when it has none.
json::value sortValueOf(const json::value& value, std::string_view name, const typeQueryParams& params) {
  if (!value.is_object() || !keepsSortValue(params, name)) return nullptr;
  for (const auto& valueName : kValueOrderParsedFirst) {
    if (const json::value* member = value.get_object().if_contains(valueName); member && !member->is_null()) {
      return *member;
    }
  }
  return nullptr;
}

}  // namespace

std::string SortValueKey(std::string_view name) { return kSortValueMark + std::string(name); }

bool IsSortValueKey(std::string_view key) { return !key.empty() && key.front() == kSortValueMark; }

std::optional<std::int64_t> IntegerIdOf(std::string_view idText) {
  // Only the integer's own decimal form: objects are found again under that
  // form, so "007" or "+5" stay texts.
  auto number = ParseDecimalInteger(idText);
  if (!number || std::to_string(*number) != idText) return std::nullopt;
  return number;
}

void AddResponseKey(typeQueryResponse& response, const std::string& idText) {
  if (auto number = IntegerIdOf(idText)) {
    response.intKeys.push_back(*number);
  } else {
    response.strKeys.push_back(idText);
  }
}

std::string IdTextOf(const json::object& object) {
  const json::value* id = object.if_contains("id");
  if (id == nullptr) return {};
  if (id->is_string()) return std::string(id->get_string());
  return TextForm(*id);
}

IdentifiedObject IdentifyObject(std::string_view text) {
  while (true) {
    if (text.empty()) return {"", ""};
    if (ParseDecimalInteger(text)) return {"id", std::string(text)};
    if (text.front() == '/') return {"share", std::string(text)};
    if (text.front() == '@') return {"snapshot_only", std::string(text.substr(1))};
    if (auto at = text.find('@'); at != std::string_view::npos) {
      return {at + 1 == text.size() ? "error" : "snapshot", std::string(text)};
    }
    if (text.find('/') == std::string_view::npos) return {"pool", std::string(text)};
    if (text.back() != '/') return {"dataset", std::string(text)};
    text.remove_suffix(1);
  }
}

json::value makeIndividualFilter(std::string_view type, const std::vector<std::string>& entries, bool shouldRecurse) {
  if (shouldRecurse && type == "dataset" && !entries.empty()) {
    std::vector<json::value> filters;
    filters.reserve(entries.size() * 2);
    for (const auto& entry : entries) {
      filters.push_back(arrayOf(type, "=", entry));
      filters.push_back(arrayOf(type, "^", entry + "/"));
    }
    return orChain(std::move(filters));
  }
  json::array values;
  values.reserve(entries.size());
  for (const auto& entry : entries) values.push_back(filterValue(entry));
  return arrayOf(type, "in", std::move(values));
}

Result<json::array> makeQueryFilter(const std::vector<std::string>& entries, const std::vector<std::string>& entryTypes,
                                    bool shouldRecurse) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].empty()) {
      return Fail(fmt::format("Cannot query based on empty {}", i < entryTypes.size() ? entryTypes[i] : std::string()));
    }
  }
  json::array filters;
  if (entries.empty()) return filters;
  // Group the entries by type, groups in order of first appearance.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& type = i < entryTypes.size() ? entryTypes[i] : std::string();
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == type; });
    if (group == groups.end()) {
      groups.emplace_back(type, std::vector<std::string>{});
      group = std::prev(groups.end());
    }
    group->second.push_back(entries[i]);
  }
  std::vector<json::value> groupFilters;
  groupFilters.reserve(groups.size());
  for (const auto& [type, values] : groups) {
    groupFilters.push_back(makeIndividualFilter(type, values, shouldRecurse));
  }
  filters.push_back(orChain(std::move(groupFilters)));
  return filters;
}

json::object makeQueryOptions(const std::vector<std::string>& propertyNames, bool isSnapshot,
                              const typeQueryParams& params) {
  json::object extra;
  extra["flat"] = false;
  extra["retrieve_children"] = params.shouldRecurse;
  extra["user_properties"] = params.shouldGetUserProps;
  if (params.shouldGetAllProps) {
    extra["properties"] = nullptr;
  } else {
    json::array names;
    names.reserve(propertyNames.size() + 1);
    bool hasCreateTxg = false;
    for (const auto& name : propertyNames) {
      names.push_back(json::value(name));
      hasCreateTxg = hasCreateTxg || name == kCreateTxg;
    }
    if (isSnapshot && !hasCreateTxg) names.push_back(json::value(kCreateTxg));
    extra["properties"] = std::move(names);
  }
  json::object options;
  options["extra"] = std::move(extra);
  return options;
}

namespace {

// The member of a property object named first in the value order; none
// when it has none of them.
template <class Object>
auto pickMember(Object& property, const typeQueryParams& params) -> decltype(property.if_contains("")) {
  for (const auto& valueName : params.valueOrder) {
    if (auto* member = property.if_contains(valueName)) return member;
  }
  return nullptr;
}

// The value form of a member: a property object becomes its first member
// named in the value order, a whole double an integer. None when the member
// is dropped (no such member, or null).
json::value* chooseValue(json::value& value, const typeQueryParams& params) {
  json::value* chosen = value.is_object() ? pickMember(value.get_object(), params) : &value;
  return chosen == nullptr || chosen->is_null() ? nullptr : chosen;
}

// Folds the property objects of a query answer while it is decoded, so that
// the decoded answer holds their chosen values only. It folds exactly the
// objects that the flattening resolves through chooseValue (members of a
// result object, of its children and of its properties object, never id,
// children, properties or user_properties), and only where the flattening
// then gives the same: an object whose chosen member is itself an object is
// kept whole, and one without a chosen member becomes null, which the
// flattening drops as it drops the object.
class PropertyFolding : public ObjectFolding {
 public:
  explicit PropertyFolding(const typeQueryParams& params) : params(params) {}

  Mark Enter(Mark parent, bool isObject, std::string_view key) const override {
    switch (parent) {
      case kTop: return isObject ? kAnswer : kOther;
      case kAnswer: return !isObject && key == "result" ? kResults : kOther;
      case kResults: return isObject ? kEntry : kOther;
      case kEntry:
        if (!isObject) return key == kChildren ? kResults : kOther;
        if (key == kProperties) return kPropertyList;
        // A member whose parsed value is kept stays whole until it is flattened.
        return key == "id" || key == kChildren || key == kUserProperties || keepsSortValue(params, key) ? kOther
                                                                                                        : kFold;
      case kPropertyList:
        if (!isObject || keepsSortValue(params, key)) return kOther;
        return std::find(kExcludedMembers.begin(), kExcludedMembers.end(), key) == kExcludedMembers.end() ? kFold
                                                                                                          : kOther;
      default: return kOther;
    }
  }

  Member Keeps(Mark parent, std::string_view key) const override {
    // No children and an empty list of them are the same; the member goes
    // once they are walked.
    if (parent == kEntry && key == kChildren) return Member::KeptUnlessEmpty;
    const auto& only = params.onlyMembers;
    if (only.empty() || (parent != kEntry && parent != kPropertyList)) return Member::Kept;
    if (parent == kEntry && (key == "id" || key == kProperties || key == kUserProperties)) return Member::Kept;
    const bool kept = std::find(only.begin(), only.end(), key) != only.end() || keepsSortValue(params, key);
    return kept ? Member::Kept : Member::LeftOut;
  }

  const json::value* Fold(const json::object& property) const override {
    static const json::value kNull;
    const json::value* chosen = pickMember(property, params);
    if (chosen == nullptr) return &kNull;
    return chosen->is_object() ? nullptr : chosen;
  }

 private:
  // Where a container stands in the answer.
  enum : Mark { kAnswer = 1, kResults, kEntry, kPropertyList, kOther };

  const typeQueryParams& params;
};

// Turns a server object into its flat object in place: the object's own
// member table becomes the flat object, so top-level members are neither
// copied nor re-keyed. The children array is handed to keepAlive (the walk
// still points into it); properties and user_properties objects are handed
// back for the next steps.
FlatObject flattenTopLevel(json::object& object, bool isNfs, const typeQueryParams& params,
                           std::vector<json::value>& keepAlive, json::value& properties, json::value& userProperties) {
  FlatObject flat = std::move(object);
  std::vector<std::pair<std::string, json::value>> sortValues;
  for (auto it = flat.begin(); it != flat.end();) {
    std::string_view name = it->key();
    json::value& value = it->value();
    if (name == "id") {
      ++it;
      continue;
    }
    if (name == kChildren) {
      keepAlive.push_back(std::move(value));
      it = flat.erase(it);
      continue;
    }
    if (name == kProperties) {
      if (value.is_object()) properties = std::move(value);
      it = flat.erase(it);
      continue;
    }
    if (isNfs && name == "type") {
      it = flat.erase(it);
      continue;
    }
    if (name == kUserProperties && value.is_object()) {
      // Resolved like any property object (normally dropped); its entries
      // are read once more as user properties.
      userProperties = std::move(value);
      json::value* chosen = chooseValue(userProperties, params);
      if (chosen == nullptr) {
        it = flat.erase(it);
        continue;
      }
      value = json::value(*chosen, flat.storage());
    } else if (json::value* chosen = chooseValue(value, params)) {
      if (json::value parsed = sortValueOf(value, name, params); !parsed.is_null()) {
        sortValues.emplace_back(SortValueKey(name), std::move(parsed));
      }
      if (chosen != &value) {
        json::value picked = std::move(*chosen);
        value = std::move(picked);
      }
    } else {
      it = flat.erase(it);
      continue;
    }
    integerIfWhole(value);
    ++it;
  }
  if (isNfs) flat.emplace("type", "NFS");
  for (auto& [key, parsed] : sortValues) {
    integerIfWhole(parsed);
    flat.emplace(key, std::move(parsed));
  }
  return flat;
}

}  // namespace

void insertProperties(FlatObject& flat, json::object& source, const std::vector<std::string_view>& excluded,
                      const typeQueryParams& params) {
  for (auto& member : source) {
    std::string_view name = member.key();
    if (std::find(excluded.begin(), excluded.end(), name) != excluded.end()) continue;
    if (json::value parsed = sortValueOf(member.value(), name, params); !parsed.is_null()) {
      integerIfWhole(parsed);
      flat.emplace(SortValueKey(name), std::move(parsed));
    }
    json::value* chosen = chooseValue(member.value(), params);
    if (chosen == nullptr) continue;
    // Members already present are never overwritten; emplace leaves the
    // value where it is in that case.
    auto [it, inserted] = flat.emplace(name, std::move(*chosen));
    if (inserted) integerIfWhole(it->value());
  }
}

namespace {

// Calls visit(object) for every object of the results and of their
// children, results first, then children in the order they are met (each
// object's children are taken before it is visited, which may move it out).
// Children arrays that a visit moves out are kept alive in keepAlive.
template <class Visit>
void walkResults(json::array& results, Visit visit) {
  // The walk list grows while it is walked: children go to its end.
  std::vector<json::object*> walk;
  walk.reserve(results.size());
  for (auto& result : results) {
    if (result.is_object()) walk.push_back(&result.get_object());
  }
  for (std::size_t i = 0; i < walk.size(); ++i) {
    json::object& object = *walk[i];
    if (json::value* children = object.if_contains(kChildren); children && children->is_array()) {
      json::array& list = children->get_array();
      bool allObjects = std::all_of(list.begin(), list.end(), [](const json::value& v) { return v.is_object(); });
      if (allObjects) {
        for (auto& child : list) walk.push_back(&child.get_object());
      }
    }
    visit(object);
  }
}

// Turns a server object into its flat object: its own members, then those
// of its property lists. Its children array goes to keepAlive.
FlatObject flattenObject(json::object& object, bool isNfs, const typeQueryParams& params,
                         std::vector<json::value>& keepAlive) {
  // Values moved between storages are copied: these share the object's.
  json::value properties(object.storage()), userProperties(object.storage());
  FlatObject flat = flattenTopLevel(object, isNfs, params, keepAlive, properties, userProperties);
  if (properties.is_object()) insertProperties(flat, properties.get_object(), kExcludedMembers, params);
  if (userProperties.is_object()) insertProperties(flat, userProperties.get_object(), kExcludedMembers, params);
  return flat;
}

}  // namespace

typeQueryResponse FlattenQueryResults(json::array& results, bool isNfs, const typeQueryParams& params) {
  typeQueryResponse response;
  std::vector<json::value> keepAlive;  // children arrays taken out of flat objects
  response.resultsMap.reserve(results.size());
  walkResults(results, [&](json::object& object) {
    std::string idText = IdTextOf(object);
    if (idText.empty() || response.resultsMap.contains(idText)) return;
    // Constructed from the flat object, the entry keeps its storage.
    response.resultsMap.emplace(idText, flattenObject(object, isNfs, params, keepAlive));
    if (!params.shouldSkipKeyBuild) AddResponseKey(response, idText);
  });
  return response;
}

FlatRows FlattenQueryRows(json::array& results, bool isNfs, const typeQueryParams& params) {
  FlatRows rows;
  rows.reserve(results.size());
  std::vector<json::value> keepAlive;
  walkResults(results, [&](json::object& object) {
    const json::value* id = object.if_contains("id");
    // An id whose text is empty names no object.
    if (id == nullptr || (id->is_string() && id->get_string().empty())) return;
    rows.push_back(flattenObject(object, isNfs, params, keepAlive));
  });
  return OrderQueryRows(std::move(rows));
}

namespace {

// Decodes a query answer, its property objects folded as they end. A large
// answer goes into the arena: denser, and never released piece by piece
// before the command ends.
Result<json::value> decodeAnswer(std::string_view raw, const typeQueryParams& params) {
  PropertyFolding folding(params);
  auto decoded = ParseJson(raw, raw.size() >= kArenaAnswerSize ? ArenaStorage() : json::storage_ptr(), folding);
  if (!decoded) return Fail("response error: " + decoded.error().message);
  return decoded;
}

// Decodes a query answer as it arrives, as decodeAnswer does the whole
// text: the text is never held whole.
class AnswerDecoding : public AnswerSink {
 public:
  explicit AnswerDecoding(const typeQueryParams& params) : folding(params) {}

  void Expect(std::optional<std::size_t> length) override { large = length && *length >= kArenaAnswerSize; }
  void Take(std::string_view piece) override { decoder().Write(piece); }

  // The decoded answer, or the error that ApiCall and then decodeAnswer give
  // for the whole text: a JSON-RPC error, text that is not JSON, and an
  // empty answer.
  Result<json::value> Finish() {
    auto decoded = decoder().Finish();
    if (!decoded) {
      // An empty answer holds no error: it fails only as a query answer.
      if (decoder().Size() == 0) return Fail("response error: " + decoded.error().message);
      return Fail("\n" + decoded.error().message);
    }
    if (decoded->is_object()) {
      if (const json::value* error = decoded->get_object().if_contains("error")) {
        return Fail(ExtractApiErrorJsonGivenError(*error));
      }
    }
    return decoded;
  }

 private:
  JsonStreamDecoder& decoder() {
    if (!stream) stream.emplace(large ? ArenaStorage() : json::storage_ptr(), &folding);
    return *stream;
  }

  PropertyFolding folding;
  bool large = false;
  std::optional<JsonStreamDecoder> stream;
};

// Checks a decoded query answer and flattens its "result" list.
template <class Flatten>
auto flattenAnswer(json::value& decoded, bool isNfs, const typeQueryParams& params, Flatten flatten)
    -> Result<decltype(flatten(decoded.get_array(), isNfs, params))> {
  if (!decoded.is_object()) return Fail("API response was not a JSON object");
  json::value* result = decoded.get_object().if_contains("result");
  if (result == nullptr) return Fail("API response results: did not contain a list");
  if (!result->is_array()) return Fail("API response results: was not an array");
  json::array& results = result->get_array();
  for (const auto& entry : results) {
    if (!entry.is_object()) return Fail("API response results: contained a non-object entry");
  }
  if (results.empty()) {
    if (DebugEnabled()) PrintLine("resultsList was empty");
    return decltype(flatten(results, isNfs, params)){};
  }
  return flatten(results, isNfs, params);
}

}  // namespace

Result<typeQueryResponse> ReadQueryResponse(std::string_view raw, bool isNfs, const typeQueryParams& params) {
  auto decoded = TRY(decodeAnswer(raw, params));
  return flattenAnswer(decoded, isNfs, params, FlattenQueryResults);
}

namespace {

// Sends a query and decodes its answer as it arrives; what the answer
// holds is flattened by `flatten(results, isNfs, params)`.
template <class Flatten>
auto query(Session& session, std::string_view objectType, const std::vector<std::string>& entries,
           const std::vector<std::string>& entryTypes, const std::vector<std::string>& propertyNames,
           const typeQueryParams& params, std::int64_t timeoutSeconds, Flatten flatten)
    -> Result<decltype(flatten(std::declval<json::array&>(), false, params))> {
  std::string method = std::string(objectType) + std::string(kQuerySuffix);
  bool isNfs = method == kNfsQueryMethod;
  const bool isSnapshot = method.find(kSnapshotMarker) != std::string::npos;
  if (entries.size() != entryTypes.size()) {
    return Fail(
        fmt::format("length mismatch between entries and entry types: {} != {}", entries.size(), entryTypes.size()));
  }
  auto filters = TRY(makeQueryFilter(entries, entryTypes, params.shouldRecurse));

  json::array callParams;
  callParams.push_back(std::move(filters));
  if (!isNfs) {
    callParams.push_back(makeQueryOptions(propertyNames, isSnapshot, params));
  }
  json::value paramsValue(std::move(callParams));
  DebugJson(paramsValue);
  TRY(MaybeLogin(session));
  // Snapshots are put in order by their creation number.
  typeQueryParams decoding = params;
  if (isSnapshot && !decoding.onlyMembers.empty()) decoding.onlyMembers.emplace_back(kCreateTxg);
  // The answer is decoded as it arrives, never held whole.
  AnswerDecoding answer(decoding);
  TRY(session.CallInto(method, timeoutSeconds, paramsValue, answer));
  auto tree = TRY(answer.Finish());
  return flattenAnswer(tree, isNfs, decoding, flatten);
}

}  // namespace

Result<typeQueryResponse> QueryApi(Session& session, std::string_view objectType,
                                   const std::vector<std::string>& entries, const std::vector<std::string>& entryTypes,
                                   const std::vector<std::string>& propertyNames, const typeQueryParams& params,
                                   std::int64_t timeoutSeconds) {
  return query(session, objectType, entries, entryTypes, propertyNames, params, timeoutSeconds, FlattenQueryResults);
}

Result<FlatRows> QueryRows(Session& session, std::string_view objectType, const std::vector<std::string>& entries,
                           const std::vector<std::string>& entryTypes, const std::vector<std::string>& propertyNames,
                           const typeQueryParams& params, std::int64_t timeoutSeconds) {
  return query(session, objectType, entries, entryTypes, propertyNames, params, timeoutSeconds, FlattenQueryRows);
}

}  // namespace qx
