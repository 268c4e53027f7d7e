#pragma once

// A temporary directory of iSCSI device links, as udev keeps them in
// /dev/disk/by-path, for tests of the initiator commands.

#include <unistd.h>

#include <filesystem>
#include <string>

namespace qx::testing {

// The portal address the links are made for.
inline constexpr const char* kPortalAddress = "127.0.0.1:3260";

class DeviceLinks {
 public:
  DeviceLinks() {
    char pattern[] = "/tmp/qx-links-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~DeviceLinks() { std::filesystem::remove_all(path); }
  DeviceLinks(const DeviceLinks&) = delete;
  DeviceLinks& operator=(const DeviceLinks&) = delete;

  // The link name of LUN 0 of the target.
  static std::string Name(const std::string& iqn) {
    return std::string("ip-") + kPortalAddress + "-iscsi-" + iqn + "-lun-0";
  }
  // Adds the target's link (and the directory when it is missing).
  void Attach(const std::string& iqn) const {
    std::filesystem::create_directories(path);
    std::filesystem::create_symlink("../../sdb", Device(iqn));
  }
  void Detach(const std::string& iqn) const { std::filesystem::remove(Device(iqn)); }
  bool Attached(const std::string& iqn) const { return std::filesystem::is_symlink(Device(iqn)); }
  std::string Device(const std::string& iqn) const { return path + "/" + Name(iqn); }

  std::string path;
};

}  // namespace qx::testing
