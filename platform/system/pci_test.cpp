/*
 * Tests the name lookup and the sysfs device listing together. The lookup runs first on a small
 * literal database and then on the same text placed in a fake host tree; the listing runs on
 * device directories that WriteDevice builds in such a tree. A HostTree needs its ScopedRoot to be
 * made first.
 */
#include "platform/system/pci.h"

#include <gtest/gtest.h>

#include "platform/system/pci_ids.h"
#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

// The text holds traps for a careless parser: 1c82 is both a device and a vendor, 1043 occurs only
// as a subsystem id, and the class section has indented lines shaped like devices.
constexpr char kDatabase[] =
    "# comment\n"
    "10de  NVIDIA Corporation\n"
    "\t1c82  GP107 [GeForce GTX 1050 Ti]\n"
    "\t\t1043 85cd  subsystem line, never a device\n"
    "\t1c03  GP106 [GeForce GTX 1060 6GB]\n"
    "1c82  A vendor whose id is a device id elsewhere\n"
    "8086  Intel Corporation\n"
    "\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n"
    "C 03  Display controller\n"
    "\t00  VGA compatible controller\n";

TEST(PciIds, LookupTakesDevicesOnlyBelowTheirVendor) {
  struct {
    uint16_t vendor, device;
    const char* vendor_name;
    const char* device_name;
  } cases[] = {
      {0x10de, 0x1c82, "NVIDIA Corporation", "GP107 [GeForce GTX 1050 Ti]"},
      {0x10de, 0x1c03, "NVIDIA Corporation", "GP106 [GeForce GTX 1060 6GB]"},
      {0x8086, 0x3e92, "Intel Corporation", "CoffeeLake-S GT2 [UHD Graphics 630]"},
      // Subsystem ids and devices of another vendor are not this vendor's.
      {0x10de, 0x1043, "NVIDIA Corporation", ""},
      {0x8086, 0x1c82, "Intel Corporation", ""},
      {0x1c82, 0x1c82, "A vendor whose id is a device id elsewhere", ""},
      // Class sections are no vendors.
      {0x0003, 0x0000, "", ""},
      {0x1234, 0x5678, "", ""},
  };
  for (const auto& c : cases) {
    // The trace prints the ids in decimal, so 0x10de shows as 4318.
    SCOPED_TRACE(std::to_string(c.vendor) + ":" + std::to_string(c.device));
    const auto names = platform::pci::LookupNames(kDatabase, c.vendor, c.device);
    EXPECT_EQ(names.vendor, c.vendor_name);
    EXPECT_EQ(names.device, c.device_name);
  }
}

TEST(PciIds, MachineDatabaseIsReadFromTheHostTree) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  // With no database in the tree the lookup gives empty names and does not fail.
  EXPECT_EQ(platform::pci::LookupNames(0x10de, 0x1c82).vendor, "");
  tree.Write(platform::pci::kPciIdsPath, kDatabase);
  EXPECT_EQ(platform::pci::LookupNames(0x10de, 0x1c82).device, "GP107 [GeForce GTX 1050 Ti]");
}

// Lays out one device directory with the attributes the listing reads. Subsystem ids and revision
// are the same for every device; a null driver leaves out the link, as for an unbound device.
void WriteDevice(const testing_support::HostTree& tree, const std::string& slot, const char* cls, const char* vendor,
                 const char* device, const char* driver) {
  const std::string dir = "/sys/bus/pci/devices/" + slot + "/";
  tree.Write(dir + "class", std::string(cls) + "\n");
  tree.Write(dir + "vendor", std::string(vendor) + "\n");
  tree.Write(dir + "device", std::string(device) + "\n");
  tree.Write(dir + "subsystem_vendor", "0x1458\n");
  tree.Write(dir + "subsystem_device", "0x3770\n");
  tree.Write(dir + "revision", "0xa1\n");
  // The link's target need not exist, because only its last component is used.
  if (driver) tree.Link(dir + "driver", std::string("../../../bus/pci/drivers/") + driver);
}

TEST(PciDevices, DisplayControllersInSlotOrderWithDriverAndHardwareId) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  // The devices are written out of slot order, so the sorted result below is not an accident of
  // creation order.
  WriteDevice(tree, "0000:01:00.0", "0x030000", "0x10de", "0x1c82", "nvidia");
  WriteDevice(tree, "0000:00:02.0", "0x030000", "0x8086", "0x3e92", "i915");
  // Base class 0x02 does not match and is filtered out.
  WriteDevice(tree, "0000:00:1f.6", "0x020000", "0x8086", "0x15bc", "e1000e");
  // 0x038000 also has base class 0x03, so only the unreadable device id keeps this one out of the
  // list.
  WriteDevice(tree, "0000:02:00.0", "0x038000", "0x1002", "not hex", nullptr);
  tree.Write("/sys/module/nvidia/version", "535.104.05\n");

  const auto devices = platform::pci::ListDevicesOfClass(0x03);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0].slot, "0000:00:02.0");
  EXPECT_EQ(devices[0].driver, "i915");
  EXPECT_EQ(devices[1].vendor, 0x10de);
  EXPECT_EQ(devices[1].driver, "nvidia");
  // Subsystem device 3770 comes first, then subsystem vendor 1458.
  EXPECT_EQ(platform::pci::HardwareId(devices[1]), "PCI\\VEN_10DE&DEV_1C82&SUBSYS_37701458&REV_A1");
  EXPECT_EQ(platform::pci::DriverModuleVersion("nvidia"), "535.104.05");
  // No version file was written for this module.
  EXPECT_EQ(platform::pci::DriverModuleVersion("i915"), std::nullopt);
  // Refused because of the slashes, before any file is read.
  EXPECT_EQ(platform::pci::DriverModuleVersion("../../etc"), std::nullopt);
}

}  // namespace
