// The ONU pass's pieces that need no device: the basic state keys over the
// seam's fakes.

#include "veltrin/devices/onu_pass.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/support/veltrin/devices/controller_db_test.h"
#include "testing/support/veltrin/devices/dev_fakes.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/utils/default_docs.h"

namespace veltrin {
namespace {

using json = nlohmann::ordered_json;
using common::ReadResult;

constexpr const char* kBasicCntl = "e8:b4:70:00:00:d1";
constexpr const char* kBasicOlt = "02:00:00:00:0d:01";
constexpr const char* kBasicPeer = "02:00:00:00:0d:02";

// Keys expected to stay under GPON and to go under EPON; kEponOnly holds the converse. The first
// test seeds and checks both lists in full, so a key added here is covered in both modes.
const std::vector<std::string> kGponOnly = {"Logical Id",       "Logical Password",         "MIB Reset Count",
                                            "MIB Reset on Reg", "OMCI Trans Corr ID",       "Registration ID",
                                            "Expected Registration ID", "ALLOC ID (OMCC)"};
const std::vector<std::string> kEponOnly = {"MAC Address",          "DPoE Version",           "Boot Version",
                                            "Boot CRC",             "FW CRC",                 "Learning Age",
                                            "Laser TX Disable Time", "Laser TX Disable Count", "EPON FW Upgrade",
                                            "Clear Learning Count"};

// The database has to be up before make_attrs() runs. When it does not start, the assertion
// returns from SetUp() and the test body is skipped.
class OnuBasicStateTest : public ::testing::Test, protected testing::ControllerDbTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_db());
    make_attrs(kBasicCntl);
  }
};

// Each technology keeps its own keys and loses the other's, whatever a
// earlier pass of the other mode left.
TEST_F(OnuBasicStateTest, EachModeDropsTheOtherTechnologysKeys) {
  // The loop variable is a std::string, so the comparisons with mode below compare text and not
  // pointers.
  for (const std::string mode : {"GPON", "EPON"}) {
    dev_fakes::FakeDevOlt olt(kBasicOlt);
    olt.script_read("getPonMode", ReadResult::of(mode));
    json st = get_dflt_onu_state();
    // The keys of both technologies go in first. A key absent after the call was therefore removed
    // by it, not merely never there.
    for (const auto& k : kGponOnly) st["ONU"][k] = "x";
    for (const auto& k : kEponOnly) st["ONU"][k] = "x";
    // A filled section, so that the last check of the loop can tell whether the call dropped it.
    st["GPON"] = {{"OMCI Trans Corr ID", 5}};
    onu_update_basic_onu_state(*attrs_, olt, kBasicPeer, st);

    EXPECT_EQ(st["ONU"]["PON Mode"], mode);
    // The fake OLT is built with kBasicOlt, so finding kBasicPeer here shows that the address
    // argument is used.
    EXPECT_EQ(st["OLT"]["MAC Address"], kBasicPeer) << "the active OLT, not the one passed over";
    EXPECT_EQ(st["CNTL"]["MAC Address"], kBasicCntl);
    EXPECT_EQ(st["CNTL"]["Version"], attrs_->get_version());
    const bool epon = mode == "EPON";
    for (const auto& k : kGponOnly) EXPECT_EQ(st["ONU"].contains(k), !epon) << mode << " " << k;
    for (const auto& k : kEponOnly) EXPECT_EQ(st["ONU"].contains(k), epon) << mode << " " << k;
    EXPECT_EQ(st.contains("GPON"), !epon) << mode;
  }
}

// Without an answer the state's own mode decides (GPON when it has none).
TEST_F(OnuBasicStateTest, UnreadModeKeepsTheStatesMode) {
  // No "getPonMode" answer is scripted, which leaves the state as the source of the mode.
  dev_fakes::FakeDevOlt olt(kBasicOlt);
  json st = get_dflt_onu_state();
  // EPON rather than GPON, because a fallback to the default mode would otherwise give the same
  // result.
  st["ONU"]["PON Mode"] = "EPON";
  st["ONU"]["Registration ID"] = "x";
  st["ONU"]["DPoE Version"] = "x";
  onu_update_basic_onu_state(*attrs_, olt, kBasicOlt, st);
  EXPECT_EQ(st["ONU"]["PON Mode"], "EPON");
  EXPECT_FALSE(st["ONU"].contains("Registration ID"));
  EXPECT_TRUE(st["ONU"].contains("DPoE Version"));
}

}  // namespace
}  // namespace veltrin
