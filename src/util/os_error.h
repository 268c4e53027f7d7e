#pragma once

#include <string>
#include <string_view>

namespace qx {

// The system's text for an error number, starting in lower case
// ("no such file or directory").
std::string ErrnoText(int error);

// "<operation> <path>: <error text>", for example
// "open /x/config.json: permission denied".
std::string PathErrorText(std::string_view operation, std::string_view path, int error);

}  // namespace qx
