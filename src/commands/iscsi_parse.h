#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qx::commands {

// Target name to the dataset it was made for.
using IscsiTargetNameMap = std::map<std::string, std::string, std::less<>>;

// One target as the local initiator sees it.
struct typeIscsiLoginSpec {
  std::string remoteIp;  // the portal address as iscsiadm printed it, "ip:port" ("[ip]:port" for IPv6)
  std::string iqn;       // the target's IQN before its first ":"
  std::string target;    // the rest of the IQN: the target name

  // iqn, ":" and target.
  std::string FullIqn() const { return iqn + ":" + target; }
  bool operator==(const typeIscsiLoginSpec&) const = default;
};

// The targets of discovery output ("address,tag iqn:name" lines) whose
// target name is a key of targetNames, in output order.
std::vector<typeIscsiLoginSpec> ParseIscsiDiscoveryOutput(std::string_view output,
                                                          const IscsiTargetNameMap& targetNames);

// The targets of session output ("tcp: [sid] address,tag iqn:name
// (non-flash)" lines) whose target name is a key of targetNames, in output
// order.
std::vector<typeIscsiLoginSpec> ParseIscsiSessionOutput(std::string_view output, const IscsiTargetNameMap& targetNames);

// The directory where udev keeps the device links of attached shares.
inline constexpr std::string_view kDiskByPathDirectory = "/dev/disk/by-path";

// What the name of an attached share's device link tells.
struct IscsiDeviceLink {
  std::string address;     // the portal address, without brackets
  std::string fullIqn;     // the target's full IQN, "iqn.":...
  std::string targetName;  // the part of the full IQN after its first ":"
  bool operator==(const IscsiDeviceLink&) const = default;
};

// Reads a link name "ip-<address>-iscsi-<full IQN>-lun-0" of the given
// portal address (brackets ignored; empty: any address). Partitions, other
// LUNs, other addresses and IQNs not starting with "iqn." give nothing.
std::optional<IscsiDeviceLink> ParseIscsiDeviceLinkName(std::string_view name, std::string_view address);

// Receives (directory, entry name, address, full IQN, target name).
using IscsiShareVisitor =
    std::function<void(const std::string& directory, const std::string& entry, const std::string& address,
                       const std::string& fullIqn, const std::string& targetName)>;

// Calls the visitor for each device link of an attached share of the
// address (empty: all portals) in the directory, in name order; an
// unreadable directory has none.
void IterateActivatedIscsiSharesIn(const std::string& directory, std::string_view address,
                                   const IscsiShareVisitor& visitor);

// The same in /dev/disk/by-path.
void IterateActivatedIscsiShares(std::string_view address, const IscsiShareVisitor& visitor);

}  // namespace qx::commands
