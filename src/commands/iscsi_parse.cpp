/*
 * Reads iscsiadm's discovery and session listings into login specs kept only for known target
 * names, and reads udev device-link names to find attached shares. Both listing parsers cut the
 * address with addressEnd and filter through keepWhenNamed. Directory iteration lists entries
 * through sortedEntries, parses each with ParseIscsiDeviceLinkName and calls the visitor for each
 * match.
 */
#include "commands/iscsi_parse.h"

#include <dirent.h>

#include <algorithm>
#include <memory>

#include "util/strings.h"

namespace qx::commands {

namespace {

constexpr std::string_view kLinkStart = "ip-";
// Matching requires "-iscsi-iqn.", but the IQN is cut after "-iscsi-" only, so the full IQN keeps
// its "iqn." start.
constexpr std::string_view kLinkIscsi = "-iscsi-";
constexpr std::string_view kLinkIscsiIqn = "-iscsi-iqn.";
constexpr std::string_view kLinkLunZero = "-lun-0";

// Where an address that is followed by a blank ends: at a comma before that
// blank (the portal group tag follows it), else at the blank.
std::size_t addressEnd(std::string_view text, std::size_t space) {
  auto comma = text.find(',');
  return comma < space ? comma : space;
}

void keepWhenNamed(std::vector<typeIscsiLoginSpec>& specs, const IscsiTargetNameMap& targetNames,
                   typeIscsiLoginSpec spec) {
  if (targetNames.contains(spec.target)) specs.push_back(std::move(spec));
}

std::string withoutBrackets(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '[' && c != ']') out += c;
  }
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Entries are sorted so visitors see links in name order; "." and ".." are dropped, and an
// unopenable directory gives an empty list.
std::vector<std::string> sortedEntries(const std::string& directory) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, DirCloser> dir(opendir(directory.c_str()));
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::vector<typeIscsiLoginSpec> ParseIscsiDiscoveryOutput(std::string_view output,
                                                          const IscsiTargetNameMap& targetNames) {
  std::vector<typeIscsiLoginSpec> specs;
  for (const auto& line : Split(output, "\n")) {
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    auto end = addressEnd(line, space);
    // The search starts at the address end, so colons of the port or of an IPv6 address are
    // skipped and the first colon found is the one inside the IQN.
    auto colon = line.find(':', end);
    if (colon == std::string::npos) continue;
    // A colon between the comma and the blank leaves the IQN empty.
    std::string iqn = colon > space ? line.substr(space + 1, colon - space - 1) : "";
    keepWhenNamed(specs, targetNames, {line.substr(0, end), iqn, line.substr(colon + 1)});
  }
  return specs;
}

std::vector<typeIscsiLoginSpec> ParseIscsiSessionOutput(std::string_view output,
                                                        const IscsiTargetNameMap& targetNames) {
  std::vector<typeIscsiLoginSpec> specs;
  for (const auto& line : Split(output, "\n")) {
    auto bracket = line.find(']');
    if (bracket == std::string::npos) continue;
    // Skips "] " after the session id; min keeps substr in range when the line ends at the
    // bracket.
    std::string_view rest = std::string_view(line).substr(std::min(bracket + 2, line.size()));
    auto space = rest.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view address = rest.substr(0, addressEnd(rest, space));
    std::string_view fullIqn = rest.substr(space + 1);
    // Drops the trailing " (non-flash)" word; with no later blank the rest is kept whole.
    if (auto last = fullIqn.rfind(' '); last != std::string_view::npos && last > 0) {
      fullIqn = fullIqn.substr(0, last);
    }
    auto colon = fullIqn.find(':');
    if (colon == std::string_view::npos) continue;
    keepWhenNamed(
        specs, targetNames,
        {std::string(address), std::string(fullIqn.substr(0, colon)), std::string(fullIqn.substr(colon + 1))});
  }
  return specs;
}

std::optional<IscsiDeviceLink> ParseIscsiDeviceLinkName(std::string_view name, std::string_view address) {
  // The length check keeps the body's substr from underflowing before the prefix and suffix are
  // cut.
  if (name.size() < kLinkStart.size() + kLinkLunZero.size() || !name.starts_with(kLinkStart) ||
      !name.ends_with(kLinkLunZero)) {
    return std::nullopt;
  }
  // The name between "ip-" and "-lun-0".
  std::string_view body = name.substr(kLinkStart.size(), name.size() - kLinkStart.size() - kLinkLunZero.size());
  // The address is compared without brackets, so "[fe80::1]:3260" matches the body "fe80::1:3260".
  std::string plainAddress = withoutBrackets(address);
  std::size_t iscsiAt = 0;
  if (!plainAddress.empty()) {
    if (!body.starts_with(plainAddress) || !body.substr(plainAddress.size()).starts_with(kLinkIscsiIqn)) {
      return std::nullopt;
    }
    iscsiAt = plainAddress.size();
  } else {
    // With no address given, the first "-iscsi-iqn." marks where the address ends.
    iscsiAt = body.find(kLinkIscsiIqn);
    if (iscsiAt == std::string_view::npos) return std::nullopt;
  }
  IscsiDeviceLink link;
  link.address = std::string(body.substr(0, iscsiAt));
  link.fullIqn = std::string(body.substr(iscsiAt + kLinkIscsi.size()));
  auto colon = link.fullIqn.find(':');
  // A full IQN without a colon serves as its own target name.
  link.targetName = colon == std::string::npos ? link.fullIqn : link.fullIqn.substr(colon + 1);
  return link;
}

void IterateActivatedIscsiSharesIn(const std::string& directory, std::string_view address,
                                   const IscsiShareVisitor& visitor) {
  for (const auto& entry : sortedEntries(directory)) {
    if (auto link = ParseIscsiDeviceLinkName(entry, address)) {
      visitor(directory, entry, link->address, link->fullIqn, link->targetName);
    }
  }
}

void IterateActivatedIscsiShares(std::string_view address, const IscsiShareVisitor& visitor) {
  IterateActivatedIscsiSharesIn(std::string(kDiskByPathDirectory), address, visitor);
}

}  // namespace qx::commands
