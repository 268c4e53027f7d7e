// The service group: list, reload, restart, start, stop, enable and disable.

#include "commands/service.h"

#include <cstdint>

#include <boost/json.hpp>

#include "api/bulk.h"
#include "cli/command.h"
#include "cli/wrappers.h"
#include "commands/completion_sources.h"
#include "commands/groups.h"
#include "commands/kit.h"

namespace qx::commands {
namespace {

using cli::ArgRule;
namespace json = boost::json;

// Each service may take ten seconds, and the call ten more.
std::int64_t stateTimeoutSeconds(std::size_t services) { return 10 * static_cast<std::int64_t>(services) + 10; }

// Services are found by their name.
Result<std::vector<std::string>> serviceListTypes(std::vector<std::string>& names) {
  // Every argument is looked up as a service name; the arguments stay as given, and the list has
  // one entry per name.
  return std::vector<std::string>(names.size(), "service");
}

// The same parameters after each service's name.
json::array perServiceLists(const std::vector<std::string>& names, const json::object& options) {
  // Each entry pairs a name with the same options: nfs and smb with {"enable":true} give
  // [["nfs",{"enable":true}],["smb",{"enable":true}]].
  json::array lists;
  lists.reserve(names.size());
  for (const auto& name : names) lists.push_back(json::array{json::string(name), options});
  return lists;
}

}  // namespace

Result<void> listService(cli::Command& cmd, Session& session, const std::vector<std::string>& names) {
  // Columns default to id, service, enable and state, and each argument is matched against the
  // service field.
  return RunList(cmd, session, names,
                 {.objectType = "service",
                  .typeName = "services",
                  .defaultColumns = {"id", "service", "enable", "state"},
                  .classify = serviceListTypes,
                  .recurseWithoutArgs = false});
}

Result<void> toggleService(Session& session, const std::vector<std::string>& names, bool enable, bool disable) {
  // Neither flag means nothing to do and no call; both fail before any call. The timeout grows
  // with the count: three services give 10 * 3 + 10 = 40 seconds. A reply error becomes the
  // command's failure.
  if (!enable && !disable) return {};
  if (enable && disable) return Fail("--enable and --disable are incompatible");
  BulkReply reply = MaybeBulkApiCallArray(session, "service.update", stateTimeoutSeconds(names.size()),
                                          perServiceLists(names, json::object{{"enable", enable}}), false);
  if (reply.error) return Fail(*reply.error);
  return {};
}

Result<void> changeServiceStateImpl(Session& session, const std::string& state, const cli::FlagMap* options,
                                    bool enable, bool disable, const std::vector<std::string>& names) {
  // The boot setting is switched first, so a failure there stops before any state change. Every
  // remaining option is parsed into a typed value without an enum registry, and the same object
  // follows each service name in the call service.<state>.
  TRY(toggleService(session, names, enable, disable));
  json::object stateOptions;
  if (options) {
    for (const auto& [name, text] : *options) {
      stateOptions[name] = TRY(cli::ParseStringAndValidate(name, text, nullptr));
    }
  }
  // With options null the state call still goes out, with an empty object after each service name.
  BulkReply reply = MaybeBulkApiCallArray(session, "service." + state, stateTimeoutSeconds(names.size()),
                                          perServiceLists(names, stateOptions), true);
  if (reply.error) return Fail(*reply.error);
  // The raw reply is shown only as debug output.
  DebugRaw(reply.raw);
  return {};
}

Result<void> changeServiceState(cli::Command& cmd, Session& session, const std::vector<std::string>& names) {
  // The state comes from the command's own name, so restart calls service.restart. enable and
  // disable are removed from the flags so they are not sent as state options.
  auto flags = TRY(cli::GetCommandFlags(cmd, false, nullptr));
  cmd.SilenceUsage();
  const bool enable = cmd.GetBool("enable");
  cli::RemoveFlag(flags, "enable");
  const bool disable = cmd.GetBool("disable");
  cli::RemoveFlag(flags, "disable");
  return changeServiceStateImpl(session, cmd.Name(), &flags.usedFlags, enable, disable, names);
}

Result<void> enableOrDisableService(cli::Command& cmd, Session& session, const std::vector<std::string>& names) {
  cmd.SilenceUsage();
  // Exactly one of enable and disable is true here, so toggleService always makes its call;
  // disable passes enable false.
  const bool enable = cmd.Name() == "enable";
  return toggleService(session, names, enable, !enable);
}

namespace {

// The options of the commands that change a service's running state.
std::vector<cli::Option> stateOptions() {
  // enable and disable are handled before the state call; silent and ha-propagate travel as
  // options of it.
  return {
      cli::BoolOption("enable", 'e', false, "And enable these services"),
      cli::BoolOption("disable", 'd', false, "And disable these services"),
      cli::BoolOption("silent", 0, false, "pass silent flag to server"),
      cli::BoolOption("ha-propagate", 0, false, "pass ha_propagate flag to server"),
  };
}

// Arguments complete to the services' names, each with its state.
ArgumentCompleter serviceNames() { return CompleteMembers("service", {"service"}, "state"); }

// One state-changing command.
cli::CommandSpec stateRow(std::string use, std::string shortHelp, std::string examples) {
  // Every state command shares this shape: at least one service, completed from the services'
  // names.
  return {.use = std::move(use),
          .shortHelp = std::move(shortHelp),
          .pageExamples = std::move(examples),
          .args = ArgRule::AtLeast(1),
          .run = cli::WrapCommandFunc(changeServiceState),
          .options = stateOptions(),
          .complete = serviceNames()};
}

// One command that switches the start at boot.
cli::CommandSpec bootRow(std::string use, std::string shortHelp, std::string examples) {
  // Unlike stateRow, no options: the command name alone decides between enable and disable.
  return {.use = std::move(use),
          .shortHelp = std::move(shortHelp),
          .pageExamples = std::move(examples),
          .args = ArgRule::AtLeast(1),
          .run = cli::WrapCommandFunc(enableOrDisableService),
          .complete = serviceNames()};
}

std::vector<cli::CommandSpec> serviceRows() {
  // The rows for reload, restart, start and stop come from stateRow, and those for enable and
  // disable from bootRow.
  return {
      {.use = "list",
       .aliases = {"ls"},
       .shortHelp = "Prints a table of services and their state",
       .pageExamples = "quarrix_ctl service list -o service,state,enable",
       .args = ArgRule::Any(),
       .run = cli::WrapCommandFunc(listService),
       .options = ListOptionBlock("Output table format ", 'a', {},
                                  CompleteColumns("service", {"id", "service", "enable", "state", "pids"})),
       .complete = serviceNames()},
      stateRow("reload", "Reload the configuration of one or more services", "quarrix_ctl service reload nfs"),
      stateRow("restart", "Restart one or more services", "quarrix_ctl service restart nfs"),
      stateRow("start", "Start one or more services",
               "quarrix_ctl service start iscsitarget\n"
               "# Start it now and at every boot\n"
               "quarrix_ctl service start iscsitarget --enable"),
      stateRow("stop", "Stop one or more services", "quarrix_ctl service stop iscsitarget"),
      bootRow("enable", "Enable one or more services, allowing them to run on startup",
              "quarrix_ctl service enable nfs iscsitarget"),
      bootRow("disable", "Disable one or more services, preventing them from running on startup",
              "quarrix_ctl service disable nfs"),
  };
}

}  // namespace

cli::CommandSpec ServiceGroup() {
  // Gathers the list row and the six rows built above under service.
  return GroupRow({.use = "service",
                   .shortHelp = "Control the operation of services on the server (eg. iSCSI)",
                   .pageExamples = "quarrix_ctl service list",
                   .body = cli::BodyKind::Help},
                  serviceRows);
}

}  // namespace qx::commands
