#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "api/api_call.h"
#include "api/session.h"
#include "util/error.h"
#include "util/flat_rows.h"

namespace qx {

// What IdentifyObject makes of a command argument.
struct IdentifiedObject {
  std::string kind;  // "id", "share", "snapshot_only", "snapshot", "error", "pool", "dataset" or ""
  std::string value;
};

// Classifies a command argument by the kind of object it names.
IdentifiedObject IdentifyObject(std::string_view text);

// The value order that shows human-readable values first.
inline const std::vector<std::string> kValueOrderHumanFirst = {"value", "rawvalue", "parsed"};
// The value order that shows machine values first (--parsable).
inline const std::vector<std::string> kValueOrderParsedFirst = {"parsed", "value", "rawvalue"};

// The switches of one query.
struct typeQueryParams {
  // Names tried in order when a member of a result is a property object.
  std::vector<std::string> valueOrder = kValueOrderHumanFirst;
  // Leave intKeys and strKeys empty (the caller merges responses itself).
  bool shouldSkipKeyBuild = false;
  // Ask for every property instead of a property list.
  bool shouldGetAllProps = false;
  // Ask for user properties too.
  bool shouldGetUserProps = false;
  // Ask for child objects; widen "dataset" entries to their descendants.
  bool shouldRecurse = false;
  // Members whose parsed value a flat object also keeps, under
  // SortValueKey(name), where it shows another form (a size rounded to "1.5G"),
  // so that rows can be sorted by value.
  std::vector<std::string> sortValuesOf;
  // The only members of a result, and of its properties, that its flat
  // object gets (besides what the flattening itself needs: id, children,
  // the property lists, and createtxg of snapshots); the others are never
  // decoded. Empty: every member.
  std::vector<std::string> onlyMembers;
};

// The member under which a flat object keeps the parsed value of the member
// `name` (see typeQueryParams::sortValuesOf); no server member is named so.
std::string SortValueKey(std::string_view name);

// Whether a flat object's member is such a kept parsed value.
bool IsSortValueKey(std::string_view key);

// Hashes std::string and std::string_view alike, for lookups by view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

// Flat objects keyed by id text.
using ResultsMap = std::unordered_map<std::string, FlatObject, TextHash, std::equal_to<>>;

// A flattened query result keyed by object id text.
struct typeQueryResponse {
  ResultsMap resultsMap;
  std::vector<std::int64_t> intKeys;  // ids whose text is a decimal integer
  std::vector<std::string> strKeys;   // every other id text
};

// The integer an id text stands for when it is a decimal integer written as
// such ("12", "-3"); none for any other text ("007", "+5", "a").
std::optional<std::int64_t> IntegerIdOf(std::string_view idText);

// Files an id text under intKeys when IntegerIdOf reads it, else under
// strKeys.
void AddResponseKey(typeQueryResponse& response, const std::string& idText);

// The id text of a server object: its "id" when that is a string, the
// default text form of the id otherwise, empty without an id.
std::string IdTextOf(const boost::json::object& object);

// The query filter list for entries matched against their entry types.
Result<boost::json::array> makeQueryFilter(const std::vector<std::string>& entries,
                                           const std::vector<std::string>& entryTypes, bool shouldRecurse);

// The filter matching one entry type against its entries.
boost::json::value makeIndividualFilter(std::string_view type, const std::vector<std::string>& entries,
                                        bool shouldRecurse);

// The query options {"extra": {...}}; isSnapshot appends "createtxg" to the
// property list.
boost::json::object makeQueryOptions(const std::vector<std::string>& propertyNames, bool isSnapshot,
                                     const typeQueryParams& params);

// Copies the members of source that flat lacks and that are not excluded,
// resolving property objects through the value order. Values are moved out
// of source.
void insertProperties(FlatObject& flat, boost::json::object& source, const std::vector<std::string_view>& excluded,
                      const typeQueryParams& params);

// Flattens the decoded result list of a query (children appended while
// walking) into a response. isNfs sets "type" to "NFS" on every object.
typeQueryResponse FlattenQueryResults(boost::json::array& results, bool isNfs, const typeQueryParams& params);

// Flattens the decoded result list of a query straight into rows in display
// order (as GetListFromQueryResponse gives them), without keying them.
FlatRows FlattenQueryRows(boost::json::array& results, bool isNfs, const typeQueryParams& params);

// Decodes a raw query answer and flattens its "result" list.
Result<typeQueryResponse> ReadQueryResponse(std::string_view raw, bool isNfs, const typeQueryParams& params);

// Queries objectType + ".query" for the entries and flattens the answer;
// the call's time limit is the default one unless given.
Result<typeQueryResponse> QueryApi(Session& session, std::string_view objectType,
                                   const std::vector<std::string>& entries, const std::vector<std::string>& entryTypes,
                                   const std::vector<std::string>& propertyNames, const typeQueryParams& params,
                                   std::int64_t timeoutSeconds = kDefaultCallTimeoutSeconds);

// Queries as QueryApi does, for the rows in display order alone.
Result<FlatRows> QueryRows(Session& session, std::string_view objectType, const std::vector<std::string>& entries,
                           const std::vector<std::string>& entryTypes, const std::vector<std::string>& propertyNames,
                           const typeQueryParams& params, std::int64_t timeoutSeconds = kDefaultCallTimeoutSeconds);

// Puts flat objects, in the order they were flattened, in display order;
// of objects with the same id text the first stays, and one whose id text
// is empty (or that has no id) is left out.
FlatRows OrderQueryRows(FlatRows rows);

// Sorts the key lists in display order (numeric ids ascending, then text ids
// by name, snapshots of one dataset by createtxg) and moves the flat objects
// out in that order; the response is left empty.
FlatRows GetListFromQueryResponse(typeQueryResponse&& response);

// Like the above, but copies the objects and leaves the response's map as it
// was (its key lists are sorted in place). No response gives no rows.
FlatRows GetListFromQueryResponse(typeQueryResponse* response);

// Re-keys the flat objects on the default text form of one member; objects
// without it are left out, and of two with the same text one stays.
std::map<std::string, FlatObject, std::less<>> GetMapFromQueryResponseKeyedOn(const typeQueryResponse& response,
                                                                              std::string_view name);

// The ids (and matched texts) of the objects whose member `name` matches an
// argument, in argument order; prints "Could not find <arg>" for each
// argument without an object unless quiet.
struct IdsOrderedByArgs {
  std::vector<boost::json::value> ids;
  std::vector<std::string> texts;
};
IdsOrderedByArgs GetIdsOrderedByArgsFromResponse(const typeQueryResponse& response, std::string_view name,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, int, std::less<>>& argIndex, bool quiet);

// Removes the entries with these id texts and rebuilds the key lists.
void DeleteResponseEntries(typeQueryResponse* response, const std::vector<std::string>& ids);

}  // namespace qx
