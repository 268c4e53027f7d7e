#pragma once

// The portal address the local initiator is pointed at.

#include <cstdint>
#include <string>
#include <string_view>

#include "api/session.h"
#include "util/error.h"

namespace qx::commands {

// The server's host: the session's host name without its port (and without
// the brackets of an IPv6 address).
std::string IscsiServerHost(const Session& session);

// The portal named by the --portal text as "ip:port" ("[ip]:port" for IPv6)
// for iscsiadm: a portal id is looked up on the server, any other text is
// read as host and port (":" is the server host at the default port).
Result<std::string> MaybeLookupIpPortFromPortal(Session& session, std::int64_t defaultPort, std::string_view portal);

}  // namespace qx::commands
