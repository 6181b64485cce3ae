#include "wuro/wuro3/orvik_api.h"

#include <gtest/gtest.h>

#include "testing/support/common/logging_testing.h"

namespace wuro {
namespace {

using common::logging::Level;
using common::logging::LogCapture;

constexpr const char* kApiHost = "02:00:00:00:0b:01";

// A device whose disable and enable answer as told. Owner thread only.
class FakeSwitchable final : public Device {
 public:
  FakeSwitchable(bool olt, bool result)
      : Device("02:00:00:00:0e:01", nullptr, std::make_shared<const MgmtInterface>("lo0", kApiHost)), result_(result) {
    isOlt = olt;
  }
  bool disable() override {
    calls.push_back("disable");
    return result_;
  }
  bool enable(std::optional<common::Clock::duration> timeout) override {
    calls.push_back("enable");
    timeouts.push_back(timeout);
    return result_;
  }
  std::vector<std::string> calls;
  std::vector<std::optional<common::Clock::duration>> timeouts;

 private:
  bool result_;
};

TEST(OrvikApiDeviceSwitching, DisableAndReenableReachOnlyOlts) {
  struct Case {
    bool olt;
    bool result;
    bool expect;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {true, true, true, {"disable", "enable"}},
      {true, false, false, {"disable", "enable"}},
      {false, true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "olt " << c.olt << " result " << c.result);
    auto d = std::make_shared<FakeSwitchable>(c.olt, c.result);
    LogCapture cap("WURO");
    EXPECT_EQ(OrvikApi::disable_device(d), c.expect);
    EXPECT_EQ(OrvikApi::reenable_device(d), c.expect);
    EXPECT_EQ(d->calls, c.calls);
    // Re-enabling leaves the time-out to the device's options.
    if (!d->timeouts.empty()) {
      EXPECT_EQ(d->timeouts.front(), std::nullopt);
    }
    EXPECT_EQ(cap.has(Level::Error, "Unable to disable non-OLT device"), !c.olt);
    EXPECT_EQ(cap.has(Level::Error, "Unable to re-enable non-OLT device"), !c.olt);
  }
  EXPECT_THROW(OrvikApi::disable_device(nullptr), InvalidDeviceArgument);
  EXPECT_THROW(OrvikApi::reenable_device(nullptr), InvalidDeviceArgument);

  // A device class that does not provide them fails loudly.
  auto plain = std::make_shared<Device>("02:00:00:00:0e:02", nullptr,
                                        std::make_shared<const MgmtInterface>("lo0", kApiHost));
  plain->isOlt = true;
  LogCapture cap("WURO");
  EXPECT_FALSE(OrvikApi::disable_device(plain));
  EXPECT_FALSE(OrvikApi::reenable_device(plain));
  EXPECT_TRUE(cap.has(Level::Error, "Device 02:00:00:00:0e:02  Disable is not available for this device"));
  EXPECT_TRUE(cap.has(Level::Error, "Device 02:00:00:00:0e:02  Enable is not available for this device"));
}

}  // namespace
}  // namespace wuro
