#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qx::cli {

// Option name (snake case) to its allowed values, in declaration order.
using EnumRegistry = std::map<std::string, std::vector<std::string>, std::less<>>;

}  // namespace qx::cli
