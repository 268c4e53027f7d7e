#pragma once

#include <boost/json/fwd.hpp>

namespace qx {

// With the debug switch on, prints the value as compact JSON on one line of
// standard output (or its text form and the encoding error).
void DebugJson(const boost::json::value& value);

// With the debug switch on, prints the value's default text form as a line.
void DebugString(const boost::json::value& value);

}  // namespace qx
