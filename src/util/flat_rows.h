#pragma once

#include <vector>

#include <boost/json/object.hpp>

namespace qx {

// One flattened server object: member name to plain JSON value. Property
// objects are already resolved to one of their value forms, nulls dropped,
// whole numbers turned into integers.
using FlatObject = boost::json::object;

// Flat objects in display order: the rows of a list command.
using FlatRows = std::vector<FlatObject>;

}  // namespace qx
