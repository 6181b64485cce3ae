// The OLT statistics and events over the real adapters: the API adopts an
// emulated GPON OLT over a veth pair, the statistics go to a test server,
// and the events are the OLT's own alert frames.

#include "veltrin/devices/olt_stats.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/olt_l2_model.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/mongo/test_server.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/veltrin/utils/collections_testing.h"
#include "testing/support/veltrin/utils/test_collections.h"
#include "testing/support/veltrin/devices/controller_olt_net.h"
#include "testing/support/wuro/wuro3/olt_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/dev_wuro.h"
#include "veltrin/utils/collections.h"
#include "veltrin/utils/default_docs.h"
#include "wuro/wuro3/flooding_link.h"
#include "wuro/wuro3/network.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_pon_port.h"

namespace veltrin {
namespace {

using namespace wuro::olt_testing;
using json = nlohmann::ordered_json;
namespace eobj = testkit::emu::paxu::obj;

constexpr const char* kOsNetOlt = "02:00:00:00:0a:61";
constexpr const char* kOsNetCntl = "e8:b4:70:00:00:ab";
constexpr uint16_t kOsNetUpTime = 0x002D;
constexpr uint8_t kOsGeneric = 0x6E, kOsPloam = 0x10;

class OltStatsNet : public testing::ControllerOltNet {
 protected:
  OltStatsNet() : ControllerOltNet(kOsNetOlt) {}
  void SetUp() override {
    ControllerOltNet::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(start_controller(kOsNetCntl));
    p_->add_object(eobj::kEthChannel, 0);
    l2_ = std::make_unique<testkit::emu::OltL2Model>(*p_);
    device_ = std::make_unique<testkit::emu::OltDeviceModel>(*p_);
    ASSERT_NE(adopt_with({"R4.1.0", emu::PonMode::Gpon, true, std::nullopt}), nullptr);
    links_ = std::make_unique<testkit::emu::OltLinkModel>(*p_, *objects_);
    dev_ = wrap_wuro_olt(olt_);
    ASSERT_NE(dev_, nullptr);

    state_ = get_dflt_olt_state();
    state_["OLT"]["PON Mode"] = "GPON";
    state_["OLT"]["Model"] = "618-4207-12";
    state_["GPON"]["Guard Time"] = 4;
    state_["GPON"]["Upstream Preamble 0"] = 6;
  }
  void TearDown() override {
    dev_.reset();
    links_.reset();
    // The clean-up goes over the wire while the models still answer.
    olt_.reset();
    if (api_) api_->cleanup();
    api_.reset();
    device_.reset();
    l2_.reset();
    ControllerOltNet::TearDown();
  }

  // Every PON counter of the emulated OLT at 0, then the given ones.
  void set_pon_counters(const std::vector<std::tuple<uint8_t, uint16_t, uint64_t>>& values) {
    for (const auto& row : model_->counter_leaves()) model_->set_counter(row.branch, row.leaf, 0);
    for (const auto& [b, l, v] : values) model_->set_counter(b, l, v);
  }
  std::vector<json> records() {
    return db_->db().get_documents("STATS-OLT", {{"device ID", kOsNetOlt}}).value_or(std::vector<json>{});
  }
  std::vector<std::string> syslog() { return ControllerOltNet::syslog("SYSLOG-OLT", kOsNetOlt); }
  void stats_cycle() {
    clock_.advance(std::chrono::seconds(1));  // records are keyed by their time
    olt_stats(*dev_, state_, json::object(), true, history_, *attrs_);
  }

  std::unique_ptr<testkit::emu::OltL2Model> l2_;
  std::unique_ptr<testkit::emu::OltDeviceModel> device_;
  std::unique_ptr<testkit::emu::OltLinkModel> links_;
  std::shared_ptr<DevOlt> dev_;
  json state_;
  json history_ = json{{"CNTL", {{"Version", "R5.0.0"}}}, {"Alarms", json::array()}};
};

TEST_F(OltStatsNet, ACycleStoresTheOltCountersBandwidthAndFloodingRate) {
  // The flooding link takes an XGEM port id the OLT picks.
  ASSERT_TRUE(olt_->getPonPort()->setAutoOnuIdAssignment(true));
  auto net = olt_->addNetwork("L2Switched", wuro::TagMatch{100, 0, 0});
  ASSERT_NE(net, nullptr);
  auto flood = net->getFloodingLinkObject();
  ASSERT_NE(flood, nullptr);
  const auto flood_id = flood->getXGemPortId();
  ASSERT_TRUE(flood_id.has_value());
  const std::string flood_record = "OLT-PON Flood ID " + std::to_string(*flood_id);
  state_["NNI Networks"] = {{{"TAG MATCH", "s100.c0.c0"}, {"UNICAST ID", json::array()}, {"PON FLOOD ID", *flood_id}}};

  // A first cycle clears what the OLT counted since power-on.
  state_["OLT"]["Uptime"] = 100000;
  p_->set(dev(kOsNetUpTime), ec::ui(100000));
  stats_cycle();
  ASSERT_EQ(records().size(), 1u);
  ASSERT_TRUE(state_["STATS"].contains(flood_record)) << state_["STATS"].dump();

  // One minute later.
  set_pon_counters({{kOsGeneric, 0x501C, 1000},    // Stat Rx 64
                    {kOsGeneric, 0x500C, 500000},  // Stat Rx Unicast Octets
                    {kOsGeneric, 0x501B, 2000},    // Stat Tx 64
                    {kOsGeneric, 0x500B, 1000000}, // Stat Tx Unicast Octets
                    {kOsPloam, 0x5009, 100},       // Stat Rx Good FEC Blocks
                    {kOsPloam, 0x500A, 10},        // Stat Rx Corrected FEC Blocks
                    {kOsPloam, 0x500B, 1},         // Stat Rx Bad FEC Blocks
                    {kOsPloam, 0x5004, 40},        // Stat Rx
                    {kOsPloam, 0x5003, 50},        // Stat Tx
                    {kOsPloam, 0x500E, 2000},      // Stat Rx Idle Octets
                    {kOsPloam, 0x500D, 7},         // Stat Tx Idle Octets
                    {kOsPloam, 0x5007, 300},       // Stat Rx Good BIP Blocks
                    {kOsPloam, 0x5008, 3},         // Stat Rx Bad BIP Blocks
                    {kOsPloam, 0x5001, 600}});     // Stat Tx Bandwidth Allocations
  links_->set_counter(flood->getLinkId(), "TX Unicast Octets", 605000);
  links_->set_counter(flood->getLinkId(), "TX Frames 64", 1000);
  state_["OLT"]["Uptime"] = 160000;
  p_->set(dev(kOsNetUpTime), ec::ui(160000));
  stats_cycle();

  const std::vector<json> recs = records();
  ASSERT_EQ(recs.size(), 2u);
  const json& pon = recs.back()["OLT-PON"];
  const json expected = {
      {"RX Frames Green", 1000}, {"RX Total Octets", 500000}, {"TX Frames Green", 2000},
      {"TX Total Octets", 1000000}, {"RX FEC Good Blocks", 100}, {"RX FEC Corrected Blocks", 10},
      {"RX FEC Uncorrectable Blocks", 1}, {"RX MPCP/PLOAM", 40}, {"TX MPCP/PLOAM", 50}, {"RX Idle Octets", 2000},
      {"TX Idle Octets", 7}, {"RX Good BIP Blocks", 300}, {"RX Errored BIP Blocks", 3},
      {"TX Bandwidth Reqs", 600}, {"RX CRC8 Errors", 0},
      // T = 60 s. Upstream: data (1000*8 + 500000)*8 = 4064000, ether 4160000, parity 256*111 = 28416,
      // PLOAM 40*384 = 15360, idle 16000, burst PHY 303*128*10 = 387840, framing 303*96 = 29088.
      {"RX BW Overhead FEC bps", 473}, {"RX BW Overhead Burst bps", 7215}, {"RX BW Overhead Total bps", 7945},
      {"RX BW Packet Used bps", 67733}, {"RX BW Ethernet Rate bps", 69333}, {"RX BW Total Used bps", 75678},
      {"RX BW Total Util", 0}, {"RX BW Total Free bps", 9999924322},
      // Downstream: data (2000*8 + 1000000)*8 = 8128000, ether 8320000, parity 256*5016000*60, PLOAM 50*384,
      // framing 8000*60*256 = 122880000, map 64*600 = 38400.
      {"TX BW Overhead FEC bps", 1284096000}, {"TX BW Overhead Framing bps", 2048640},
      {"TX BW Overhead Total bps", 1286144960}, {"TX BW Packet Used bps", 135466},
      {"TX BW Ethernet Rate bps", 138666}, {"TX BW Total Used bps", 1286280426}, {"TX BW Total Util", 13},
      {"TX BW Total Free bps", 8713719574}};
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(pon[k], v) << k;
  // The emulator's readings.
  EXPECT_EQ(recs.back()["OLT-TEMP"], json({{"ASIC", 61}, {"XCVR", 42}, {"LASER", 38}}));
  EXPECT_DOUBLE_EQ(recs.back()["OLT-ENV"]["Voltage"].get<double>(), 3.3);

  // (605000 + 20*1000) bytes in 60 s.
  const json& fl = recs.back()[flood_record];
  EXPECT_EQ(fl["TX Total Octets"], 605000);
  EXPECT_EQ(fl["TX Rate bps"], 83333);
  EXPECT_EQ(fl["NNI Network"], json({"s100.c0.c0"}));
  EXPECT_EQ(fl["Uptime"], 160000);
  const auto sla = flood->getDownstreamSla();
  ASSERT_TRUE(sla.has_value());
  EXPECT_EQ(fl["TX BW Guaranteed SLA bps"], int64_t{sla->guarRate} * 1000);
  EXPECT_EQ(fl["TX BW Best Effort SLA bps"], int64_t{sla->bestEffortRate} * 1000);

  // The reads cleared the counters: nothing more was counted.
  state_["OLT"]["Uptime"] = 220000;
  p_->set(dev(kOsNetUpTime), ec::ui(220000));
  stats_cycle();
  EXPECT_EQ(model_->counter(kOsGeneric, 0x500C), 0u);
  EXPECT_EQ(state_["STATS"]["OLT-PON"]["RX Total Octets"], 0);
  EXPECT_EQ(state_["STATS"][flood_record]["TX Total Octets"], 0);
  EXPECT_EQ(state_["STATS"][flood_record]["TX Rate bps"], 0);
}

TEST_F(OltStatsNet, TheOltsTemperatureAlertsBecomeOneAlarmString) {
  // The Environment "Alert Flags": bit 5 Laser Temperature High, bit 4 Low.
  auto alert = [&](uint64_t alarms, uint64_t warnings) {
    ASSERT_TRUE(p_->send_event(eobj::kDevice, 0,
                               {{key(eobj::kDevice, testkit::emu::dev_leaf::kBranchEnv,
                                     testkit::emu::dev_leaf::kAlertFlags),
                                 ec::record({ec::ui(alarms), ec::ui(warnings)})}}));
  };
  const size_t before = syslog().size();
  // Events arrive on the library's receive thread; each pass takes what has come.
  auto pass_until = [&](size_t records) {
    return common::eventually([&] {
      olt_events(*dev_, state_, json::object(), history_, *attrs_);
      return syslog().size() >= before + records;
    });
  };
  alert(1 << 5, 0);
  ASSERT_TRUE(pass_until(1));
  EXPECT_EQ(state_["Alarm"]["1-ALERT"], json({"OLT:Laser Temperature - high"}));
  EXPECT_EQ(syslog().back(), "ALARM ON: Laser Temperature - high");
  ASSERT_EQ(history_["Alarms"].size(), 1u);
  EXPECT_EQ(history_["Alarms"][0]["Alarm Type"], "Laser Temperature");
  EXPECT_EQ(history_["Alarms"][0]["Source"], "OLT");
  EXPECT_EQ(history_["Alarms"][0]["Active State"], true);

  alert(1 << 4, 0);
  ASSERT_TRUE(pass_until(3));
  EXPECT_EQ(state_["Alarm"]["1-ALERT"], json({"OLT:Laser Temperature - low"}));
  EXPECT_EQ(history_["Alarms"][0]["Active State"], true);

  alert(0, 0);
  ASSERT_TRUE(pass_until(4));
  EXPECT_EQ(state_["Alarm"]["1-ALERT"], json::array());
  EXPECT_EQ(syslog().back(), "ALARM OFF: Laser Temperature");
  EXPECT_EQ(history_["Alarms"][0]["Active State"], false);

  alert(0, 1 << 5);
  ASSERT_TRUE(pass_until(5));
  EXPECT_EQ(syslog().back(), "OLT EVENT :  Laser Temperature High Warning is raised");
  for (const auto& [sev, list] : state_["Alarm"].items()) EXPECT_EQ(list, json::array()) << sev;
  EXPECT_EQ(history_["Alarms"].size(), 1u);
}

}  // namespace
}  // namespace veltrin
