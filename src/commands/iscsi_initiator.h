#pragma once

// The host's iSCSI initiator as the share iscsi commands drive it: discovery,
// login and logout of the server's targets, open sessions and the block
// devices of attached targets. The commands' bodies live in iscsi.cpp.

namespace qx::commands {}  // namespace qx::commands
