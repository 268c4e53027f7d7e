#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qx::commands {

// The longest target prefix, in bytes, after trimming.
inline constexpr std::size_t kMaxTargetPrefixLength = 24;

// The longest target name the server accepts; longer plain names are hashed.
inline constexpr std::size_t kMaxTargetNameLength = 64;

// The target prefix option's text, trimmed; a prefix longer than 24 bytes
// ends the process through the fatal logger.
std::string GetIscsiTargetPrefixOrExit(std::string_view given);

// The plain target name of a volume path: ".", ":" and "_" become "-", "/"
// and "@" become ":", the prefix and ":" go in front when there is a prefix,
// and the whole is lower case ("Lab", "tank/VM_1@snap.2" gives
// "lab:tank:vm-1:snap-2").
std::string MakeIscsiTargetNameFromVolumePath(std::string_view prefix, std::string_view volumePath);

// The target name the server object carries: the plain name when it has at
// most 64 bytes, else exactly 64 bytes made of the prefix as given, ":-:"
// ("-:" without a prefix) and a digest of the volume path.
std::string MaybeHashIscsiNameFromVolumePath(std::string_view prefix, std::string_view volumePath);

}  // namespace qx::commands
