// The reference grammar of service-configuration values, and the ONU
// state's technology keys, on plain documents and the seam's fakes.

#include "veltrin/devices/onu_util.h"

#include <gtest/gtest.h>

#include <string>

#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;

const json kCfg = {
    {"ONU", {{"CVID", 0}}},
    {"SRV-CFG Values", {{"CVID", 100}, {"Name", "data"}, {"Empty", ""}, {"Zero", 0}, {"List", {7, 8}}}},
    {"OLT-Service 1", {{"Enable", false}}},
    {"OLT-Service 2", {{"Enable", true}}},
};
const json kState = {
    {"OLT-Service 0", {{"PON FLOOD ID", {2046, 2047}}, {"UNICAST ID", 1154}}},
    {"OLT-Service 1", {{"PON FLOOD ID", {2046}}}},
    {"OLT-Service 2", {{"PON FLOOD ID", {2046}}}},
};

TEST(OnuDownloadConvert, ResolvesReferencesAndPassesOtherValuesThrough) {
  struct Case {
    json value;
    json want;
    bool error_logged;
  };
  const Case cases[] = {
      // Plain values: not text, too short, no tag.
      {100, 100, false},
      {true, true, false},
      {nullptr, nullptr, false},
      {"[ONU-CF]", "[ONU-CF]", false},
      {"no reference here", "no reference here", false},
      {"[SRV-CFG Values][CVID]", "[SRV-CFG Values][CVID]", false},
      // Section and field, and an index into a list.
      {"[ONU-CFG][SRV-CFG Values][CVID]", 100, false},
      {"[ONU-CFG][SRV-CFG Values][Name]", "data", false},
      {"[ONU-CFG][SRV-CFG Values:CVID]", 100, false},
      {"[ONU-STATE][OLT-Service 0][PON FLOOD ID][0]", 2046, false},
      {"[ONU-STATE][OLT-Service 0][PON FLOOD ID][1]", 2047, false},
      {"[ONU-STATE][OLT-Service 0][PON FLOOD ID][2]", nullptr, false},
      {"[ONU-STATE][OLT-Service 0][PON FLOOD ID]", nullptr, false},
      {"[ONU-STATE][OLT-Service 0][PON FLOOD ID][x]", nullptr, false},
      // Missing document parts.
      {"[ONU-CFG]", nullptr, false},
      {"[ONU-CFG][SRV-CFG Values]", nullptr, false},
      {"[ONU-CFG][Nothing][CVID]", nullptr, false},
      {"[ONU-CFG][SRV-CFG Values][Nothing]", nullptr, false},
      // "N + " in front: decimal, else hexadecimal.
      {"0x81000000 + [ONU-CFG][SRV-CFG Values][CVID]", 0x81000000LL + 100, false},
      {"81000000 + [ONU-CFG][SRV-CFG Values][CVID]", 81000000 + 100, false},
      {"ff + [ONU-CFG][SRV-CFG Values][CVID]", 255 + 100, false},
      {"5 + [ONU-CFG][SRV-CFG Values][List][1]", 13, false},
      // 0, "" and null come back without the addition.
      {"0x10 + [ONU-CFG][SRV-CFG Values][Zero]", 0, false},
      {"0x10 + [ONU-CFG][SRV-CFG Values][Empty]", "", false},
      {"0x10 + [ONU-CFG][SRV-CFG Values][Nothing]", nullptr, false},
      // Anything else around the reference is malformed.
      {"[ONU-CFG][SRV-CFG Values][CVID] + 5", nullptr, true},
      {"zz + [ONU-CFG][SRV-CFG Values][CVID]", nullptr, true},
      {"5+[ONU-CFG][SRV-CFG Values][CVID]", nullptr, true},
      {"x[ONU-CFG][SRV-CFG Values][CVID]", nullptr, true},
      {"5 + [ONU-CFG][SRV-CFG Values][Name]", nullptr, true},
      // A disabled service has no unicast id.
      {"[ONU-STATE][OLT-Service 1][UNICAST ID]", 65535, false},
      {"[ONU-STATE][OLT-Service 2][UNICAST ID]", nullptr, false},
      {"[ONU-STATE][OLT-Service 0][UNICAST ID]", 1154, false},
      {"[ONU-STATE][OLT-Service 5][UNICAST ID]", nullptr, false},
  };
  // The controller's loggers as the program sets them up.
  testing::ControllerLogFixture logging;
  for (const Case& c : cases) {
    common::logging::LogCapture log("Veltrin");
    const json got = onu_download_convert(c.value, kCfg, kState);
    EXPECT_EQ(got, c.want) << c.value.dump();
    const std::string line = "Malformed reference in service config: '" +
                             (c.value.is_string() ? c.value.get<std::string>() : std::string()) + "'";
    EXPECT_EQ(log.count_exact(common::logging::Level::Error, line), c.error_logged ? 1u : 0u) << c.value.dump();
  }
}

TEST(OnuDownloadConvert, DisabledServiceNeedsAnOnuSectionInTheConfiguration) {
  json cfg = kCfg;
  cfg.erase("ONU");
  EXPECT_EQ(onu_download_convert("[ONU-STATE][OLT-Service 1][UNICAST ID]", cfg, kState), nullptr);
  // Only a state reference takes the disabled-service answer.
  EXPECT_EQ(onu_download_convert("[ONU-CFG][OLT-Service 1][UNICAST ID]", kCfg, kState), nullptr);
}

}  // namespace
}  // namespace veltrin
