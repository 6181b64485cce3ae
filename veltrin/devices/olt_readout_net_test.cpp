// The OLT read-out over the real device library: an emulated GPON R4.1.0
// OLT that the API adopted over a veth pair, reached through the seam's
// adapters, with the controller's collections on the test database.

#include "veltrin/devices/olt_readout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_eth_port_model.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/wuro/wuro3/adopted_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/devices/switch_cfg.h"
#include "veltrin/utils/collections.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace lg = common::logging;

constexpr const char* kReadoutOlt = "02:00:00:00:0a:61";
constexpr const char* kReadoutCntl = "e8:b4:70:00:00:61";
constexpr uint16_t kReadoutUpTime = 0x002D;
// The host switch the OLT hears over LLDP.
const emu::Bytes kReadoutChassis = {0x04, 0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};  // MAC subtype
constexpr const char* kReadoutChassisText = "00:1b:21:3c:4d:5e";

emu::Bytes text_bytes(uint8_t first, const std::string& s) {
  emu::Bytes b{first};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

class OltReadoutNet : public AdoptedOltNet {
 protected:
  OltReadoutNet() : AdoptedOltNet(kReadoutOlt) {}

  void SetUp() override {
    AdoptedOltNet::SetUp();
    if (IsSkipped()) return;
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    eth_ = std::make_unique<emu::OltEthPortModel>(*p_);
    eth_->set_host_switch_table({
        {1, kReadoutChassis},
        {2, text_bytes(0x05, "xe-0/0/7")},
        {5, {'a', 'g', 'g', '-', '1'}},
        // IPv4 192.0.2.9, ifIndex 7, no OID.
        {8, {0x05, 0x01, 192, 0, 2, 9, 0x02, 0, 0, 0, 7, 0}},
    });
    p_->set(dev(kReadoutUpTime), ec::ui(4242));
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, false, 5}), nullptr);
    dev_ = wrap_wuro_api(std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<void>(), api_.get()));
    ASSERT_NE(dev_, nullptr);
    olt_dev_ = dev_->getOltByAddress(kReadoutOlt);
    ASSERT_NE(olt_dev_, nullptr);

    ASSERT_TRUE(server_.start());
    testing::TestCollections t;
    t.version = "R5.1.0";
    t.server_selection_timeout_ms = 1000;
    db_ = testing::start_test_collections(server_.uri(), clock_, dir_.path(), t);
    ASSERT_TRUE(db_);
    ASSERT_TRUE(db_->db_create_defaults());
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kReadoutCntl, veth_.a, "", "R5.1.0", dir_.path(), false, clock_);
    attrs_->set_swi_cfg(std::make_shared<SwitchCfg>(*db_, clock_));
    json cfg_state = json::object();
    cfg_ = db_->db_get_config("OLT", kReadoutOlt, &cfg_state);
    ASSERT_TRUE(cfg_.is_object() && cfg_.contains("GPON")) << cfg_.dump();
  }
  void TearDown() override {
    olt_dev_.reset();
    dev_.reset();
    attrs_.reset();
    db_.reset();
    eth_.reset();
    device_.reset();
    AdoptedOltNet::TearDown();
  }

  bool read_out() { return olt_get_device(*olt_dev_, state_, cfg_, *attrs_, kReadoutCntl, "R5.1.0"); }
  size_t debug_records() {
    auto docs = db_->db().get_documents("DEBUG-OLT", json{{"device ID", kReadoutOlt}});
    EXPECT_TRUE(docs.has_value());
    return docs ? docs->size() : 0;
  }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::unique_ptr<emu::OltEthPortModel> eth_;
  std::shared_ptr<DevApi> dev_;
  std::shared_ptr<DevOlt> olt_dev_;

  common::ManualClock clock_{common::Clock::wall_time(std::chrono::seconds(1'700'000'000))};
  testing::ControllerLogFixture log_;
  lg::LogCapture cap_{"Veltrin"};
  lg::TempDir dir_;
  testkit::mongo::TestServer server_;
  std::unique_ptr<Collections> db_;
  std::unique_ptr<ControllerAttrs> attrs_;
  json cfg_;
  json state_ = json::object();
};

TEST_F(OltReadoutNet, GponOltReadOutFillsTheStateAndMakesTheSwitchDocument) {
  ASSERT_FALSE(read_out()) << state_.dump(2);
  EXPECT_EQ(state_["OLT"]["Model"], "MODEL-P");
  EXPECT_EQ(state_["OLT"]["PON Mode"], "GPON");
  EXPECT_EQ(state_["OLT"]["Uptime"], 4242);
  EXPECT_EQ(state_["GPON"]["MAC Address"], pon::kPonMac);
  EXPECT_EQ(state_["NNI"]["Speed"], "10Gbps");
  EXPECT_EQ(state_["NNI"]["MAC Address"], kReadoutOlt);
  EXPECT_EQ(state_["Switch"]["Chassis ID"], kReadoutChassisText);
  EXPECT_EQ(state_["Switch"]["Port ID"], "xe-0/0/7");
  EXPECT_EQ(state_["Switch"]["System Name"], "agg-1");
  EXPECT_EQ(state_["Switch"]["IPv4 Address"], "192.0.2.9");
  EXPECT_EQ(state_["OLT"]["Laser Shutdown"], "Laser ON");
  EXPECT_TRUE(state_["OLT"]["HW Failures"].contains("Current"));
  EXPECT_TRUE(state_["OLT"]["Warranty"].is_object());
  EXPECT_EQ(db_->db_exists("SWI", "CFG", kReadoutChassisText), true);
  // The configured frame sizes reached the device.
  EXPECT_EQ(state_["NNI"]["Max Frame Size"], cfg_["NNI"]["Max Frame Size"]);
  EXPECT_EQ(eth_->port_uint(emu::eth_leaf::kBranchEthPort, emu::eth_leaf::kEthMtu),
            cfg_["NNI"]["Max Frame Size"].get<uint64_t>());
  // Admission by that switch.
  EXPECT_TRUE(cfg_olt_allowed({{"Switch", {{"Chassis ID", kReadoutChassisText}}}}, state_));
  EXPECT_FALSE(cfg_olt_allowed({{"Switch", {{"Chassis ID", "00:00:00:00:00:01"}}}}, state_));
}

TEST_F(OltReadoutNet, RaisedDumpCountStoresOneDebugRecordAndTheStateFollows) {
  ASSERT_FALSE(read_out());
  EXPECT_EQ(debug_records(), 0u) << "the counts agree at first";
  cfg_["OLT"]["Debug Dump Count"] = cfg_["OLT"].value("Debug Dump Count", 0) + 1;
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["OLT"]["Debug Dump Count"], cfg_["OLT"]["Debug Dump Count"]);
  EXPECT_EQ(debug_records(), 1u);
  // Nothing more while the counts agree.
  ASSERT_FALSE(read_out());
  EXPECT_EQ(debug_records(), 1u);

  // An OLT that refuses every read gives no dump (the library still lists
  // its objects, each without a value).
  emu::PaxuReplyPlan refused;
  refused.code = emu::paxu::rc::kBadParameters;
  p_->set_default_plan(refused);
  EXPECT_FALSE(_olt_dump_debug_information(*olt_dev_, cfg_, *attrs_));
  p_->set_default_plan(emu::PaxuReplyPlan{});
  EXPECT_EQ(debug_records(), 1u);
}

}  // namespace
}  // namespace veltrin
