// The OLT read-out over the real device library: an emulated GPON R4.1.0
// OLT that the API adopted over a veth pair, reached through the seam's
// adapters, with the controller's collections on the test database.

#include "veltrin/devices/olt_readout.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_eth_port_model.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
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
// The leaf that SetUp loads with 4242, the number the read-out must then report as the OLT's
// "Uptime".
constexpr uint16_t kReadoutUpTime = 0x002D;
// The host switch the OLT hears over LLDP.
const emu::Bytes kReadoutChassis = {0x04, 0x00, 0x1b, 0x21, 0x3c, 0x4d, 0x5e};  // MAC subtype
constexpr const char* kReadoutChassisText = "00:1b:21:3c:4d:5e";

// Puts one subtype byte in front of the text. text_bytes(0x05, "xe-0/0/7") gives nine bytes, 0x05
// and then the eight characters; in an LLDP port ID, subtype 5 means an interface name.
emu::Bytes text_bytes(uint8_t first, const std::string& s) {
  emu::Bytes b{first};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

// One run of the suite. The tests use mode_text as the section key in both the configuration and
// the state, so it has to be spelled exactly as it is there and agree with mode.
struct ReadoutRelease {
  const char* release;
  emu::PonMode mode;
  const char* mode_text;
};
void PrintTo(const ReadoutRelease& r, std::ostream* os) { *os << r.release << " " << r.mode_text; }

class OltReadoutNet : public testing::ControllerOltNet, public ::testing::WithParamInterface<ReadoutRelease> {
 protected:
  OltReadoutNet() : ControllerOltNet(kReadoutOlt) {}

  void SetUp() override {
    ControllerOltNet::SetUp();
    // A skip in the base SetUp returns here like a normal call, so without this check the rest
    // would run on a fixture that was not set up.
    if (IsSkipped()) return;
    // The models preload the leaves of the running release.
    p_->set_firmware_release(GetParam().release, "a1b2c3d");
    device_ = std::make_unique<emu::OltDeviceModel>(*p_);
    eth_ = std::make_unique<emu::OltEthPortModel>(*p_);
    // The keys are LLDP TLV types: 1 chassis ID, 2 port ID, 5 system name, 8 management address.
    // The last one opens with 5, the length of its subtype byte plus four IPv4 octets.
    eth_->set_host_switch_table({
        {1, kReadoutChassis},
        {2, text_bytes(0x05, "xe-0/0/7")},
        {5, {'a', 'g', 'g', '-', '1'}},
        // IPv4 192.0.2.9, ifIndex 7, no OID.
        {8, {0x05, 0x01, 192, 0, 2, 9, 0x02, 0, 0, 0, 7, 0}},
    });
    // A secured channel, whose channel ids the dump shows as hex text.
    emu::EthChanOptions ch;
    // The leading zero digit shows whether the dump pads to 16 hex digits; the receive id below
    // has its top bit set, so it shows whether the value is treated as unsigned.
    ch.tx_sci = 0x0200000000000001;
    ch.rx_sci = 0xfedcba9876543210;
    // A key is loaded so that the dump test has something that must not turn up in the record.
    ch.tx_key = {0, emu::Bytes(16, 0x5a), 0};
    eth_->add_channel(0, ch);
    p_->set(dev(kReadoutUpTime), ec::ui(4242));
    ASSERT_NE(adopt_with({GetParam().release, GetParam().mode, false, 5}), nullptr);
    // The aliasing constructor with an empty owner gives a pointer that owns nothing: api_ stays
    // with the fixture and must outlive dev_.
    dev_ = wrap_wuro_api(std::shared_ptr<wuro::OrvikApi>(std::shared_ptr<void>(), api_.get()));
    ASSERT_NE(dev_, nullptr);
    olt_dev_ = dev_->getOltByAddress(kReadoutOlt);
    ASSERT_NE(olt_dev_, nullptr);

    testing::TestCollections t;
    t.version = "R5.1.0";
    t.server_selection_timeout_ms = 1000;
    ASSERT_NO_FATAL_FAILURE(start_controller(kReadoutCntl, veth_.a, t, true));
    // The read-out makes the SWI-CFG document of a newly heard switch through this object, which
    // the first test looks up in the database.
    attrs_->set_swi_cfg(std::make_shared<SwitchCfg>(*db_, clock_));
    json cfg_state = json::object();
    cfg_ = db_->db_get_config("OLT", kReadoutOlt, &cfg_state);
    // The read-out fails when the configuration lacks the section of the running PON mode, so its
    // absence is reported here, with the document, rather than as a failed read-out later.
    ASSERT_TRUE(cfg_.is_object() && cfg_.contains(GetParam().mode_text)) << cfg_.dump();
  }
  // Users go before what they use: the OLT handle before the API wrapper, the attributes before
  // the database, and all of them before the base class tears down the rest. After a skipped SetUp
  // these are resets of null pointers.
  void TearDown() override {
    olt_dev_.reset();
    dev_.reset();
    attrs_.reset();
    db_.reset();
    eth_.reset();
    device_.reset();
    ControllerOltNet::TearDown();
  }

  // state_ carries over between calls, so a second call in the same test behaves like the
  // controller's next pass.
  bool read_out() { return olt_get_device(*olt_dev_, state_, cfg_, *attrs_, kReadoutCntl, "R5.1.0"); }
  // A failed query is recorded as a test failure and then yields an empty list; an ASSERT cannot
  // be used in a function that returns a value.
  std::vector<json> debug_docs() {
    auto docs = db_->db().get_documents("DEBUG-OLT", json{{"device ID", kReadoutOlt}});
    EXPECT_TRUE(docs.has_value());
    return docs.value_or(std::vector<json>{});
  }
  size_t debug_records() { return debug_docs().size(); }

  std::unique_ptr<emu::OltDeviceModel> device_;
  std::unique_ptr<emu::OltEthPortModel> eth_;
  std::shared_ptr<DevApi> dev_;
  std::shared_ptr<DevOlt> olt_dev_;

  lg::LogCapture cap_{"Veltrin"};
  json cfg_;
  json state_ = json::object();
};

TEST_P(OltReadoutNet, ReadOutFillsTheStateAndMakesTheSwitchDocument) {
  const std::string mode = GetParam().mode_text;
  ASSERT_FALSE(read_out()) << state_.dump(2);
  EXPECT_EQ(state_["OLT"]["Model"], "MODEL-P");
  EXPECT_EQ(state_["OLT"]["PON Mode"], mode);
  EXPECT_EQ(state_["OLT"]["Uptime"], 4242);
  EXPECT_EQ(state_[mode]["MAC Address"], pon::kPonMac);
  EXPECT_TRUE(state_[mode]["Supported PON Speeds"].is_array());
  EXPECT_EQ(state_["NNI"]["Speed"], "10Gbps");
  EXPECT_EQ(state_["NNI"]["MAC Address"], kReadoutOlt);
  EXPECT_EQ(state_["Switch"]["Chassis ID"], kReadoutChassisText);
  EXPECT_EQ(state_["Switch"]["Port ID"], "xe-0/0/7");
  EXPECT_EQ(state_["Switch"]["System Name"], "agg-1");
  EXPECT_EQ(state_["Switch"]["IPv4 Address"], "192.0.2.9");
  EXPECT_EQ(state_["OLT"]["Laser Shutdown"], "Laser ON");
  EXPECT_TRUE(state_["OLT"]["HW Failures"].contains("Current"));
  EXPECT_TRUE(state_["OLT"]["Warranty"].is_object());
  // The read-out itself created this document, named after the chassis ID that the emulated switch
  // announced.
  EXPECT_EQ(db_->db_exists("SWI", "CFG", kReadoutChassisText), true);
  // The configured frame sizes reached the device.
  EXPECT_EQ(state_["NNI"]["Max Frame Size"], cfg_["NNI"]["Max Frame Size"]);
  EXPECT_EQ(eth_->port_uint(emu::eth_leaf::kBranchEthPort, emu::eth_leaf::kEthMtu),
            cfg_["NNI"]["Max Frame Size"].get<uint64_t>());
  // The link-MAC capture VLAN exists from R4.0.0 on.
  const bool r4 = std::string(GetParam().release) >= "R4.0.0";
  // r4 compares the releases as text, which works while each number has one digit: "R4.1.0" sorts
  // after "R4.0.0" and "R3.2.0" before it, whereas "R10.0.0" would also sort before it.
  EXPECT_EQ(state_["NNI"].contains("Link Capture Tpid"), r4);
  if (r4) {
    EXPECT_EQ(state_["NNI"]["Link Capture Tpid"], cfg_["NNI"]["Link Capture Tpid"]);
  }
  // Admission by that switch.
  EXPECT_TRUE(cfg_olt_allowed({{"Switch", {{"Chassis ID", kReadoutChassisText}}}}, state_));
  EXPECT_FALSE(cfg_olt_allowed({{"Switch", {{"Chassis ID", "00:00:00:00:00:01"}}}}, state_));
}

TEST_P(OltReadoutNet, RaisedDumpCountStoresOneDebugRecordAndTheStateFollows) {
  ASSERT_FALSE(read_out());
  EXPECT_EQ(debug_records(), 0u) << "the counts agree at first";
  // One above whatever the default configuration holds, so the configured count differs from the
  // state's; an absent count becomes 1.
  cfg_["OLT"]["Debug Dump Count"] = cfg_["OLT"].value("Debug Dump Count", 0) + 1;
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["OLT"]["Debug Dump Count"], cfg_["OLT"]["Debug Dump Count"]);
  const auto docs = debug_docs();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["ETH Channel"]["0"]["TX Secure Channel ID"], "0200000000000001") << docs[0]["ETH Channel"].dump();
  EXPECT_EQ(docs[0]["ETH Channel"]["0"]["RX Secure Channel ID"], "fedcba9876543210");
  EXPECT_TRUE(docs[0]["Device"]["0"].is_object() && !docs[0]["Device"]["0"].empty());
  // Keys stay out of the record.
  for (const char* secret : {"Transmit Key", "Receive Key A", "Receive Key B"})
    EXPECT_FALSE(docs[0]["ETH Channel"]["0"].contains(secret)) << secret;
  // Nothing more while the counts agree.
  ASSERT_FALSE(read_out());
  // The previous pass copied the configured count into the state, so this pass finds them equal
  // and asks for no second dump.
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

// The two rows cover both PON modes and both sides of the R4.0.0 boundary.
INSTANTIATE_TEST_SUITE_P(Releases, OltReadoutNet,
                         ::testing::Values(ReadoutRelease{"R4.1.0", emu::PonMode::Gpon, "GPON"},
                                           ReadoutRelease{"R3.2.0", emu::PonMode::Epon, "EPON"}),
                         [](const auto& i) { return std::string(i.param.mode_text) + "_" + std::to_string(i.index); });

}  // namespace
}  // namespace veltrin
