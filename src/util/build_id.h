#pragma once

#include <string>

namespace qx {

// The GNU build id of an ELF executable, in hexadecimal: two files with the
// same id hold the same build. Empty when the file cannot be read or has
// none.
std::string FileBuildId(const std::string& path);

// The build id of the running program, read once.
const std::string& OwnBuildId();

}  // namespace qx
