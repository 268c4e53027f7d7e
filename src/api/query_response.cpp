// Ordering, re-keying and pruning of flattened query responses.

#include <algorithm>
#include <cstdio>
#include <deque>
#include <string>

#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/query.h"
#include "util/json.h"
#include "util/strings.h"

namespace qx {

namespace json = boost::json;

namespace {

constexpr std::string_view kCreateTxg = "createtxg";

// A text key prepared for sorting: where its first "@" stands, the
// creation number of its object (0 when unknown) and the object itself.
struct SortKey {
  std::string_view text;
  std::size_t at;
  std::int64_t createTxg;
  FlatObject* object;
};

// createtxg of a flat object read as an integer, 0 when absent or unreadable.
std::int64_t createTxgOf(const FlatObject* object) {
  return object ? GetIntegerFromJsonObjectOr(*object, kCreateTxg, 0) : 0;
}

// Snapshots of one dataset compare by createtxg (unknown numbers compare
// equal to everything), everything else by bytes. This is not a strict weak
// ordering, so it is only used with std::stable_sort.
bool textKeyLess(const SortKey& a, const SortKey& b) {
  if (a.at != std::string::npos && a.at == b.at) {
    int prefix = a.text.substr(0, a.at).compare(b.text.substr(0, b.at));
    if (prefix != 0) return prefix < 0;
    if (a.createTxg == 0 || b.createTxg == 0) return false;
    return a.createTxg < b.createTxg;
  }
  return a.text < b.text;
}

FlatObject* findObject(typeQueryResponse& response, std::string_view id) {
  auto found = response.resultsMap.find(id);
  return found == response.resultsMap.end() ? nullptr : &found->second;
}

// Sorts both key lists in display order and returns the objects in that
// order (keys without an object are passed over).
std::vector<FlatObject*> sortKeys(typeQueryResponse& response) {
  std::vector<FlatObject*> ordered;
  ordered.reserve(response.intKeys.size() + response.strKeys.size());
  std::sort(response.intKeys.begin(), response.intKeys.end());
  for (std::int64_t key : response.intKeys) {
    if (FlatObject* object = findObject(response, std::to_string(key))) ordered.push_back(object);
  }
  std::vector<SortKey> keys;
  keys.reserve(response.strKeys.size());
  for (auto& text : response.strKeys) {
    FlatObject* object = findObject(response, text);
    keys.push_back({text, text.find('@'), createTxgOf(object), object});
  }
  std::stable_sort(keys.begin(), keys.end(), textKeyLess);
  std::vector<std::string> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) {
    sorted.emplace_back(key.text);
    if (key.object) ordered.push_back(key.object);
  }
  response.strKeys = std::move(sorted);
  return ordered;
}

}  // namespace

FlatRows OrderQueryRows(FlatRows rows) {
  // The id texts: strings are viewed in their rows, others' texts kept here.
  std::deque<std::string> texts;
  std::vector<std::string_view> ids;
  ids.reserve(rows.size());
  for (const FlatObject& row : rows) {
    const json::value* id = row.if_contains("id");
    if (id == nullptr) {
      ids.emplace_back();
    } else {
      ids.push_back(id->is_string() ? std::string_view(id->get_string())
                                    : std::string_view(texts.emplace_back(TextForm(*id))));
    }
  }
  // Of rows with the same id text the first stays.
  std::vector<std::size_t> byId(rows.size());
  for (std::size_t i = 0; i < byId.size(); ++i) byId[i] = i;
  std::stable_sort(byId.begin(), byId.end(), [&](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
  std::vector<bool> repeated(rows.size(), false);
  for (std::size_t i = 1; i < byId.size(); ++i) repeated[byId[i]] = ids[byId[i]] == ids[byId[i - 1]];
  byId = {};
  // Integer ids first, by value, then the others as the key lists order them.
  std::vector<std::pair<std::int64_t, std::size_t>> numbered;
  std::vector<SortKey> named;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (repeated[i] || ids[i].empty()) continue;
    if (auto number = IntegerIdOf(ids[i])) {
      numbered.emplace_back(*number, i);
    } else {
      named.push_back({ids[i], ids[i].find('@'), createTxgOf(&rows[i]), &rows[i]});
    }
  }
  std::sort(numbered.begin(), numbered.end());
  std::stable_sort(named.begin(), named.end(), textKeyLess);
  FlatRows ordered;
  ordered.reserve(numbered.size() + named.size());
  for (const auto& [number, i] : numbered) ordered.push_back(std::move(rows[i]));
  for (const SortKey& key : named) ordered.push_back(std::move(*key.object));
  return ordered;
}

FlatRows GetListFromQueryResponse(typeQueryResponse&& response) {
  std::vector<FlatObject*> ordered = sortKeys(response);
  FlatRows rows;
  rows.reserve(ordered.size());
  // A key listed twice finds its object already moved out (and empty).
  for (FlatObject* object : ordered) {
    if (!object->empty()) rows.push_back(std::move(*object));
  }
  response = typeQueryResponse{};
  return rows;
}

FlatRows GetListFromQueryResponse(typeQueryResponse* response) {
  if (response == nullptr) return {};
  std::vector<FlatObject*> ordered = sortKeys(*response);
  FlatRows rows;
  rows.reserve(ordered.size());
  for (const FlatObject* object : ordered) rows.push_back(*object);
  return rows;
}

std::map<std::string, FlatObject, std::less<>> GetMapFromQueryResponseKeyedOn(const typeQueryResponse& response,
                                                                              std::string_view name) {
  std::map<std::string, FlatObject, std::less<>> keyed;
  for (const auto& [id, object] : response.resultsMap) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr) continue;
    keyed.emplace(TextForm(*member), object);
  }
  return keyed;
}

IdsOrderedByArgs GetIdsOrderedByArgsFromResponse(const typeQueryResponse& response, std::string_view name,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, int, std::less<>>& argIndex, bool quiet) {
  std::vector<std::optional<json::value>> idSlots(args.size());
  std::vector<std::string> textSlots(args.size());
  for (const auto& [id, object] : response.resultsMap) {
    const json::value* member = object.if_contains(name);
    std::string text = member ? TextForm(*member) : std::string("<nil>");
    auto index = argIndex.find(text);
    if (index == argIndex.end() || index->second < 0 || static_cast<std::size_t>(index->second) >= args.size()) {
      continue;
    }
    const json::value* idValue = object.if_contains("id");
    idSlots[index->second] = idValue ? *idValue : json::value(nullptr);
    textSlots[index->second] = std::move(text);
  }
  IdsOrderedByArgs result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (idSlots[i]) {
      result.ids.push_back(std::move(*idSlots[i]));
      result.texts.push_back(std::move(textSlots[i]));
    } else if (!quiet) {
      PrintLine("Could not find " + args[i]);
    }
  }
  return result;
}

void DeleteResponseEntries(typeQueryResponse* response, const std::vector<std::string>& ids) {
  if (response == nullptr || ids.empty()) return;
  bool deleted = false;
  for (const auto& id : ids) {
    auto found = response->resultsMap.find(id);
    if (found == response->resultsMap.end()) continue;
    response->resultsMap.erase(found);
    deleted = true;
  }
  if (!deleted || (response->intKeys.empty() && response->strKeys.empty())) return;
  response->intKeys.clear();
  response->strKeys.clear();
  for (const auto& [id, object] : response->resultsMap) AddResponseKey(*response, id);
}

}  // namespace qx
