/*
 * Makes iSCSI shares of zvol datasets on the server: for each dataset a target named from the
 * prefix and aliased to the dataset, an extent on zvol/<dataset>, and a LUN 0 link between them.
 * createIscsi first queries what exists, sends existing targets an update with the same fields,
 * and creates only the missing targets, extents and links, building each step from the results of
 * the earlier ones. Every creation call is kept in an UndoGuard whose destructor deletes the
 * created objects through undoIscsiCreateList, so an early return rolls back. The records are
 * cleared only once all steps have passed.
 */
#include "commands/iscsi_create.h"

#include <map>
#include <set>

#include <boost/json.hpp>

#include "api/api_call.h"
#include "api/bulk.h"
#include "api/query.h"
#include "api/responses.h"
#include "commands/iscsi_lookup.h"
#include "commands/iscsi_names.h"
#include "commands/kit.h"
#include "util/debug.h"
#include "util/json.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

namespace json = boost::json;

// Runs the undo over whatever records are left when the body returns.
class UndoGuard {
 public:
  // Its destructor runs on every return of createIscsi, including each TRY failure; on success the
  // records are emptied first, so nothing is undone.
  explicit UndoGuard(Session& session) : session_(session) {}
  ~UndoGuard() { undoIscsiCreateList(session_, records); }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;

  std::vector<typeApiCallRecord> records;

 private:
  Session& session_;
};

// Sends the creations (one call, or one awaited bulk job) and records what
// was made. Entries the server refused are kept in the record's error list
// and their texts appended to refused (the command reports them itself, one
// a line, as the session would report a job's failures).
Result<typeApiCallRecord> createObjects(Session& session, std::string endpoint, json::array lists,
                                        std::vector<std::string>& refused) {
  // When the call itself fails no record is returned, so the guard holds nothing of this call.
  BulkReply reply = MaybeBulkApiCallArray(session, endpoint, kDefaultCallTimeoutSeconds, lists, true);
  if (reply.error) return Fail(*reply.error);
  typeApiCallRecord record{std::move(endpoint), std::move(lists), {}, {}};
  const std::string raw = reply.raw.value_or("");
  // A job number of zero or more means the server ran the creations as a bulk job; otherwise the
  // reply holds the results and errors directly.
  if (reply.job >= 0) {
    // The job's entries come wrapped; its failures are reported here, not
    // again when the session closes.
    record.resultList = GetBulkItemResults(raw);
    for (auto& text : GetJobRecordErrors(raw, reply.job)) {
      record.errorList.emplace_back(json::string(text));
      refused.push_back(std::move(text));
    }
    session.SkipWaitingJobOnClose(reply.job);
  } else {
    // Each error's text goes to refused, while the raw error is kept in the record.
    auto split = GetResultsAndErrorsFromApiResponseRaw(raw);
    record.resultList = std::move(split.results);
    for (auto& error : split.errors) {
      refused.push_back(ExtractApiErrorJsonGivenError(error));
      record.errorList.push_back(std::move(error));
    }
  }
  return record;
}

// The query switches of the share lookups.
typeQueryParams allPropsQuery() {
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldGetAllProps = true;
  return params;
}

// The text of a member, or empty when the object has none or it is no text.
std::string textMember(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member && member->is_string() ? std::string(member->get_string()) : std::string();
}

// The default text form of a member ("<nil>" without it).
std::string memberText(const json::object& object, std::string_view key) {
  const auto* member = object.if_contains(key);
  return member ? TextForm(*member) : TextForm(json::value());
}

// Joins the text forms of the two ids with a dash, so a new link and an existing one with the same
// ends get the same key.
std::string linkKey(const json::value& target, const json::value& extent) {
  return TextForm(target) + "-" + TextForm(extent);
}

}  // namespace

// Takes back each record whose endpoint ends in ".create" by calling the matching delete, e.g.
// "iscsi.extent.create" becomes "iscsi.extent.delete", with one parameter list per created id;
// results without an id are skipped, and so is a record with none.
void undoIscsiCreateList(Session& session, const std::vector<typeApiCallRecord>& records) {
  if (DebugEnabled()) {
    PrintLine("undoIscsiCreateList");
    for (const auto& record : records) PrintLine(record.endpoint);
  }
  constexpr std::string_view kCreate = ".create";
  for (const auto& record : records) {
    if (!record.endpoint.ends_with(kCreate)) continue;
    json::array lists;
    for (const auto& result : record.resultList) {
      if (auto id = GetIdFromObject(result)) lists.push_back(json::array{*id});
    }
    if (lists.empty()) continue;
    std::string method = record.endpoint.substr(0, record.endpoint.size() - kCreate.size()) + ".delete";
    MaybeBulkApiCallArray(session, method, kDefaultCallTimeoutSeconds, lists, false);
  }
}

Result<void> createIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  const std::string prefix = GetIscsiTargetPrefixOrExit(cmd.GetString("target-prefix"));
  cmd.SilenceUsage();
  UndoGuard undo(session);

  std::map<std::string, std::string> datasetOfName;
  std::map<std::string, std::string> nameOfDataset;
  for (const auto& dataset : datasets) {
    std::string name = MaybeHashIscsiNameFromVolumePath(prefix, dataset);
    // A repeated dataset, or two datasets whose names collide, fails here before any call to the
    // server.
    if (!datasetOfName.emplace(name, dataset).second) {
      return Fail("There are duplicates in the provided list of datasets");
    }
    nameOfDataset[dataset] = std::move(name);
  }

  // One entry per dataset, each matched against the alias of existing targets.
  auto targets = TRY(QueryApi(session, "iscsi.target", datasets, std::vector<std::string>(datasets.size(), "alias"), {},
                              allPropsQuery()));

  // Portal and initiator may be created here; they are not put into the guard, so a later failure
  // leaves them in place.
  auto portal = TRY(LookupPortalIdOrCreate(session, kIscsiDefaultPort, cmd.GetString("portal")));
  auto initiator = TRY(LookupInitiatorOrCreateBlank(session, cmd.GetString("initiator")));

  std::map<std::string, json::value> targetIdOfAlias;
  for (const auto& [id, target] : targets.resultsMap) {
    std::string alias = textMember(target, "alias");
    // emplace keeps the first target found for an alias.
    if (!alias.empty() && target.contains("id")) targetIdOfAlias.emplace(alias, target.at("id"));
  }

  json::array updates;
  json::array creates;
  for (const auto& dataset : datasets) {
    // Every dataset's target gets the same portal and initiator group; an existing target is sent
    // this object as an update, any other is created with it.
    json::object target{{"name", nameOfDataset[dataset]},
                        {"alias", dataset},
                        {"groups", json::array{json::object{{"portal", portal}, {"initiator", initiator}}}}};
    if (auto existing = targetIdOfAlias.find(dataset); existing != targetIdOfAlias.end()) {
      updates.push_back(json::array{existing->second, std::move(target)});
    } else {
      creates.push_back(json::array{std::move(target)});
    }
  }

  JobNumber updateJob = -1;
  if (!updates.empty()) {
    // The updates are sent now, but their job is awaited only after the creations have been sent.
    BulkReply reply = MaybeBulkApiCallArray(session, "iscsi.target.update", kDefaultCallTimeoutSeconds, updates, false);
    if (reply.error) return Fail(*reply.error);
    updateJob = reply.job;
  }

  std::vector<std::string> refused;
  // Starts with the queried targets and grows by the created ones; later steps take aliases and
  // links from it.
  FlatRows targetList = GetListFromQueryResponse(&targets);
  if (!creates.empty()) {
    auto record = TRY(createObjects(session, "iscsi.target.create", std::move(creates), refused));
    undo.records.push_back(std::move(record));
    for (const auto& result : undo.records.back().resultList) {
      if (result.is_object()) targetList.push_back(result.get_object());
    }
  }

  if (updateJob >= 0) {
    // Only a failure of the update job matters here; it returns early, and the guard deletes the
    // targets just created.
    auto waited = TRY(session.WaitForJob(updateJob));
  }

  // Datasets whose target the server refused get no extent either, so that
  // no half-made share is left behind.
  std::set<std::string> targetAliases;
  for (const auto& target : targetList) targetAliases.insert(textMember(target, "alias"));

  std::vector<std::string> disks;
  for (const auto& dataset : datasets) disks.push_back("zvol/" + dataset);
  auto extents = TRY(
      QueryApi(session, "iscsi.extent", disks, std::vector<std::string>(disks.size(), "disk"), {}, allPropsQuery()));
  auto extentOfDisk = GetMapFromQueryResponseKeyedOn(extents, "disk");

  const bool readonly = cmd.GetBool("readonly");
  json::array newExtents;
  for (const auto& dataset : datasets) {
    const std::string disk = "zvol/" + dataset;
    // Skips a dataset whose zvol/<dataset> extent already exists.
    if (extentOfDisk.contains(disk) || !targetAliases.contains(dataset)) continue;
    // The extent is read-only with --readonly, or when the dataset name holds '@', e.g.
    // zvol/tank/vm1@snap.
    newExtents.push_back(json::array{json::object{
        {"name", nameOfDataset[dataset]}, {"disk", disk}, {"ro", readonly || disk.find('@') != std::string::npos}}});
  }
  if (!newExtents.empty()) {
    auto record = TRY(createObjects(session, "iscsi.extent.create", std::move(newExtents), refused));
    undo.records.push_back(std::move(record));
    for (const auto& result : undo.records.back().resultList) {
      if (!result.is_object()) continue;
      // Created extents join the queried ones under their disk text, so the link step finds them
      // too.
      extentOfDisk.insert_or_assign(memberText(result.get_object(), "disk"), result.get_object());
    }
  }

  std::map<std::string, json::object> newLinks;
  FlatRows shared;
  // Each target, old or new, whose zvol extent exists becomes a share and a LUN 0 link candidate;
  // insert_or_assign keeps one candidate per target and extent pair.
  for (const auto& target : targetList) {
    const std::string alias = textMember(target, "alias");
    if (alias.empty()) continue;
    auto extent = extentOfDisk.find("zvol/" + alias);
    if (extent == extentOfDisk.end()) continue;
    shared.push_back(target);
    const json::value targetId = target.contains("id") ? target.at("id") : json::value();
    const json::value extentId = extent->second.contains("id") ? extent->second.at("id") : json::value();
    newLinks.insert_or_assign(linkKey(targetId, extentId),
                              json::object{{"target", targetId}, {"lunid", 0}, {"extent", extentId}});
  }

  // All links are read without a filter, and every pair that already exists is dropped from the
  // candidates.
  auto links = TRY(QueryApi(session, "iscsi.targetextent", {}, {}, {}, allPropsQuery()));
  for (const auto& [id, link] : links.resultsMap) {
    if (!link.contains("target") || !link.contains("extent")) continue;
    newLinks.erase(linkKey(link.at("target"), link.at("extent")));
  }

  if (!newLinks.empty()) {
    json::array lists;
    for (auto& [key, link] : newLinks) lists.push_back(json::array{std::move(link)});
    // Link creation is not recorded in the guard; a failure here returns, and the guard deletes
    // the targets and extents this run created.
    BulkReply reply =
        MaybeBulkApiCallArray(session, "iscsi.targetextent.create", kDefaultCallTimeoutSeconds, lists, true);
    if (reply.error) return Fail(*reply.error);
    if (reply.job >= 0 && reply.raw) {
      auto failures = GetJobRecordErrors(*reply.raw, reply.job);
      session.SkipWaitingJobOnClose(reply.job);
      if (!failures.empty()) return Fail(Join(failures, "\n"));
    }
  }

  // Emptied so that the guard's destructor deletes nothing.
  undo.records.clear();
  // The bare alias is printed when parsable, except under locate, which keeps the prefix; e.g.
  // create --parsable prints "tank/vm1", while plain create prints "created\ttank/vm1". Shares
  // that existed before are printed as well.
  const bool minimal = cmd.GetBool("parsable") && !cmd.Spec().use.starts_with("locate");
  for (const auto& target : shared) PrintLine((minimal ? "" : "created\t") + textMember(target, "alias"));
  // Refused entries fail the command only after the shares that were made have been kept and
  // printed.
  if (!refused.empty()) return Fail(Join(refused, "\n"));
  return {};
}

}  // namespace qx::commands
