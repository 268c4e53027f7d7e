/*
 * Tests the parsers for iscsiadm output and by-path link names. Discovery and session lines become
 * login specs of address, IQN base and target name, kept only when the target name is a key of the
 * name map. Link names yield a device link for LUN 0 only, checked against an optional portal
 * address. A directory scan reports the matching links in name order.
 */
#include "commands/iscsi_parse.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace qx::commands {
namespace {

namespace fs = std::filesystem;

// Standard output of real iscsiadm runs (open-iscsi 2.1.8).
constexpr std::string_view kDiscoveryThreeTargets =
    "127.0.0.1:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm1\n"
    "127.0.0.1:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm2\n"
    "127.0.0.1:3260,1 iqn.2005-10.org.example.ctl:lab:tank:vol\n";
// IPv6 portals keep their brackets in discovery output, and the specs keep them too.
constexpr std::string_view kDiscoveryIpv6 =
    "[::1]:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm1\n"
    "[::1]:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm2\n"
    "[::1]:3260,1 iqn.2005-10.org.example.ctl:lab:tank:vol\n";
constexpr std::string_view kSessions =
    "tcp: [1] 127.0.0.1:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm1 (non-flash)\n"
    "tcp: [2] [::1]:3260,1 iqn.2005-10.org.example.ctl:tank-vols-vm2 (non-flash)\n";

// The IQN text before the first colon; the rest of the IQN is the target name.
constexpr const char* kBase = "iqn.2005-10.org.example.ctl";

// Keys are target names; a line whose target is not a key is dropped, as the vm3 case shows.
const IscsiTargetNameMap kAllNames{
    {"tank-vols-vm1", "tank/vols/vm1"}, {"tank-vols-vm2", "tank/vols/vm2"}, {"lab:tank:vol", "tank/vol"}};

TEST(IscsiDiscoveryOutput, RecordedRuns) {
  struct Case {
    std::string_view output;
    IscsiTargetNameMap names;
    std::vector<typeIscsiLoginSpec> specs;
  } cases[] = {
      {kDiscoveryThreeTargets,
       kAllNames,
       {{"127.0.0.1:3260", kBase, "tank-vols-vm1"},
        {"127.0.0.1:3260", kBase, "tank-vols-vm2"},
        {"127.0.0.1:3260", kBase, "lab:tank:vol"}}},
      {kDiscoveryIpv6, {{"lab:tank:vol", "tank/vol"}}, {{"[::1]:3260", kBase, "lab:tank:vol"}}},
      {kDiscoveryThreeTargets, {{"tank-vols-vm3", "x"}}, {}},
      // No blank, or no colon after the address: no target.
      {"127.0.0.1:3260,1\nnoblank\n10.0.0.1 iqn-without-colon\n\n", kAllNames, {}},
      // Without a portal group tag the address ends at the blank.
      {"10.0.0.1:3260 iqn.x:tank-vols-vm1", kAllNames, {{"10.0.0.1:3260", "iqn.x", "tank-vols-vm1"}}},
  };
  // Specs are compared as ordered vectors, so parsing must keep line order.
  for (const auto& c : cases) EXPECT_EQ(ParseIscsiDiscoveryOutput(c.output, c.names), c.specs) << c.output;
  // FullIqn rejoins base and target name with a colon.
  EXPECT_EQ(ParseIscsiDiscoveryOutput(kDiscoveryThreeTargets, kAllNames)[2].FullIqn(),
            "iqn.2005-10.org.example.ctl:lab:tank:vol");
}

TEST(IscsiSessionOutput, RecordedRuns) {
  struct Case {
    std::string_view output;
    std::vector<typeIscsiLoginSpec> specs;
  } cases[] = {
      {kSessions, {{"127.0.0.1:3260", kBase, "tank-vols-vm1"}, {"[::1]:3260", kBase, "tank-vols-vm2"}}},
      // Without a trailing word the IQN runs to the end of the line.
      {"tcp: [3] 10.0.0.1:3260,1 iqn.x:lab:tank:vol", {{"10.0.0.1:3260", "iqn.x", "lab:tank:vol"}}},
      {"tcp: [3] 10.0.0.1:3260,1 iqn.x:lab:tank:vol (non-flash)\n", {{"10.0.0.1:3260", "iqn.x", "lab:tank:vol"}}},
      // Unnamed targets, lines without "]", without a blank or without a colon.
      {"tcp: [4] 10.0.0.1:3260,1 iqn.x:other (non-flash)\nno bracket here\ntcp: [5]\ntcp: [6] a b\n", {}},
  };
  // Session lines are read after the bracketed session number, and a trailing word after the IQN,
  // such as (non-flash), is dropped.
  for (const auto& c : cases) EXPECT_EQ(ParseIscsiSessionOutput(c.output, kAllNames), c.specs) << c.output;
  EXPECT_TRUE(ParseIscsiSessionOutput("", kAllNames).empty());
}

TEST(IscsiDeviceLinkName, LunZeroOfTheAddress) {
  const std::string vm1 = "iqn.2005-10.org.example.ctl:tank-vols-vm1";
  const std::string lab = "iqn.2005-10.org.example.ctl:lab:tank:vol";
  struct Case {
    std::string name;
    std::string address;
    std::optional<IscsiDeviceLink> link;
  } cases[] = {
      {"ip-127.0.0.1:3260-iscsi-" + vm1 + "-lun-0", "127.0.0.1:3260",
       IscsiDeviceLink{"127.0.0.1:3260", vm1, "tank-vols-vm1"}},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-0", "127.0.0.1:3260",
       IscsiDeviceLink{"127.0.0.1:3260", lab, "lab:tank:vol"}},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-0", "", IscsiDeviceLink{"127.0.0.1:3260", lab, "lab:tank:vol"}},
      // The address is compared without brackets.
      {"ip-::1:3260-iscsi-" + lab + "-lun-0", "[::1]:3260", IscsiDeviceLink{"::1:3260", lab, "lab:tank:vol"}},
      {"ip-::1:3260-iscsi-" + lab + "-lun-0", "", IscsiDeviceLink{"::1:3260", lab, "lab:tank:vol"}},
      // An IQN without a colon is its own target name.
      {"ip-10.0.0.1:3260-iscsi-iqn.plain-lun-0", "", IscsiDeviceLink{"10.0.0.1:3260", "iqn.plain", "iqn.plain"}},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-0-part1", "127.0.0.1:3260", std::nullopt},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-1", "127.0.0.1:3260", std::nullopt},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-0", "127.0.0.1:326", std::nullopt},
      {"ip-127.0.0.1:3260-iscsi-" + lab + "-lun-0", "10.0.0.1:3260", std::nullopt},
      {"ip-127.0.0.1:3260-iscsi-eui.0123-lun-0", "", std::nullopt},
      {"pci-0000:00:1f.2-ata-1", "", std::nullopt},
      {"ip-lun-0", "", std::nullopt},
      {"ip--iscsi-iqn.-lun-0", "", IscsiDeviceLink{"", "iqn.", "iqn."}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseIscsiDeviceLinkName(c.name, c.address), c.link) << c.name;
}

TEST(IscsiDeviceLinks, ScansTheDirectoryInNameOrder) {
  // mkdtemp replaces XXXXXX in place and creates a fresh directory, which is removed at the end.
  char pattern[] = "/tmp/qx-bypath-XXXXXX";
  std::string dir = mkdtemp(pattern);
  const std::string b = "ip-127.0.0.1:3260-iscsi-iqn.x:b-lun-0";
  const std::string a = "ip-127.0.0.1:3260-iscsi-iqn.x:a-lun-0";
  const std::string other = "ip-10.0.0.9:3260-iscsi-iqn.x:c-lun-0";
  for (const auto& name : {b, a, other, a + "-part1", std::string("pci-0000:00:1f.2-ata-1")}) {
    // The link targets do not exist, yet the scan still reports the links, so only names matter.
    fs::create_symlink("../../sdb", dir + "/" + name);
  }
  std::vector<std::string> seen;
  auto record = [&](const std::string& directory, const std::string& entry, const std::string& address,
                    const std::string& fullIqn, const std::string& targetName) {
    seen.push_back(directory + "|" + entry + "|" + address + "|" + fullIqn + "|" + targetName);
  };
  // With this address only a and b qualify, and they come back sorted by name although b was
  // created first; the partition and pci links are skipped.
  IterateActivatedIscsiSharesIn(dir, "127.0.0.1:3260", record);
  EXPECT_EQ(seen, (std::vector<std::string>{dir + "|" + a + "|127.0.0.1:3260|iqn.x:a|a",
                                            dir + "|" + b + "|127.0.0.1:3260|iqn.x:b|b"}));
  seen.clear();
  IterateActivatedIscsiSharesIn(dir, "", record);
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen.front(), dir + "|" + other + "|10.0.0.9:3260|iqn.x:c|c");

  seen.clear();
  // A missing directory reports nothing and does not fail.
  IterateActivatedIscsiSharesIn(dir + "/missing", "", record);
  EXPECT_TRUE(seen.empty());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qx::commands
