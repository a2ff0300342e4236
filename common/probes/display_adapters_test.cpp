/*
 * Checks two routes to a graphics adapter's identity: parsing a Windows-style hardware id string,
 * and enumerating PCI display devices from a host tree. The enumeration tests write sysfs-like
 * files and a PCI id database under a scoped root, then compare the records and the joined text
 * built from them. Each expectation describes the tree as it stands at that moment, so the files
 * have to be written before the call that reads them.
 */
#include "common/probes/display_adapters.h"

#include <gtest/gtest.h>

#include "platform/system/pci_ids.h"
#include "testing/host_tree.h"
#include "testing/scoped_root.h"

namespace {

// The vendor and the ids are judged separately. ACPI\VEN_QCOM is Qualcomm although QCOM is not
// four hex digits and so gives no vendor id, while VEN_10de gives the id 10de as written but names
// no vendor.
TEST(DisplayAdapters, HardwareIdGivesVendorAndIds) {
  struct {
    std::u16string id;
    GpuVendor vendor;
    std::u16string vendor_id;
    std::u16string device_id;
  } cases[] = {
      {u"PCI\\VEN_10DE&DEV_1C82&SUBSYS_37701458&REV_A1", kGpuVendorNvidia, u"10DE", u"1C82"},
      {u"PCI\\VEN_1002&DEV_67DF", kGpuVendorAmd, u"1002", u"67DF"},
      {u"PCI\\VEN_8086&DEV_3E92", kGpuVendorIntel, u"8086", u"3E92"},
      {u"PCI\\VEN_5143&DEV_0636", kGpuVendorQualcomm, u"5143", u"0636"},
      {u"ACPI\\VEN_QCOM&DEV_043A", kGpuVendorQualcomm, u"", u"043A"},
      // Markers are matched as written: lower case names nothing.
      {u"pci\\ven_10de&dev_1c82", kGpuVendorOther, u"", u""},
      {u"PCI\\VEN_1AF4&DEV_1050", kGpuVendorOther, u"1AF4", u"1050"},
      // Mixed-case hex digits are digits; fewer than four are no id.
      {u"PCI\\VEN_10de&DEV_1c8", kGpuVendorOther, u"10de", u""},
      {u"VEN_", kGpuVendorOther, u"", u""},
  };
  for (const auto& c : cases) {
    // Narrowing each char16_t to char loses nothing here because the ids in the table are plain
    // ASCII.
    SCOPED_TRACE(std::string(c.id.begin(), c.id.end()));
    EXPECT_EQ(GetGpuVendorFromHardwareId(c.id), c.vendor);
    EXPECT_EQ(ExtractPciVendorId(c.id), c.vendor_id);
    EXPECT_EQ(ExtractPciDeviceId(c.id), c.device_id);
  }
}

void WriteDisplay(const testing_support::HostTree& tree, const std::string& slot, const char* vendor,
                  const char* device, const char* driver) {
  const std::string dir = "/sys/bus/pci/devices/" + slot + "/";
  // PCI class code 0x030000 stands for a VGA-compatible display controller.
  tree.Write(dir + "class", "0x030000\n");
  tree.Write(dir + "vendor", std::string(vendor) + "\n");
  tree.Write(dir + "device", std::string(device) + "\n");
  tree.Link(dir + "driver", std::string("../../../bus/pci/drivers/") + driver);
}

TEST(DisplayAdapters, TwoAdaptersGiveTwoLines) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  EXPECT_EQ(GetDisplayAdapterText(), u"");
  // In this database format a vendor starts its line and its devices follow, each indented by one
  // tab.
  tree.Write(platform::pci::kPciIdsPath,
             "10de  NVIDIA Corporation\n\t1c03  GP106 [GeForce GTX 1060 6GB]\n"
             "8086  Intel Corporation\n\t3e92  CoffeeLake-S GT2 [UHD Graphics 630]\n");
  WriteDisplay(tree, "0000:00:02.0", "0x8086", "0x3e92", "i915");
  WriteDisplay(tree, "0000:01:00.0", "0x10de", "0x1c03", "nvidia");
  tree.Write("/sys/module/nvidia/version", "535.104.05\n");

  const auto adapters = EnumDisplayAdapters();
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].vendor, kGpuVendorIntel);
  EXPECT_EQ(adapters[0].vendor_id, u"8086");
  EXPECT_EQ(adapters[0].device_id, u"3E92");
  // The tree holds a module version for nvidia but none for i915, so this field stays empty.
  EXPECT_EQ(adapters[0].driver_version, u"");
  EXPECT_EQ(adapters[1].vendor, kGpuVendorNvidia);
  EXPECT_EQ(adapters[1].driver_version, u"535.104.05");
  // Neither adapter has a driver date, which leaves the parentheses empty. Entries are joined by a
  // line break, with none after the last.
  EXPECT_EQ(GetDisplayAdapterText(),
            u"Intel Corporation CoffeeLake-S GT2 [UHD Graphics 630]()\n"
            u"NVIDIA Corporation GP106 [GeForce GTX 1060 6GB]()");
}

TEST(DisplayAdapters, EntryIsDescriptionAndDriverDate) {
  DisplayAdapterInfo a;
  a.description = u"Intel(R) UHD Graphics 630";
  a.driver_date = u"10/12/2022";
  EXPECT_EQ(FormatAdapterEntry(a), u"Intel(R) UHD Graphics 630(10/12/2022)");
}

// The fallback has two levels: 1af4 has a vendor line, so only the device is given by number,
// while 1234 is absent altogether and both ids are printed.
TEST(DisplayAdapters, DeviceMissingFromTheDatabaseIsNamedByItsIds) {
  testing_support::ScopedRoot root;
  testing_support::HostTree tree(root);
  tree.Write(platform::pci::kPciIdsPath, "1af4  Red Hat, Inc.\n");
  WriteDisplay(tree, "0000:00:01.0", "0x1af4", "0x1050", "virtio-pci");
  WriteDisplay(tree, "0000:00:02.0", "0x1234", "0x1111", "bochs-drm");
  EXPECT_EQ(GetDisplayAdapterText(), u"Red Hat, Inc. device 1050()\nPCI device 1234:1111()");
}

}  // namespace
