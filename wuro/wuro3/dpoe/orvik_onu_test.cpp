// The maker's firmware text and release rule, over the forms the ONU sends.

#include <gtest/gtest.h>

#include <string>

#include "testing/support/common/logging_testing.h"
#include "wuro/wuro3/dpoe/orvik_onu.h"
#include "wuro/wuro3/dpoe/orvik_ports.h"
#include "wuro/wuro3/options.h"

namespace wuro {
namespace {

using namespace std::string_literals;
using common::logging::Level;
using common::logging::LogCapture;

TEST(OrvikFirmwareText, SerialAndReleaseOfBothForms) {
  struct Case {
    std::string text;
    const char* serial;
    const char* version;
  };
  const Case cases[] = {
      {"SER1\0R2.1.0,xyz"s, "SER1", "R2.1.0"},
      {"SER1\0R2.1.0,xyz\0\0"s, "SER1", "R2.1.0"},
      // Only the first comma ends the release.
      {"S\0R3.0.0,a,b"s, "S", "R3.0.0"},
      // After a NUL, no comma: no release.
      {"SER1\0R2.1.0"s, "SER1", ""},
      // Trailing NULs alone leave the labelled form.
      {"Serial #: AB12 Firmware: R1.99.2 built\0\0"s, "AB12", "R1.99.2"},
      {"Serial #: Firmware: R2.2.0"s, "", "R2.2.0"},
      {"Firmware: R2.2.0"s, "", "R2.2.0"},
      {"nothing labelled"s, "", ""},
      {"<unknown>"s, "", ""},
      {""s, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    const auto r = parse_orvik_firmware_text(c.text);
    EXPECT_EQ(r.serial_number, c.serial);
    EXPECT_EQ(r.software_version, c.version);
  }
}

TEST(OrvikRelease, PortRulesFromR21R3AndOnR199) {
  struct Case {
    const char* version;
    bool rules;
  };
  const Case cases[] = {{"R2.1.0", true},  {"R2.10.3", true}, {"R3.0.0", true},  {"R4.2", true},
                        {"R1.99.2", true}, {"R1.99", true},   {"R2.0.9", false}, {"R1.2.0", false},
                        {"R1.98.9", false}, {"R0.99.0", false}, {"", false},      {"2.1.0", false},
                        {"R2.x.0", false}, {"R2.1.0-beta", false}, {"R3", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(orvik_release_supports_port_rules(c.version), c.rules);
  }
}

// Without an OLT there is no transport: the ports report nothing (an
// ERROR, an empty table) and the ONU still has exactly its one UNI port.
TEST(OrvikOnu, WithoutTransportPortsReadNothing) {
  LogCapture cap("WURO");
  auto onu = OrvikOnu::create("02:00:00:00:5c:01", std::make_shared<Options>());
  const auto ports = onu->getUniPorts(true);
  ASSERT_EQ(ports.size(), 1u);
  auto uni = std::dynamic_pointer_cast<OrvikUniPort>(ports[0]);
  ASSERT_NE(uni, nullptr);
  EXPECT_EQ(uni->number, 0);
  EXPECT_EQ(onu->getUniPorts(true), ports);
  EXPECT_FALSE(onu->supportsPortIngressRules());
  EXPECT_FALSE(onu->adopt_device());

  cap.clear();
  auto pon = std::make_shared<OrvikOnuPonPort>(0, onu);
  EXPECT_TRUE(pon->getAllCounters(false).empty());
  EXPECT_TRUE(uni->getAllCounters(false).empty());
  EXPECT_EQ(cap.count(Level::Error, "Unable to acquire ONU OAM Transport"), 2);
  EXPECT_FALSE(uni->setQueues({10}));
  EXPECT_TRUE(cap.has(Level::Error, "Unable to get current Port Queue configuration - Unable to change queues"));
}

}  // namespace
}  // namespace wuro
