// Ordering, re-keying and pruning of flattened query responses.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include <boost/json.hpp>
#include <fmt/core.h>

#include "api/query.h"
#include "util/json.h"

namespace qx {

namespace json = boost::json;

namespace {

constexpr std::string_view kCreateTxg = "createtxg";

// A text key prepared for sorting: where its first "@" stands and the
// creation number of its object (0 when unknown).
struct SortKey {
  const std::string* text;
  std::size_t at;
  std::int64_t createTxg;
};

// createtxg of a flat object read as an integer, 0 when absent or unreadable.
std::int64_t createTxgOf(const FlatObject* object) {
  if (object == nullptr) return 0;
  const json::value* value = object->if_contains(kCreateTxg);
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->get_int64();
  if (value->is_uint64()) return static_cast<std::int64_t>(value->get_uint64());
  if (value->is_double()) {
    double d = value->get_double();
    constexpr double kTwoTo63 = 9223372036854775808.0;
    return std::isfinite(d) && d > -kTwoTo63 && d < kTwoTo63 ? static_cast<std::int64_t>(d) : 0;
  }
  if (value->is_string()) return ParseDecimalInteger(value->get_string()).value_or(0);
  return 0;
}

// Snapshots of one dataset compare by createtxg (unknown numbers compare
// equal to everything), everything else by bytes. This is not a strict weak
// ordering, so it is only used with std::stable_sort.
bool textKeyLess(const SortKey& a, const SortKey& b) {
  if (a.at != std::string::npos && a.at == b.at) {
    int prefix = std::string_view(*a.text).substr(0, a.at).compare(std::string_view(*b.text).substr(0, b.at));
    if (prefix != 0) return prefix < 0;
    if (a.createTxg == 0 || b.createTxg == 0) return false;
    return a.createTxg < b.createTxg;
  }
  return *a.text < *b.text;
}

// Sorts both key lists in display order.
void sortKeys(typeQueryResponse& response) {
  std::sort(response.intKeys.begin(), response.intKeys.end());
  std::vector<SortKey> keys;
  keys.reserve(response.strKeys.size());
  for (const auto& text : response.strKeys) {
    auto found = response.resultsMap.find(text);
    const FlatObject* object = found == response.resultsMap.end() ? nullptr : &found->second;
    keys.push_back({&text, text.find('@'), createTxgOf(object)});
  }
  std::stable_sort(keys.begin(), keys.end(), textKeyLess);
  std::vector<std::string> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(*key.text);
  response.strKeys = std::move(sorted);
}

// Calls visit with each object in display order; keys without an object are
// passed over.
template <class Visit>
void visitInOrder(typeQueryResponse& response, Visit visit) {
  for (std::int64_t key : response.intKeys) {
    auto found = response.resultsMap.find(std::to_string(key));
    if (found != response.resultsMap.end()) visit(found->second);
  }
  for (const auto& key : response.strKeys) {
    auto found = response.resultsMap.find(key);
    if (found != response.resultsMap.end()) visit(found->second);
  }
}

}  // namespace

FlatRows GetListFromQueryResponse(typeQueryResponse&& response) {
  sortKeys(response);
  FlatRows rows;
  rows.reserve(response.intKeys.size() + response.strKeys.size());
  visitInOrder(response, [&](FlatObject& object) {
    if (!object.empty()) rows.push_back(std::move(object));
  });
  response = typeQueryResponse{};
  return rows;
}

FlatRows GetListFromQueryResponse(typeQueryResponse* response) {
  if (response == nullptr) return {};
  sortKeys(*response);
  FlatRows rows;
  rows.reserve(response->intKeys.size() + response->strKeys.size());
  visitInOrder(*response, [&](const FlatObject& object) { rows.push_back(object); });
  return rows;
}

std::map<std::string, FlatObject, std::less<>> GetMapFromQueryResponseKeyedOn(
    const typeQueryResponse& response, std::string_view name) {
  std::map<std::string, FlatObject, std::less<>> keyed;
  for (const auto& [id, object] : response.resultsMap) {
    const json::value* member = object.if_contains(name);
    if (member == nullptr) continue;
    keyed.emplace(TextForm(*member), object);
  }
  return keyed;
}

IdsOrderedByArgs GetIdsOrderedByArgsFromResponse(const typeQueryResponse& response,
                                                 std::string_view name,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, int, std::less<>>& argIndex,
                                                 bool quiet) {
  std::vector<std::optional<json::value>> idSlots(args.size());
  std::vector<std::string> textSlots(args.size());
  for (const auto& [id, object] : response.resultsMap) {
    const json::value* member = object.if_contains(name);
    std::string text = member ? TextForm(*member) : std::string("<nil>");
    auto index = argIndex.find(text);
    if (index == argIndex.end() || index->second < 0 ||
        static_cast<std::size_t>(index->second) >= args.size()) {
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
      std::fputs(fmt::format("Could not find {}\n", args[i]).c_str(), stdout);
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
