// The share group only routes to its NFS and iSCSI groups.

#include "cli/command.h"
#include "commands/groups.h"
#include "commands/iscsi.h"
#include "commands/kit.h"
#include "commands/nfs.h"

namespace qx::commands {

cli::CommandSpec ShareGroup() {
  return GroupRow({.use = "share",
                   .shortHelp = "Create, list, update or delete NFS or iSCSI shares.",
                   .pageExamples = "quarrix_ctl share nfs list\n"
                                   "quarrix_ctl share iscsi create tank/vm-disk",
                   .body = cli::BodyKind::Help},
                  [] {
                    return std::vector<cli::CommandSpec>{IscsiGroup(), NfsGroup()};
                  });
}

}  // namespace qx::commands
