/*
 * Runs the iSCSI share commands that act on this host: activate, locate, deactivate and delete.
 * Each maps dataset names to target names under the --target-prefix, finds the portal address and
 * checks for the admin tool and its daemon. startAttach and startDetach hold these shared opening
 * steps. Activation logs in to each found target and then waits for device links, printing each
 * path once. Deactivation logs out; delete then removes the remaining targets on the server in one
 * bulk call whose time-out grows with the dataset tree. locate combines create, activate,
 * deactivate and delete according to its flags.
 */
#include "commands/iscsi_attach.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "api/bulk.h"
#include "api/query.h"
#include "commands/iscsi_create.h"
#include "commands/iscsi_lookup.h"
#include "commands/iscsi_names.h"
#include "commands/iscsi_portal.h"
#include "commands/kit.h"
#include "util/debug.h"
#include "util/duration.h"
#include "util/json.h"
#include "util/strings.h"

namespace qx::commands {

namespace {

namespace json = boost::json;

// iscsiadm's exit status for a login to a target that already has a session.
constexpr int kSessionExists = 15;
// The delete time-out is base plus per-dataset seconds; for example, a tree of 3 datasets gives 10
// + 10 * 3 = 40 seconds.
constexpr std::int64_t kDeleteTimeoutBaseSeconds = 10;
constexpr std::int64_t kDeleteTimeoutPerDatasetSeconds = 10;

// Logs out of the datasets' targets and deletes the targets and their
// extents (delete, and locate --delete).
Result<void> deleteShares(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets);

// Marks the command and checks the user.
Result<void> startShareCommand(cli::Command& cmd) {
  // Usage is silenced before the root check, so a failure from here on is not followed by the
  // usage text.
  cmd.SilenceUsage();
  return CheckRunAsRoot();
}

Result<std::string> portalAddress(Session& session, const cli::Command& cmd) {
  return MaybeLookupIpPortFromPortal(session, kIscsiDefaultPort, cmd.GetString("portal"));
}

// Target name to dataset for the datasets under the command's prefix.
IscsiTargetNameMap targetNamesOf(const cli::Command& cmd, const std::vector<std::string>& datasets) {
  const std::string prefix = GetIscsiTargetPrefixOrExit(cmd.GetString("target-prefix"));
  IscsiTargetNameMap names;
  // Datasets that map to the same target name collapse into one entry, and the later dataset wins.
  for (const auto& dataset : datasets) names[MaybeHashIscsiNameFromVolumePath(prefix, dataset)] = dataset;
  return names;
}

// A login spec for a full IQN at the portal address.
typeIscsiLoginSpec specOf(const std::string& fullIqn, const std::string& address) {
  // Splits at the first colon. For example "a:b:c" gives "a" and "b:c"; without a colon the whole
  // IQN comes first and the remainder is empty.
  auto colon = fullIqn.find(':');
  if (colon == std::string::npos) return {address, fullIqn, ""};
  return {address, fullIqn.substr(0, colon), fullIqn.substr(colon + 1)};
}

// What activate and locate have found before their own work.
struct AttachRun {
  std::string address;
  IscsiTargetNameMap names;
  IscsiKnownShares known;
};

// The start of activate and locate: the portal address, the target names
// and what the initiator knows of the datasets' targets (with create, a
// failed lookup finds none).
Result<AttachRun> startAttach(cli::Command& cmd, IscsiHost& host, const std::vector<std::string>& datasets,
                              bool create);

// What deactivate and delete have read before their logouts.
struct DetachRun {
  IscsiTargetNameMap names;
  std::string address;
  bool parsable = false;
};

// The start of deactivate and delete: the options, the target names, the
// tool's presence, iscsid (without it a logout fails although the session
// exists) and the portal address.
Result<DetachRun> startDetach(cli::Command& cmd, IscsiHost& host, const std::vector<std::string>& datasets) {
  TRY(startShareCommand(cmd));
  DetachRun run;
  run.names = targetNamesOf(cmd, datasets);
  // The tool check and the daemon launch come before the portal lookup, so a missing tool is
  // reported before any server query.
  TRY(CheckIscsiAdminToolExists(host));
  MaybeLaunchIscsiDaemon(host);
  run.address = TRY(portalAddress(host.session, cmd));
  run.parsable = cmd.GetBool("parsable");
  return run;
}

Result<AttachRun> startAttach(cli::Command& cmd, IscsiHost& host, const std::vector<std::string>& datasets,
                              bool create) {
  TRY(startShareCommand(cmd));
  AttachRun run;
  run.address = TRY(portalAddress(host.session, cmd));
  run.names = targetNamesOf(cmd, datasets);
  // Without create, a failed session or discovery lookup ends the command here with that error.
  run.known = TRY(getIscsiSharesFromSessionAndDiscovery(host, run.names, run.address, create));
  return run;
}

}  // namespace

Result<IscsiKnownShares> getIscsiSharesFromSessionAndDiscovery(IscsiHost& host, const IscsiTargetNameMap& names,
                                                               const std::string& portalAddress, bool create) {
  // notFound starts as every name and loses each target that is found; found stays unset when
  // nothing is found, which lets callers tell "none" apart from an empty result.
  IscsiKnownShares known;
  known.notFound = names;
  TRY(CheckIscsiAdminToolExists(host));
  MaybeLaunchIscsiDaemon(host);

  // A lookup that fails finds no targets when the host has no sessions, and
  // with --create, which creates what was not found.
  auto sessions = GetIscsiTargetsFromSession(host, names);
  // The message is matched case-insensitively, so only the no-sessions failure is treated as an
  // empty result when create is off.
  if (!sessions && (create || ToLower(sessions.error().message).find("no active sessions") != std::string::npos)) {
    sessions.emplace();
  }
  std::vector<typeIscsiLoginSpec> specs = TRY(std::move(sessions));
  auto discovered = GetIscsiTargetsFromDiscovery(host, names, portalAddress);
  // Unlike the session lookup, a failed discovery is tolerated only with create.
  if (!discovered && create) discovered.emplace();
  const std::vector<typeIscsiLoginSpec> discoveredSpecs = TRY(std::move(discovered));
  // Session and discovery results are combined; a target seen by both is stored once, because
  // found is a set.
  specs.insert(specs.end(), discoveredSpecs.begin(), discoveredSpecs.end());
  if (specs.empty()) return known;
  known.found.emplace();
  for (const auto& spec : specs) {
    known.found->insert(spec.FullIqn());
    known.notFound.erase(spec.target);
  }
  return known;
}

Result<void> doIscsiActivate(IscsiHost& host, const std::vector<typeIscsiLoginSpec>& specs,
                             const std::string& portalAddress, bool parsable, bool fromLocate) {
  // Holds the IQNs that were logged in and whose device link has not been printed yet.
  std::set<std::string> pending;
  for (const auto& spec : specs) {
    // A target reported at another address is skipped with no login; in parsable mode it is
    // skipped silently.
    if (spec.remoteIp != portalAddress) {
      if (!parsable) PrintLine(fmt::format("IP MISMATCH: {} != {}", spec.remoteIp, portalAddress));
      continue;
    }
    auto args = IscsiLoginArgs(spec.FullIqn(), portalAddress);
    if (DebugEnabled()) PrintLine(Join(args, " "));
    // A target this host already has a session with is as logged in as it
    // can be: repeating an activation is safe.
    if (auto login = RunIscsiAdminTool(host, args, kSessionExists); !login) {
      return Fail(fmt::format("failed\t{}\t{}", spec.FullIqn(), login.error().message));
    }
    pending.insert(spec.FullIqn());
  }
  // Parsable locate treats "nothing to activate" as success; every other caller fails.
  if (pending.empty()) {
    if (fromLocate && parsable) return {};
    return Fail("No matching iscsi shares were found");
  }

  // Plain parsable activate prints only the device path; locate keeps the "activated" tag even
  // when parsable.
  const bool barePath = parsable && !fromLocate;
  // The watcher gets its own copy of pending, so it tracks which devices have appeared
  // independently of take, which empties the shared set as it prints.
  auto watcherDone = [unseen = pending](const std::vector<typeIscsiPathAndIqnTarget>& scan) mutable {
    for (const auto& device : scan) unseen.erase(device.iqnTargetName);
    return unseen.empty();
  };
  auto take = [&](const std::vector<typeIscsiPathAndIqnTarget>& scan) {
    for (const auto& device : scan) {
      // An erase that removes nothing means the device was not pending or was already printed, so
      // each IQN is printed at most once.
      if (pending.erase(device.iqnTargetName) == 0) continue;
      if (barePath) {
        PrintLine(device.fullPath);
      } else {
        PrintLine(fmt::format("activated\t{}", device.fullPath));
      }
    }
    return pending.empty();
  };
  std::function<void(const Error&)> watchFailed;
  if (!parsable) watchFailed = [](const Error& error) { PrintLine(fmt::format("error\t {}", error.message)); };
  WaitForDeviceLinks(host, portalAddress, {.watcherDone = watcherDone, .take = take, .watchFailed = watchFailed});

  // The IQNs still pending after the wait never got a device link.
  if (!parsable) {
    for (const auto& iqn : pending) PrintLine(fmt::format("timed-out\t{}", iqn));
  }
  return {};
}

Result<void> activateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  IscsiHost host{.session = session};
  // activate offers no --create: a failed lookup is reported.
  auto run = TRY(startAttach(cmd, host, datasets, false));
  // With no share found, activate ends quietly with success.
  if (!run.known.found) return {};

  std::vector<typeIscsiLoginSpec> specs;
  for (const auto& iqn : *run.known.found) specs.push_back(specOf(iqn, run.address));
  return doIscsiActivate(host, specs, run.address, cmd.GetBool("parsable"), false);
}

Result<void> locateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  IscsiHost host{.session = session};
  const bool create = cmd.GetBool("create");
  auto run = TRY(startAttach(cmd, host, datasets, create));
  const std::string& address = run.address;
  const IscsiKnownShares& known = run.known;
  const bool parsable = cmd.GetBool("parsable");
  const bool activate = cmd.GetBool("activate");
  const bool deactivate = cmd.GetBool("deactivate");
  const bool remove = cmd.GetBool("delete");
  // With --parsable, finding nothing is not an error and the command continues with an empty set.
  if (!known.found && !create && !parsable) return Fail("Could not find any matching iscsi shares");
  std::set<std::string> found = known.found.value_or(std::set<std::string>{});

  if (create && !known.notFound.empty()) {
    std::vector<std::string> missing;
    for (const auto& [name, dataset] : known.notFound) missing.push_back(dataset);
    // Creates targets for the datasets whose targets were not found, using the same command
    // options and session.
    TRY(createIscsi(cmd, session, missing));
  }

  // Attached shares are located, or remembered to be detached.
  const IscsiTargetNameMap& names = run.names;
  std::vector<std::string> rememberedIqns;
  std::vector<std::string> rememberedDatasets;
  // Each attached share that was found is printed or remembered, then removed from found, so only
  // unattached shares remain for activation.
  ScanActivatedIscsiShares(host, address,
                           [&](const std::string& directory, const std::string& entry, const std::string&,
                               const std::string& fullIqn, const std::string& targetName) {
                             if (!found.contains(fullIqn)) return;
                             if (deactivate || remove) {
                               rememberedIqns.push_back(fullIqn);
                               if (auto dataset = names.find(targetName); dataset != names.end()) {
                                 rememberedDatasets.push_back(dataset->second);
                               }
                             } else {
                               PrintLine(fmt::format("located\t{}/{}", directory, entry));
                             }
                             found.erase(fullIqn);
                           });

  if (activate || create) {
    std::vector<typeIscsiLoginSpec> specs;
    if (create) {
      // A second discovery, run after creation, returns login specs for the newly created targets.
      specs = TRY(GetIscsiTargetsFromDiscovery(host, known.notFound, address));
    }
    for (const auto& iqn : found) specs.push_back(specOf(iqn, address));
    if (!specs.empty()) {
      TRY(doIscsiActivate(host, specs, address, parsable, true));
    }
  }

  // The delete path returns here: deleteShares logs out again before deleting, so the deactivate
  // branch below is not reached.
  if (remove && !rememberedIqns.empty()) {
    TRY(deleteShares(cmd, session, rememberedDatasets));
    for (const auto& iqn : rememberedIqns) PrintLine(fmt::format("deactivated\t{}", iqn));
    return {};
  }
  // Runs even when nothing was remembered, and then logs out of no targets.
  if (deactivate || remove) {
    auto deactivation = DeactivateIscsiTargetList(host, address, rememberedIqns, cmd.GetBool("wait"));
    for (const auto& iqn : deactivation.loggedOut) PrintLine(fmt::format("deactivated\t{}", iqn));
    for (const auto& error : deactivation.errors) PrintLine(fmt::format("failed\t{}", error.message));
  }
  return {};
}

Result<void> deactivateIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  IscsiHost host{.session = session};
  auto run = TRY(startDetach(cmd, host, datasets));
  // The elapsed time is printed only in debug mode.
  auto started = std::chrono::steady_clock::now();
  auto deactivation =
      DeactivateMatchingIscsiTargets(host, run.address, run.names, cmd.GetBool("wait"), run.parsable, false);
  if (DebugEnabled()) {
    PrintLine(fmt::format("deactivation time: {}", FormatDuration(std::chrono::steady_clock::now() - started)));
  }
  if (!run.parsable) {
    // A share whose logout failed was found: its "failed" line tells.
    std::set<std::string> accounted(deactivation.loggedOut.begin(), deactivation.loggedOut.end());
    accounted.insert(deactivation.failed.begin(), deactivation.failed.end());
    for (const auto& [name, dataset] : run.names) {
      if (!accounted.contains(name)) PrintLine(fmt::format("not-found\t{}", dataset));
    }
  }
  return {};
}

namespace {

// What a delete would remove: the target of each dataset. Nothing on this
// host is touched (no logout either).
Result<void> dryRunDelete(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  cmd.SilenceUsage();
  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  // One alias query covers all datasets; nothing on this host is read or changed.
  auto targets =
      TRY(QueryApi(session, "iscsi.target", datasets, std::vector<std::string>(datasets.size(), "alias"), {}, params));
  DryRunReport report("delete");
  for (const auto& dataset : datasets) {
    const FlatObject* target = nullptr;
    // All results are scanned for each dataset, and the last row whose alias matches wins.
    for (const auto& [id, row] : targets.resultsMap) {
      const json::value* alias = row.if_contains("alias");
      if (alias && alias->is_string() && alias->get_string() == dataset) target = &row;
    }
    if (target == nullptr) {
      report.Missing("Could not find the iSCSI target of " + dataset);
      continue;
    }
    const json::value* name = target->if_contains("name");
    report.Would(fmt::format("iSCSI target {} ({})", name ? TextForm(*name) : std::string(), dataset));
  }
  return report.Finish();
}

}  // namespace

Result<void> deleteIscsi(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  // --dry-run only reports what would be deleted; otherwise targets are logged out and deleted.
  if (cmd.GetBool("dry-run")) return dryRunDelete(cmd, session, datasets);
  return deleteShares(cmd, session, datasets);
}

namespace {

Result<void> deleteShares(cli::Command& cmd, Session& session, const std::vector<std::string>& datasets) {
  IscsiHost host{.session = session};
  auto run = TRY(startDetach(cmd, host, datasets));
  const IscsiTargetNameMap& names = run.names;
  const bool parsable = run.parsable;
  auto deactivation = DeactivateMatchingIscsiTargets(host, run.address, names, true, true, true);
  // A target this host is still logged in to keeps its block device in use:
  // it stays on the server.
  std::set<std::string> kept;
  // Maps each failed target back to its dataset; the failed names come from the same name map, so
  // at() finds them.
  for (const auto& name : deactivation.failed) kept.insert(names.at(name));
  std::vector<std::string> deletable;
  std::map<std::string, int, std::less<>> position;
  for (const auto& dataset : datasets) {
    // Kept datasets and repeated arguments are skipped; position records each dataset's first
    // index among the deletable ones.
    if (kept.contains(dataset) || position.contains(dataset)) continue;
    position[dataset] = static_cast<int>(deletable.size());
    deletable.push_back(dataset);
  }
  // The kept-target error is returned only after the other targets have been deleted, through
  // finish.
  std::optional<Error> keptError;
  if (!kept.empty()) {
    std::vector<std::string> listed(kept.begin(), kept.end());
    keptError = Error{"Kept the target of " + Join(listed, ", ") + ": the logout from it failed"};
  }
  auto finish = [&]() -> Result<void> {
    if (keptError) return Fail(*keptError);
    return {};
  };
  if (deletable.empty()) return finish();

  typeQueryParams params;
  params.valueOrder = kValueOrderParsedFirst;
  params.shouldGetAllProps = true;
  const std::vector<std::string> aliasTypes(deletable.size(), "alias");
  auto targets = TRY(QueryApi(session, "iscsi.target", deletable, aliasTypes, {}, params));
  auto ordered = GetIdsOrderedByArgsFromResponse(targets, "alias", deletable, position, parsable);
  if (ordered.ids.empty()) {
    if (!parsable) PrintLine("Could not find any shares to delete");
    return finish();
  }

  typeQueryParams treeParams;
  treeParams.valueOrder = kValueOrderParsedFirst;
  treeParams.shouldRecurse = true;
  const std::vector<std::string> nameTypes(deletable.size(), "name");
  auto tree = QueryApi(session, "pool.dataset", deletable, nameTypes, {}, treeParams);
  // The time-out counts the whole recursive dataset tree; if that query fails, it counts the
  // target ids instead.
  const std::size_t counted = tree ? tree->resultsMap.size() : ordered.ids.size();
  const std::int64_t timeout =
      kDeleteTimeoutBaseSeconds + kDeleteTimeoutPerDatasetSeconds * static_cast<std::int64_t>(counted);

  json::array deletions;
  for (const auto& id : ordered.ids) deletions.push_back(json::array{id, true, true});
  auto reply = MaybeBulkApiCallArray(session, "iscsi.target.delete", timeout, deletions, true);
  // A bulk failure returns before any "deleted" line is printed.
  if (reply.error) return Fail(*reply.error);
  for (const auto& alias : ordered.texts) PrintLine(fmt::format("deleted\t{}", alias));
  return finish();
}

}  // namespace

}  // namespace qx::commands
