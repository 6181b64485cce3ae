#include "wuro/wuro3/device.h"

#include <gtest/gtest.h>

#include "wuro/wuro3/options.h"
#include "wuro/wuro3/wuro_version.h"

namespace wuro {
namespace {

using json = nlohmann::ordered_json;

TEST(Options, DefaultsAndDump) {
  const Options o;
  EXPECT_EQ(o.interface, "eth0");
  EXPECT_EQ(o.interfaceNamespace, "");
  EXPECT_FALSE(o.verbose);
  EXPECT_EQ(o.timeout, 5);
  EXPECT_TRUE(o.discoverOnus);
  EXPECT_EQ(o.enableTimeout, 40);
  EXPECT_FALSE(o.ensureMin);
  EXPECT_TRUE(o.logFileOptions.is_null());
  EXPECT_TRUE(o.logDestinations.is_null());
  EXPECT_TRUE(o.reacquireOnu);
  EXPECT_FALSE(o.forceReportThreshes);
  EXPECT_FALSE(o.allowDataStream);

  Options c;
  c.interface = "veth7";
  c.verbose = true;
  c.timeout = 12;
  c.discoverOnus = false;
  c.enableTimeout = 90;
  c.ensureMin = true;
  EXPECT_EQ(c.dumpText(),
            "Interface:       veth7\n"
            "Verbose:         true\n"
            "Timeout:         12\n"
            "Discover ONUs:   false\n"
            "Enable Timeout:  90\n"
            "Ensure Min Size: true\n");
}

TEST(Device, InitialFields) {
  auto mgmt = std::make_shared<const MgmtInterface>("veth0", "02:00:00:00:00:01");
  Device d("02:AB:CD:00:00:0F", nullptr, mgmt);
  EXPECT_EQ(d.address, "02:ab:cd:00:00:0f");
  EXPECT_FALSE(d.parentAddr);
  EXPECT_FALSE(d.isOlt);
  EXPECT_FALSE(d.ponMode);
  EXPECT_EQ(d.id, "");
  EXPECT_EQ(d.mode(), PonMode::Unknown);
  const DeviceInventory inv = d.inventory();
  EXPECT_EQ(inv.mode, PonMode::Unknown);
  EXPECT_EQ(inv.model, "Unknown");
  for (const std::string* s : {&inv.vendor, &inv.manufacturer, &inv.boot_version, &inv.boot_crc, &inv.firmware_crc,
                               &inv.software_version, &inv.hardware_version, &inv.serial_number})
    EXPECT_EQ(*s, "");
  EXPECT_EQ(inv.max_bi_links, 0);
  EXPECT_EQ(inv.max_ds_links, 0);
  ASSERT_NE(d.getOptions(), nullptr);
  EXPECT_EQ(d.getOptions()->interface, "eth0");
  EXPECT_EQ(d.mgmt_interface, mgmt);
  EXPECT_TRUE(d.links.empty());
}

TEST(Device, ParentOptionsAndEquality) {
  auto mgmt = std::make_shared<const MgmtInterface>("veth0", "02:00:00:00:00:01");
  Device olt("02:00:00:00:00:AA", nullptr, mgmt);
  Device onu("02:00:00:00:00:bb", nullptr, mgmt);
  onu.setParent(olt);
  EXPECT_EQ(onu.parentAddr, "02:00:00:00:00:aa");
  onu.setParent("02:00:00:00:00:CC");
  EXPECT_EQ(onu.parentAddr, "02:00:00:00:00:cc");

  auto opts = std::make_shared<Options>();
  opts->interface = "veth9";
  onu.setOptions(opts);
  EXPECT_EQ(onu.getOptions(), opts);
  onu.setOptions(nullptr);
  ASSERT_NE(onu.getOptions(), nullptr);
  EXPECT_EQ(onu.getOptions()->interface, "eth0");

  // One device, whatever the letter case it was named in.
  Device same("02:00:00:00:00:aa", nullptr, mgmt);
  EXPECT_TRUE(olt == same);
  EXPECT_FALSE(olt == onu);
}

TEST(Version, Text) {
  EXPECT_EQ(WURO_VERSION, "R5.0.0-WURO");
  EXPECT_EQ(getVersion(), "R5.0.0-WURO");
}

}  // namespace
}  // namespace wuro
