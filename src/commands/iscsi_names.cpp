/*
 * Builds iSCSI target names from volume paths: a trimmed, length-checked prefix, a plain name made
 * by mapping characters, and a hashed name when the plain one is longer than the server accepts.
 */
#include "commands/iscsi_names.h"

#include <fmt/format.h>

#include "util/hashing.h"
#include "util/log.h"
#include "util/strings.h"

namespace qx::commands {

std::string GetIscsiTargetPrefixOrExit(std::string_view given) {
  std::string prefix = TrimSpace(given);
  // The limit is applied after trimming, so surrounding blanks never count against the 24 bytes.
  if (prefix.size() > kMaxTargetPrefixLength) {
    LogFatal(fmt::format("Target prefix exceeded maximum length of {} (was length {})", kMaxTargetPrefixLength,
                         prefix.size()));
  }
  return prefix;
}

std::string MakeIscsiTargetNameFromVolumePath(std::string_view prefix, std::string_view volumePath) {
  std::string name;
  if (!prefix.empty()) {
    name = prefix;
    name += ':';
  }
  for (char c : volumePath) {
    switch (c) {
      case '.':
      case ':':
      case '_': name += '-'; break;
      case '/':
      case '@': name += ':'; break;
      default: name += c;
    }
  }
  // Lowering covers the prefix too, so "Lab" becomes "lab".
  return ToLower(name);
}

std::string MaybeHashIscsiNameFromVolumePath(std::string_view prefix, std::string_view volumePath) {
  std::string name = MakeIscsiTargetNameFromVolumePath(prefix, volumePath);
  if (name.size() <= kMaxTargetNameLength) return name;
  // With prefix "lab" the lead is "lab:-:" (6 bytes), so the digest is asked for 58 bytes; the
  // prefix keeps its case here.
  std::string lead = prefix.empty() ? "-:" : std::string(prefix) + ":-:";
  return lead + MakeHashedString(volumePath, kMaxTargetNameLength - lead.size());
}

}  // namespace qx::commands
