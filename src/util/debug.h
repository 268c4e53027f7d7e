#pragma once

#include <boost/json/fwd.hpp>

namespace qx {

// Whether debug printing is on for this process.
bool DebugEnabled();

// Turns debug printing on or off for this process.
void SetDebug(bool on);

// With the debug switch on, prints the value as compact JSON on one line of
// standard output (or its text form and the encoding error).
void DebugJson(const boost::json::value& value);

// With the debug switch on, prints the value's default text form as a line.
void DebugString(const boost::json::value& value);

}  // namespace qx
