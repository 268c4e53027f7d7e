#pragma once

#include <boost/json/storage_ptr.hpp>

namespace qx {

// Storage for the decoded form of large answers in a short-lived process: it
// hands out memory from blocks mapped from the system, growing from 1 MB,
// and never gives any back, so values in it cost no allocation
// headers and releasing them costs nothing. The memory lasts until the
// process ends. For one thread at a time.
boost::json::storage_ptr ArenaStorage();

}  // namespace qx
