#pragma once

// The portal and the initiator group that new targets are attached to: found
// by the share commands' --portal and --initiator texts, created when missing.

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "api/session.h"
#include "util/error.h"

namespace qx::commands {

// The port of a portal given without one.
inline constexpr std::int64_t kIscsiDefaultPort = 3260;

// The id of the first portal whose listen list equals listen, or -1.
Result<std::int64_t> LookupPortalByObject(Session& session, const boost::json::value& listen);

// The id of the portal the --portal text names: a number is taken as the id
// unchecked; an address is looked up and created when the server has no
// portal listening there (without the port when it is the default one).
Result<std::int64_t> LookupPortalIdOrCreate(Session& session, std::int64_t defaultPort, std::string_view portal);

// The id of the first initiator group the filters match, or -1.
Result<std::int64_t> LookupInitiatorByFilter(Session& session, const boost::json::array& filters);

// The id of the initiator group the --initiator text names: a number is taken
// as the id unchecked; otherwise the group with that comment (any group for
// an empty text), created with that comment when there is none.
Result<std::int64_t> LookupInitiatorOrCreateBlank(Session& session, std::string_view initiator);

}  // namespace qx::commands
