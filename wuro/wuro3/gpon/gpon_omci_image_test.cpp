/*
 * Checks the OMCI image helpers and the UNI port code tables against fixed example values. The
 * first three tests call plain conversion functions row by row and print the input when a row
 * fails, so a broken entry can be found from the output. The last test builds an image whose
 * engine getter returns null and walks through its public calls.
 */
#include <gtest/gtest.h>

#include "wuro/wuro3/gpon/gpon_omci_image.h"
#include "wuro/wuro3/gpon/gpon_uni_port.h"

namespace wuro {
namespace {

// The match is exact: "noka" and "NOKAX" both miss "NOKA" and fall back to 32768, as an empty
// vendor does.
TEST(GponBaseTcont, FirstTcontInstanceByVendor) {
  const std::pair<const char*, int> cases[] = {
      {"ARCA", 32769}, {"ARCN", 32769}, {"NOKA", 32769}, {"HUMA", 32769}, {"ADTN", 256},
      {"ABCD", 32768}, {"noka", 32768}, {"", 32768},     {"NOKAX", 32768},
  };
  for (const auto& [vendor, base] : cases) EXPECT_EQ(GponOmciImage::baseTcontIdFor(vendor), base) << vendor;
}

// Only text made up of digits is normalized, so "0257" becomes "257" while "-1" and "257 " with
// its trailing space stay as given. With the flag off, "0257" keeps its zero.
TEST(GponOmciKeys, IdsMeetIntegerKeysAsNumbers) {
  const std::tuple<const char*, bool, const char*> cases[] = {
      {"257", true, "257"}, {"0257", true, "257"}, {"0", true, "0"},          {"00", true, "0"},
      {"abc", true, "abc"}, {"-1", true, "-1"},    {"0257", false, "0257"},   {"257 ", true, "257 "},
  };
  for (const auto& [id, integer, key] : cases) EXPECT_EQ(omciInstanceKey(id, integer), key) << id << integer;
}

TEST(GponUniCodes, AutoDetectionAndConfigurationIndicationTables) {
  const std::tuple<int, const char*, const char*> pairs[] = {
      {0, "Auto", "Auto"},   {3, "1Gbps", "Full"},   {19, "1Gbps", "Half"}, {32, "1Gbps", "Auto"},
      {48, "100Mbps", "Auto"}, {20, "Auto", "Half"}, {9, "40Gbps", "Full"}, {16, "10Mbps", "Auto"},
  };
  // Each row is checked in both directions, so a code listed here must map to one pair and back.
  for (const auto& [code, speed, duplex] : pairs) {
    EXPECT_EQ(convert_from_auto_detect(code), std::make_pair(std::string(speed), std::string(duplex))) << code;
    EXPECT_EQ(convert_to_auto_detect(speed, duplex), code) << code;
  }
  // Code 10 has no entry and reads as "Unknown" twice; unmatched names give 255 the other way.
  EXPECT_EQ(convert_from_auto_detect(10), std::make_pair(std::string("Unknown"), std::string("Unknown")));
  EXPECT_EQ(convert_to_auto_detect("25Gbps", "Half"), 255);
  EXPECT_EQ(convert_to_auto_detect("Unknown", "Unknown"), 255);

  EXPECT_EQ(configuration_ind_enum(3), "Gigabit Ethernet full duplex");
  EXPECT_EQ(configuration_ind_enum(17), "10BASE-T half duplex");
  EXPECT_EQ(configuration_ind_enum(9), std::nullopt);
  EXPECT_EQ(port_status_enum("Unknown (No Link)"), 0);
  EXPECT_EQ(port_status_enum("40G Ethernet full duplex"), 8);
  // Lookup is by exact text, including case.
  EXPECT_EQ(port_status_enum("unknown"), std::nullopt);
}

// Without an engine (no OLT transport) every operation fails without throwing.
TEST(GponOmciImage, WithoutAnEngineEverythingFails) {
  auto img = std::make_shared<GponOmciImage>([] { return nullptr; }, GponOmciImage::Facts{"ABCD", "ABCD00000001", "ONU x "});
  EXPECT_TRUE(img->getOmciObject("OnuG").is_no_answer());
  EXPECT_FALSE(img->setOmciObject("OnuG", 0, {{"battery_backup", 1}}));
  EXPECT_FALSE(img->createOmciObject("GalEthernetProfile", 3, {{"max_gem_payload_size", 48}}));
  EXPECT_TRUE(img->sendMibUpload().empty());
  nlohmann::ordered_json cur;
  // An empty change list has nothing to send, so it succeeds even here.
  EXPECT_TRUE(img->updateConfig(&cur, nlohmann::ordered_json::array()));
  EXPECT_EQ(img->getFreeTcont(), std::nullopt);
  std::vector<std::shared_ptr<UniPort>> ports;
  EXPECT_TRUE(img->getUniPorts(ports, {}).empty());
  EXPECT_EQ(img->getLastReasonStr(), "Send Failed");
}

}  // namespace
}  // namespace wuro
