// The GPON ONU's images, optical levels, PM MEs, self tests, alarms and
// autonomous messages over the wire: an adopted emulated XGS-PON OLT over a
// veth pair with one registered ONU of four UNIs, reached through the ONU
// object's own OMCI engine and the OLT's receive path.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/clock.h"
#include "testing/emulator/emulated_pon.h"
#include "testing/emulator/olt_link_model.h"
#include "testing/emulator/omci_personality.h"
#include "testing/support/common/logging_testing.h"
#include "testing/support/common/wait_testing.h"
#include "testing/support/wuro/wuro3/gpon_onu_net.h"
#include "wuro/wuro3/gpon/gpon_link.h"
#include "wuro/wuro3/gpon/gpon_onu.h"
#include "wuro/wuro3/olt.h"

namespace wuro {
namespace gpon_onu_pm_net_test {

using namespace olt_testing;
using common::logging::Level;
using common::logging::LogCapture;
using json = nlohmann::ordered_json;
namespace mt = emu::omci_mt;

constexpr const char* kPmOlt = "02:00:00:00:0e:81";
constexpr const char* kPmVendor = "CHAR";
constexpr std::uint32_t kPmVssn = 0x00123456;

class GponOnuPmNet : public GponOnuNetTest {
 protected:
  GponOnuPmNet() : GponOnuNetTest(kPmOlt) {}

  void bring_up() {
    emu::OmciOnuProfile prof;
    prof.uni_ports = 4;
    sleeper_.set_auto_advance(true);
    bring_up_onu("R4.1.0", kPmVendor, kPmVssn, prof, &sleeper_);
  }

  // Drains the ONU's events until the table holds n entries (or the time is up).
  json events(std::size_t n) {
    common::eventually([&] {
      onu_->processEvents();
      return onu_->getEventTableSize() >= n;
    });
    return onu_->getEventTable();
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> sent(std::uint8_t type) const {
    std::vector<std::pair<std::uint16_t, std::uint16_t>> out;
    for (const auto& r : ont_->requests_of(type)) out.push_back({r.msg.class_id, r.msg.instance});
    return out;
  }

  common::ManualClock sleeper_;
};

// An OMCI message as the ONU sends it, from the vendor id on.
emu::Bytes message(std::uint8_t type, bool extended, std::uint16_t cls, std::uint16_t inst, emu::Bytes contents) {
  emu::Bytes m{'C', 'H', 'A', 'R', 0x00, 0x12, 0x34, 0x56, 0x00, 0x00, type,
               static_cast<std::uint8_t>(extended ? 0x0B : 0x0A)};
  m.push_back(static_cast<std::uint8_t>(cls >> 8));
  m.push_back(static_cast<std::uint8_t>(cls));
  m.push_back(static_cast<std::uint8_t>(inst >> 8));
  m.push_back(static_cast<std::uint8_t>(inst));
  if (extended) {
    m.push_back(static_cast<std::uint8_t>(contents.size() >> 8));
    m.push_back(static_cast<std::uint8_t>(contents.size()));
  }
  m.insert(m.end(), contents.begin(), contents.end());
  return m;
}

TEST_F(GponOnuPmNet, AlarmsAndTestResultsBecomeEventsAndShortFramesAreRefused) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ASSERT_FALSE(onu_->firmware_version().empty()) << "a request first: the emulator learns where to send";

  ont_->set_alarm("PptpEthernetUni", 257, 0, true);
  ASSERT_TRUE(ont_->send_alarm("PptpEthernetUni", 257));
  json ev = events(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["text"], "LAN-LOS (PptpEthernetUni 257) Raised");
  EXPECT_EQ(ev[0]["type"], 16);
  EXPECT_EQ(ev[0]["detail"]["alarm"], 0);
  EXPECT_EQ(ev[0]["detail"]["raised"], true);
  EXPECT_EQ(ev[0]["detail"]["alarm_bit_map"], std::uint64_t{1} << 63);
  EXPECT_EQ(ev[0]["detail"]["sequence"], 1) << "the last content byte of a baseline alarm";

  ASSERT_TRUE(ont_->send_alarm("AniG", 32769));
  ev = events(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["text"], "Alarms (AniG 32769) Cleared");
  EXPECT_EQ(ev[0]["detail"]["raised"], false);

  // Extended form: the sequence number follows the 28-byte bitmap.
  ASSERT_TRUE(ont_->send_alarm("PptpEthernetUni", 257, true));
  ev = events(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["text"], "LAN-LOS (PptpEthernetUni 257) Raised");
  EXPECT_EQ(ev[0]["detail"]["sequence"], 3);

  // A class outside the catalogue, and an alarm number without a name.
  emu::Bytes bitmap(31, 0);
  bitmap[0] = 0x40;
  bitmap.push_back(9);
  ASSERT_TRUE(ont_->send_raw(message(mt::Alarm, false, 999, 1, bitmap)));
  ev = events(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["text"], "Unknown Alarm Number: 1 (Unsupported (999) 1) Raised");
  EXPECT_EQ(ev[0]["detail"]["sequence"], 9);

  // Messages that stop before a field they must carry: a baseline alarm of
  // 42 bytes (its sequence number is at 47), one of 20, an extended alarm
  // of 46 (needs 47), an ANI-G result with 17 content bytes (its six triples
  // take 18), a message of 12.
  LogCapture cap("WURO");
  const auto cut = [](emu::Bytes m, std::size_t n) {
    m.resize(n);
    return m;
  };
  const emu::Bytes full_alarm = message(mt::Alarm, false, 11, 257, emu::Bytes(32, 0xFF));
  ASSERT_TRUE(ont_->send_raw(cut(full_alarm, 42)));
  ASSERT_TRUE(ont_->send_raw(cut(full_alarm, 20)));
  ASSERT_TRUE(ont_->send_raw(message(mt::Alarm, true, 11, 257, emu::Bytes(28, 0xFF))));
  ASSERT_TRUE(ont_->send_raw(message(mt::TestResult, true, 263, 32769, emu::Bytes(17, 1))));
  ASSERT_TRUE(ont_->send_raw(cut(full_alarm, 12)));
  EXPECT_TRUE(common::eventually([&] {
    onu_->processEvents();
    return cap.count(Level::Error, "Malformed OMCI message received") >= 5;
  }));
  EXPECT_EQ(onu_->getEventTableSize(), 0u);

  // Test results: the ANI-G measurements raw, the self tests' result byte.
  ASSERT_TRUE(ont_->send_test_result(
      "AniG", 32769, {1, 0, 100, 3, 0, 200, 5, 1, 44, 9, 1, 144, 12, 1, 244, 0, 0, 0}));
  ASSERT_TRUE(ont_->send_test_result("OnuG", 0, {0, 2}));
  ev = events(2);
  ASSERT_EQ(ev.size(), 2u) << ev.dump();
  EXPECT_EQ(ev[0]["type"], 27);
  EXPECT_EQ(ev[0]["text"], "ANI-G optical line supervision test result: (AniG 32769)");
  const json& d = ev[0]["detail"];
  EXPECT_EQ(d["power_feed_voltage"], 100);
  EXPECT_EQ(d["received_optical_power"], 200);
  EXPECT_EQ(d["mean_optical_launch_power"], 300);
  EXPECT_EQ(d["laser_bias_current"], 400);
  EXPECT_EQ(d["temperature"], 500);
  EXPECT_EQ(ev[1]["text"], "OnuG self test result: (OnuG 0)");
  EXPECT_EQ(ev[1]["detail"]["result"], 2);

  // Attribute value changes leave no event.
  ASSERT_TRUE(ont_->send_avc("PptpEthernetUni", 257, {"config_ind"}));
  ASSERT_TRUE(ont_->send_test_result("OnuG", 0, {0, 1}));
  ev = events(1);
  ASSERT_EQ(ev.size(), 1u) << ev.dump();
  EXPECT_EQ(ev[0]["text"], "OnuG self test result: (OnuG 0)");
}

// The PM MEs the uploaded image asks for: per ANI-G, UNI, bridge port,
// extended PM pairs per UNI bridge port, RS-232 and TCP/UDP.
TEST_F(GponOnuPmNet, PmMesFollowTheImageAndASecondRunCreatesNothing) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  for (std::uint16_t port : {517, 518})
    ont_->set_uint("MacBridgePortConfigurationData", port, "tp_type", 1);
  ont_->set_uint("MacBridgePortConfigurationData", 8449, "tp_type", 5);
  ont_->add("PptpRs232Rs485Uni", 1);
  ont_->add("TcpUdpConfigData", 1);
  // Number 1 of the extended PM is taken already, by another bridge port.
  ont_->set_bytes("EthernetFrameExtendedPm", 1, "control_block", {0, 0, 0, 47, 0x01, 0x99, 0, 0, 0, 0, 0, 0});
  ont_->add_me_types({24, 52, 312, 321, 322, 334, 342, 403, 425, 453, 454});
  OnuMibUploadArgs up;
  up.useStringForKeys = true;
  json img = onu_->sendMibUpload(up);
  ASSERT_TRUE(img.contains("OnuG"));

  // A Create answered "Instance Exists" counts as made.
  emu::OmciFault exists;
  exists.msg_type = mt::Create;
  exists.class_id = 425;
  exists.result = emu::omci_result::InstanceExists;
  ont_->add_fault(exists);
  exists.class_id = 312;
  ont_->add_fault(exists);
  ont_->clear_requests();
  EXPECT_EQ(onu_->createPmMesWResult(img), std::make_pair(true, true));

  std::multiset<std::pair<std::uint16_t, std::uint16_t>> created;
  for (const auto& c : sent(mt::Create)) created.insert(c);
  const std::multiset<std::pair<std::uint16_t, std::uint16_t>> want = {
      {312, 32769}, {453, 32769}, {454, 32769},               // ANI-G
      {24, 257},    {24, 258},    {24, 259},    {24, 260},    // UNIs
      {52, 517},    {52, 518},    {52, 8449},                 // bridge ports
      {321, 517},   {322, 517},   {321, 518},   {322, 518},   // UNI bridge ports
      {334, 2},     {334, 3},     {334, 4},     {334, 5},     // past the number held
      {425, 1},     {425, 2},     {425, 3},     {425, 4},
      {403, 1},     {342, 1}};
  EXPECT_EQ(created, want);
  // The extended pairs: parent class 47, the port, direction 0 then 2.
  struct Block {
    std::uint16_t inst, port, fields;
  };
  for (const Block& b : {Block{2, 517, 0}, Block{3, 517, 2}, Block{4, 518, 0}, Block{5, 518, 2}}) {
    SCOPED_TRACE(b.inst);
    const auto cb = ont_->get_bytes("EthernetFrameExtendedPm", b.inst, "control_block");
    ASSERT_TRUE(cb.has_value());
    EXPECT_EQ(((*cb)[2] << 8 | (*cb)[3]), 47);
    EXPECT_EQ(((*cb)[4] << 8 | (*cb)[5]), b.port);
    EXPECT_EQ(((*cb)[10] << 8 | (*cb)[11]), b.fields);
  }
  EXPECT_EQ(img["EthernetFrameExtendedPm64Bit"]["1"]["control_block"]["parent_me_instance"], 517)
      << "the refused Create is in the image";
  EXPECT_EQ(img["FecPerfMonHistData"]["32769"], (json{{"threshold_data_half_id", 0}})) << "Instance Exists";
  EXPECT_EQ(img["EnhancedTcPerfMonHistData"]["32769"], (json{{"threshold_data_64_bit_id", 0}}));
  EXPECT_EQ(img["EthernetPerfMonHistData"]["257"], (json{{"threshold_data_half_id", 0}}));

  ont_->clear_requests();
  EXPECT_EQ(onu_->createPmMesWResult(img), std::make_pair(true, false));
  EXPECT_TRUE(sent(mt::Create).empty());

  // An ME the image lacks but the ONU holds is found by its Get.
  img["MacBridgePortPerfMonHistData"].erase("8449");
  ont_->clear_requests();
  EXPECT_EQ(onu_->createPmMesWResult(img), std::make_pair(true, true));
  EXPECT_TRUE(sent(mt::Create).empty());
  EXPECT_TRUE(img["MacBridgePortPerfMonHistData"].contains("8449"));

  // A refused Create ends the run.
  img["EthernetPerfMonHistData"].erase("260");
  ont_->remove("EthernetPerfMonHistData", 260);
  emu::OmciFault refused;
  refused.msg_type = mt::Create;
  refused.class_id = 24;
  refused.result = emu::omci_result::ProcError;
  ont_->add_fault(refused);
  EXPECT_EQ(onu_->createPmMesWResult(img), std::make_pair(false, false));

  // An ONU that keeps its FEC PM out of the upload: a counting one is taken
  // into the image as it stands, and not made again.
  json kept = img;
  kept.erase("FecPerfMonHistData");
  ont_->add("FecPerfMonHistData", 32769);
  ont_->set_uint("FecPerfMonHistData", 32769, "total_code_words", 5);
  ont_->clear_faults();
  ont_->clear_requests();
  EXPECT_EQ(onu_->createPmMesWResult(kept, true).second, true);
  EXPECT_EQ(kept["FecPerfMonHistData"]["32769"], (json{{"threshold_data_half_id", 0}}));
  EXPECT_EQ(sent(mt::GetCurrentData), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{{312, 32769}}));
  for (const auto& c : sent(mt::Create)) EXPECT_NE(c.first, 312);

  // Without the supported-ME table nothing is sent.
  json bare = img;
  bare.erase("Omci");
  ont_->clear_requests();
  EXPECT_EQ(onu_->createPmMesWResult(bare), std::make_pair(false, false));
  EXPECT_TRUE(ont_->requests().empty());
}

TEST_F(GponOnuPmNet, ImagesActivateAndCommitWithoutRealWaits) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ont_->set_text("SoftwareImage", 1, "version", "V2.0.0");
  ont_->set_uint("SoftwareImage", 0, "is_active", 0);
  ont_->set_uint("SoftwareImage", 1, "is_active", 1);
  EXPECT_EQ(onu_->getSoftwareImageVersion(), "V2.0.0") << "image 0 is not active";
  EXPECT_EQ(onu_->firmware_version(), "V2.0.0");

  const auto t0 = sleeper_.now();
  const auto real0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(onu_->activateImage(0));
  EXPECT_EQ(sleeper_.now() - t0, kGponOnuResetWait);
  EXPECT_LT(std::chrono::steady_clock::now() - real0, std::chrono::seconds(3)) << "no real wait";
  EXPECT_TRUE(onu_->isDereg);
  EXPECT_EQ(ont_->reboots(), 1);
  EXPECT_EQ(onu_->firmware_version(), "V1.0.0") << "cleared, read again";
  ASSERT_TRUE(onu_->commitImage(0));
  const json info = onu_->getSoftwareImageInfo();
  ASSERT_EQ(info.size(), 2u) << info.dump();
  EXPECT_EQ(info[0], (json{{"entity_id", 0}, {"version", "V1.0.0"}, {"is_committed", 1}, {"is_active", 1}, {"is_valid", 1}}));
  EXPECT_EQ(info[1]["is_active"], 0);
  EXPECT_EQ(info[1]["is_committed"], 0);
  EXPECT_FALSE(onu_->activateImage(7, 0, true)) << "no such image";

  ASSERT_TRUE(onu_->sendSynchronizeTime(false));
  EXPECT_EQ(ont_->last_time_sync(), emu::Bytes(7, 0));
  ASSERT_TRUE(onu_->sendSynchronizeTime(true));
  const auto tod = ont_->last_time_sync();
  ASSERT_TRUE(tod.has_value());
  EXPECT_GE(((*tod)[0] << 8 | (*tod)[1]), 2024) << "the host's year";
}

TEST_F(GponOnuPmNet, OpticalLevelsSelfTestsAndAlarms) {
  ASSERT_NO_FATAL_FAILURE(bring_up());
  ont_->set_uint("AniG", 32769, "optical_signal_level", 65336);
  ont_->set_uint("AniG", 32769, "transmit_optical_level", 3000);
  const auto levels = onu_->getPowerLevels();
  ASSERT_TRUE(levels.has_value());
  EXPECT_DOUBLE_EQ(levels->first, -0.4);
  EXPECT_DOUBLE_EQ(levels->second, 6.0);
  EXPECT_EQ(onu_->getReceivePower(), -0.4);
  EXPECT_EQ(onu_->getTransmitPower(), 6.0);
  ont_->unsupport("AniG", 32769, "optical_signal_level");
  EXPECT_EQ(onu_->getPowerLevels(), std::nullopt);
  EXPECT_EQ(onu_->getReceivePower(), std::nullopt);

  ont_->clear_requests();
  EXPECT_TRUE(onu_->initiateAniGSelfTest());
  EXPECT_TRUE(onu_->initiateCircuitPackSelfTest());
  EXPECT_TRUE(onu_->initiateOnuGSelfTest());
  const auto tests = ont_->requests_of(mt::Test);
  ASSERT_EQ(tests.size(), 3u);
  const std::pair<std::uint16_t, std::uint16_t> targets[] = {{263, 32769}, {6, 384}, {256, 0}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(tests[i].msg.class_id, targets[i].first);
    EXPECT_EQ(tests[i].msg.instance, targets[i].second);
    ASSERT_FALSE(tests[i].msg.contents.empty());
    EXPECT_EQ(tests[i].msg.contents[0] & 0x0F, 7) << "self test";
  }
  EXPECT_FALSE(onu_->initiateCircuitPackSelfTest(999)) << "no such instance";

  ont_->set_alarm("PptpEthernetUni", 258, 0, true);
  const json alarms = onu_->getAlarms();
  ASSERT_EQ(alarms.size(), 1u) << alarms.dump();
  EXPECT_EQ(alarms[0]["object_name"], "PptpEthernetUni");
  EXPECT_EQ(alarms[0]["object_type"], 11);
  EXPECT_EQ(alarms[0]["object_instance"], 258);
  EXPECT_EQ(alarms[0]["alarm_bit_map"], std::uint64_t{1} << 63);
  EXPECT_EQ(alarms[0]["alarms"], json::array({"LAN-LOS"}));

  const json stats = onu_->getOmciStats(true);
  EXPECT_FALSE(stats.empty());
  EXPECT_EQ(onu_->getOmciTimeouts(), 0);
}

}  // namespace gpon_onu_pm_net_test
}  // namespace wuro
