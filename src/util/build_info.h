#pragma once

namespace qx {

// The program's version, printed by the version command.
inline constexpr const char* kProgramVersion = "0.7.7";

}  // namespace qx
