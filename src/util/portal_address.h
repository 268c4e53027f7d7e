#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qx {

// The JSON text of a portal's listen list for a portal written as
// "host:port", "host", ":port" or ":": [{"ip":HOST,"port":PORT}], the host
// resolved to an IPv4 address where it resolves. A missing host is
// defaultHost, a missing or non-numeric port defaultPort. An empty text, or
// one that starts with "[" or "{" (JSON already), is returned unchanged.
Result<std::string> IpPortToJsonString(std::string_view portal, std::string_view defaultHost, std::int64_t defaultPort);

}  // namespace qx
