/*
 * Drives the OLT identification steps against a scripted fake device and a test database, so that
 * each answer, refusal or silence of the device can be chosen. The admission and 25G model checks
 * are plain functions of JSON and run from tables. The read-out tests start from a device and a
 * configuration that agree, change one thing, and then compare the resulting state with the calls
 * the fake recorded. The remaining tests cover the debug dump, which the read-out starts when the
 * configured count differs from the one in the state, and which some tests call directly.
 */
#include "veltrin/devices/olt_readout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/support/veltrin/devices/dev_fakes.h"
#include "testing/support/veltrin/devices/state_cache_testing.h"
#include "veltrin/devices/controller_attrs.h"
#include "veltrin/devices/switch_cfg.h"
#include "wuro/wuro3/upgrade_manager.h"

namespace veltrin {
namespace {

namespace lg = common::logging;
using common::ReadResult;
using dev_fakes::FakeDevOlt;
using json = nlohmann::ordered_json;

constexpr const char* kRoOlt = "02:00:5e:0a:0b:0c";
constexpr const char* kRoCntl = "e8:b4:70:00:00:01";
// The chassis ID doubles as the key of the switch's SWI-CFG document, which is how the tests below
// look it up.
constexpr const char* kRoChassis = "00:11:22:33:44:55";

// ---------------------------------------------------------------- admission

TEST(CfgOltAllowed, RulesAgainstTheHostSwitchSeen) {
  const json none = json::object();
  const json sw_x = {{"Chassis ID", "x"}, {"Port ID", "p1"}};
  // allowed and warns are separate because a refusal warns only when the switch did not report a
  // named key. A reported value that differs, such as port "p1" against a rule for "p2", refuses
  // silently.
  struct Case {
    const char* what;
    json cfg;
    json state_switch;  // null: the state has no "Switch" section
    bool allowed;
    bool warns;
  };
  // The rows fix the precedence: a missing "Switch" rule admits, an empty one refuses, and "ANY"
  // as a key counts only when it stands alone. Beside other keys it is ignored and each of those
  // must match, where the value "ANY" matches even a switch that was not heard.
  const std::vector<Case> cases = {
      {"empty rule refuses", {{"Switch", json::object()}}, sw_x, false, false},
      {"no rule: any switch", json::object(), nullptr, true, false},
      {"ANY alone admits without LLDP", {{"Switch", {{"ANY", "ANY"}}}}, none, true, false},
      {"ANY alone admits whatever its value", {{"Switch", {{"ANY", "x"}}}}, sw_x, true, false},
      {"ANY beside a key: the key decides (match)", {{"Switch", {{"ANY", "ANY"}, {"Chassis ID", "x"}}}}, sw_x, true,
       false},
      {"ANY beside a key: the key decides (other)", {{"Switch", {{"ANY", "ANY"}, {"Chassis ID", "y"}}}}, sw_x, false,
       false},
      {"key with ANY admits any switch", {{"Switch", {{"Chassis ID", "ANY"}}}}, sw_x, true, false},
      {"key with ANY admits without LLDP", {{"Switch", {{"Chassis ID", "ANY"}}}}, none, true, false},
      {"chassis and port match", {{"Switch", {{"Chassis ID", "x"}, {"Port ID", "p1"}}}}, sw_x, true, false},
      {"chassis matches, port differs", {{"Switch", {{"Chassis ID", "x"}, {"Port ID", "p2"}}}}, sw_x, false, false},
      {"named chassis, no LLDP heard", {{"Switch", {{"Chassis ID", "x"}}}}, none, false, true},
      {"named chassis, no Switch section", {{"Switch", {{"Chassis ID", "x"}}}}, nullptr, false, true},
      {"ANY beside a named chassis, no LLDP", {{"Switch", {{"ANY", "ANY"}, {"Chassis ID", "x"}}}}, none, false, true},
      {"named key the switch does not report", {{"Switch", {{"Chassis ID", "x"}, {"System Name", "core"}}}}, sw_x,
       false, true},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so a warning from one row cannot satisfy the check of the next.
    lg::LogCapture cap("Veltrin");
    testing::ControllerLogFixture log;
    json state = {{"NNI", {{"MAC Address", kRoOlt}}}};
    // Keeps two situations apart: a state with no "Switch" section, and one whose section is empty
    // because no LLDP was heard.
    if (!c.state_switch.is_null()) state["Switch"] = c.state_switch;
    EXPECT_EQ(cfg_olt_allowed(c.cfg, state), c.allowed) << c.what;
    EXPECT_EQ(cap.has(lg::Level::Warning, "but no LLDP data from the host switch"), c.warns) << c.what;
  }
}

// The function is given no device, so the address in the message has to come from the state's NNI
// section.
TEST(CfgOltAllowed, WarningNamesTheOltAndTheKey) {
  testing::ControllerLogFixture log;
  lg::LogCapture cap("Veltrin");
  EXPECT_FALSE(cfg_olt_allowed({{"Switch", {{"Chassis ID", "x"}}}},
                               {{"NNI", {{"MAC Address", kRoOlt}}}, {"Switch", json::object()}}));
  EXPECT_EQ(cap.count_exact(lg::Level::Warning,
                            std::string("OLT ") + kRoOlt +
                                "  Switch rule names Chassis ID but no LLDP data from the host switch"),
            1u);
}

// Either field is enough: the second row has an ordinary "Model" and matches through "Manufacturer
// Model". The third differs from the known number in the last digit only, and an empty state gives
// false instead of throwing.
TEST(Is25gOlt, ModelOrManufacturerModel) {
  EXPECT_TRUE(is_25g_olt({{"OLT", {{"Model", "618-4207-35"}}}}));
  EXPECT_TRUE(is_25g_olt({{"OLT", {{"Model", "5900"}, {"Manufacturer Model", "618-4207-35"}}}}));
  EXPECT_FALSE(is_25g_olt({{"OLT", {{"Model", "618-4207-36"}, {"Manufacturer Model", ""}}}}));
  EXPECT_FALSE(is_25g_olt(json::object()));
}

// ---------------------------------------------------------------- read-out

// A GPON R4.1.0 OLT whose every read answers, and a configuration that
// matches it, so a pass sets nothing.
class OltReadoutTest : public testing::StateCacheTest {
 protected:
  void SetUp() override {
    StateCacheTest::SetUp();
    // The defaults include the "Default" switch configuration from which the read-out makes the
    // document of a new switch.
    ASSERT_TRUE(db_->db_create_defaults());
    // dir_ becomes the working directory in which the debug dump looks for its commands file; the
    // tests near the end write that file there.
    attrs_ = std::make_unique<ControllerAttrs>(*db_, kRoCntl, "eth1", "", "R5.1.0", dir_.path(), false, clock_);
    swi_ = std::make_shared<SwitchCfg>(*db_, clock_);
    attrs_->set_swi_cfg(swi_);
    olt_ = std::make_shared<FakeDevOlt>(kRoOlt);
    script_healthy(*olt_);
    cfg_ = healthy_cfg();
    // Drops what the set-up itself logged, so the tests can count exact messages.
    cap_.clear();
  }

  // Static and given its device, so that the table tests can build a fresh one per case and then
  // override single answers; a later script for the same read replaces the one made here.
  static void script_healthy(FakeDevOlt& o) {
    o.script_read("getInfo", ReadResult::of({{"Model Number", "5900"},
                                              {"System Model Number", nullptr},
                                              {"Vendor", "Tibit"},
                                              {"Manufacturer", "Tibit Communications"},
                                              {"HW Version", "B"},
                                              {"Manu Serial Num", "MS100"},
                                              {"Serial Num", "S100"},
                                              {"Production Code", "P1"}}));
    o.script_read("getUptime", ReadResult::of(123456));
    o.script_read("pon.getInfo", ReadResult::of({{"Mode", "GPON"}, {"PON MacAddr", "02:00:5e:0a:0b:0d"}, {"MTU", 9600}}));
    o.script_read("pon.getMtu", ReadResult::of(9600));
    o.script_read("pon.getSpeeds", ReadResult::of({"10Gbps/10Gbps"}));
    o.script_read("pon.getSupportedSpeeds", ReadResult::of({"10Gbps/10Gbps", "10Gbps/2.5Gbps"}));
    o.script_read("getMgmtTpid", ReadResult::of(0x8100));
    o.script_read("getMgmtVlan", ReadResult::of(4090));
    o.script_read("nni.getSpeed", ReadResult::of("10Gbps"));
    o.script_read("nni.getSupportedSpeeds", ReadResult::of({"10Gbps", "25Gbps"}));
    o.script_read("nni.getMtu", ReadResult::of(9600));
    o.script_read("nni.getLinkMacCaptureTpid", ReadResult::of(0x88a8));
    o.script_read("nni.getLinkMacCaptureVid", ReadResult::of(100));
    o.script_read("nni.getLldpCaptureState", ReadResult::of(true));
    o.script_read("nni.getLldpNotificationState", ReadResult::of(false));
    o.script_read("nni.getHostSwitchInfo", ReadResult::of(json::object()));
    o.script_read("getWarrantySeal", ReadResult::of({{"Status", "Intact"}}));
    o.script_read("getHardwareFailure",
                  ReadResult::of({{"current", "No Failure"}, {"previous", json::array()}, {"current_details", "-"}}));
  }
  // Each setting equals what script_healthy makes the device answer, for example 9600 for both
  // frame sizes and VLAN 100 for the link capture. A test that changes one value therefore causes
  // exactly the set that belongs to it.
  static json healthy_cfg() {
    return {{"OLT", {{"PON Speeds", {"10Gbps/10Gbps"}}, {"Debug Dump Count", 0}}},
            {"GPON", {{"Max Frame Size", 9600}}},
            {"NNI", {{"Max Frame Size", 9600}, {"Link Capture Tpid", 0x88a8}, {"Link Capture VLAN", 100}}},
            {"LLDP", {{"Receive", true}, {"Transmit", false}}},
            {"ONU", {{"Max FW Upgrades", 4}}}};
  }

  bool read_out() { return olt_get_device(*olt_, state_, cfg_, *attrs_, kRoCntl, "R5.1.0"); }
  // Lists the recorded calls that change the device, picked by operation name: those with ".set"
  // after a port prefix, or "set" at the very start. Each entry is the name followed by its
  // arguments, such as pon.setMtu[2000].
  std::vector<std::string> sets() const {
    std::vector<std::string> out;
    for (const auto& c : olt_->calls())
      if (c.op.find(".set") != std::string::npos || c.op.rfind("set", 0) == 0) out.push_back(c.op + c.args.dump());
    return out;
  }
  // Fetches the records of all devices, so a record stored under a wrong device ID would be seen
  // too.
  std::vector<json> debug_records() {
    auto docs = db_->db().get_documents("DEBUG-OLT", json::object());
    EXPECT_TRUE(docs.has_value());
    return docs.value_or(std::vector<json>{});
  }

  std::unique_ptr<ControllerAttrs> attrs_;
  std::shared_ptr<SwitchCfg> swi_;
  std::shared_ptr<FakeDevOlt> olt_;
  json cfg_;
  // "PON Enable" is there before the read-out because the "Laser Shutdown" text depends on it.
  // There is no dump count, which compares equal to the configured 0.
  json state_ = {{"OLT", {{"PON Enable", true}}}};
};

TEST_F(OltReadoutTest, HealthyOltFillsEveryFieldAndSetsNothing) {
  ASSERT_FALSE(read_out());
  // These are ordered_json objects, whose comparison includes the order of the keys, so the
  // expected literals also fix the order in which the fields are written.
  EXPECT_EQ(state_["CNTL"], json({{"MAC Address", kRoCntl}, {"Version", "R5.1.0"}}));
  const json& o = state_["OLT"];
  EXPECT_EQ(o["Model"], "5900");
  EXPECT_EQ(o["Vendor"], "Tibit");
  EXPECT_EQ(o["Manufacturer"], "Tibit Communications");
  EXPECT_EQ(o["ASIC"], "B");
  EXPECT_EQ(o["Manufacturer Serial Number"], "MS100");
  EXPECT_EQ(o["Serial Number"], "S100");
  EXPECT_EQ(o["Manufacturer Model"], "") << "absent in the device info";
  EXPECT_EQ(o["Production Code"], "P1");
  // A field for which the device info has no value is still written, as an empty string, so
  // readers of the state find the key.
  EXPECT_EQ(o["Vendor Hardware Revision"], "");
  EXPECT_EQ(o["Uptime"], 123456);
  EXPECT_EQ(o["PON Mode"], "GPON");
  EXPECT_EQ(o["PON Speeds"], json({"10Gbps/10Gbps"}));
  EXPECT_EQ(o["Warranty"], json({{"Status", "Intact"}}));
  EXPECT_EQ(o["Laser Shutdown"], "Laser ON");
  EXPECT_EQ(state_["GPON"]["MAC Address"], "02:00:5e:0a:0b:0d");
  EXPECT_EQ(state_["GPON"]["Max Frame Size"], 9600);
  EXPECT_EQ(state_["GPON"]["Supported PON Speeds"], json({"10Gbps/10Gbps", "10Gbps/2.5Gbps"}));
  // Only the section of the running PON mode is made.
  EXPECT_FALSE(state_.contains("EPON"));
  const json& n = state_["NNI"];
  EXPECT_EQ(n["Mgmt Tpid"], 0x8100);
  EXPECT_EQ(n["Mgmt VLAN"], 4090);
  EXPECT_EQ(n["MAC Address"], kRoOlt);
  EXPECT_EQ(n["Speed"], "10Gbps");
  EXPECT_EQ(n["Supported Speeds"], json({"10Gbps", "25Gbps"}));
  EXPECT_EQ(n["Max Frame Size"], 9600);
  EXPECT_EQ(n["Link Capture Tpid"], 0x88a8);
  EXPECT_EQ(n["Link Capture VLAN"], 100);
  EXPECT_EQ(state_["LLDP"], json({{"Receive", true}, {"Transmit", false}}));
  EXPECT_EQ(state_["Switch"], json::object());
  // No upgrade manager was attached in this fixture, and the list of running upgrades is then
  // empty, not missing.
  EXPECT_EQ(state_["ONU"], json({{"Max FW Upgrades", 4}, {"FW Upgrades", json::array()}}));
  EXPECT_THAT(sets(), ::testing::IsEmpty());
  EXPECT_TRUE(olt_->calls_of("getOltDebugInformation").empty()) << "the dump counts agree";
  // The host switch table is read afresh, the cached settings are not.
  EXPECT_EQ(olt_->calls_of("nni.getHostSwitchInfo").at(0).args, json({true}));
  EXPECT_EQ(olt_->calls_of("pon.getMtu").at(0).args, json({false}));
}

TEST_F(OltReadoutTest, AnUnreadableStepEndsTheReadOutAndKeepsWhatCameBefore) {
  // Each row breaks one step and names two fields around it. The kept field comes from a step that
  // already ran, the lost one from the broken step or a later one, and the rows follow the order
  // of the read-out, so moving a step means revisiting its neighbours.
  struct Case {
    const char* what;
    std::function<void(FakeDevOlt&, json& cfg)> breaks;
    const char* kept_section;  // a field that an earlier step wrote, or null
    const char* kept_key;
    const char* lost_section;  // a field of this or a later step
    const char* lost_key;
  };
  // Builds the action of a row that silences one read. The returned lambda copies the pointer,
  // which stays valid because each op is a string literal.
  auto no_answer = [](const char* op) {
    return [op](FakeDevOlt& o, json&) { o.script_read(op, ReadResult::no_answer()); };
  };
  const std::vector<Case> cases = {
      {"device info", no_answer("getInfo"), nullptr, nullptr, "OLT", "Model"},
      {"uptime", no_answer("getUptime"), "OLT", "Model", "OLT", "Uptime"},
      {"no PON port", [](FakeDevOlt& o, json&) { o.set_ports(false); }, "OLT", "Uptime", "OLT", "PON Mode"},
      {"PON port info", no_answer("pon.getInfo"), "OLT", "Uptime", "OLT", "PON Mode"},
      {"PON frame size", no_answer("pon.getMtu"), "GPON", "MAC Address", "OLT", "PON Speeds"},
      {"configuration without the PON mode's section", [](FakeDevOlt&, json& cfg) { cfg.erase("GPON"); }, "GPON",
       "MAC Address", "OLT", "PON Speeds"},
      {"PON speeds", no_answer("pon.getSpeeds"), "OLT", "PON Mode", "OLT", "PON Speeds"},
      {"supported PON speeds", no_answer("pon.getSupportedSpeeds"), "OLT", "PON Speeds", "NNI", "Mgmt VLAN"},
      {"NNI speed", no_answer("nni.getSpeed"), "NNI", "Mgmt VLAN", "NNI", "Speed"},
      {"NNI frame size", no_answer("nni.getMtu"), "NNI", "Supported Speeds", "NNI", "Max Frame Size"},
      {"link capture TPID", no_answer("nni.getLinkMacCaptureTpid"), "NNI", "Max Frame Size", "NNI",
       "Link Capture Tpid"},
      {"link capture VLAN", no_answer("nni.getLinkMacCaptureVid"), "NNI", "Link Capture Tpid", "NNI",
       "Link Capture VLAN"},
      {"LLDP capture", no_answer("nni.getLldpCaptureState"), "NNI", "Link Capture VLAN", "LLDP", "Receive"},
      {"LLDP notification", no_answer("nni.getLldpNotificationState"), "NNI", "Link Capture VLAN", "LLDP",
       "Transmit"},
      {"host switch table", no_answer("nni.getHostSwitchInfo"), "LLDP", "Transmit", "OLT", "Warranty"},
      {"warranty seal", no_answer("getWarrantySeal"), "LLDP", "Transmit", "OLT", "Warranty"},
      {"hardware failure", no_answer("getHardwareFailure"), "OLT", "Warranty", "OLT", "HW Failures"},
  };
  for (const auto& c : cases) {
    // Device, configuration and state are new for each row; a field left from an earlier row would
    // otherwise hide a step that was skipped.
    auto olt = std::make_shared<FakeDevOlt>(kRoOlt);
    script_healthy(*olt);
    json cfg = healthy_cfg();
    c.breaks(*olt, cfg);
    json state = json::object();
    EXPECT_TRUE(olt_get_device(*olt, state, cfg, *attrs_, kRoCntl, "R5.1.0")) << c.what;
    // Null in the first row, where the broken read is the device info and the table names no
    // earlier field.
    if (c.kept_section) {
      EXPECT_TRUE(state[c.kept_section].contains(c.kept_key)) << c.what << ": " << c.kept_key << " kept";
    }
    // Asks for the section first, because operator[] on a missing key would insert it into the
    // state.
    EXPECT_FALSE(state.contains(c.lost_section) && state[c.lost_section].contains(c.lost_key))
        << c.what << ": " << c.lost_key << " not written";
    // The "ONU" section is the last thing written, so its absence shows that the read-out stopped
    // and did not carry on past the broken step.
    EXPECT_FALSE(state.contains("ONU")) << c.what << ": the last step did not run";
  }
}

TEST_F(OltReadoutTest, UnrecognizedPonModeFails) {
  // The answer is complete except that the mode is neither GPON nor EPON. The mode must be checked
  // before anything is stored, so neither "PON Mode" nor a section named after it appears.
  olt_->script_read("pon.getInfo", ReadResult::of({{"Mode", "XGSPON"}, {"PON MacAddr", "x"}}));
  EXPECT_TRUE(read_out());
  EXPECT_EQ(cap_.count_exact(lg::Level::Error, std::string("OLT ") + kRoOlt + "  Unrecognized PON Mode: XGSPON"), 1u);
  EXPECT_FALSE(state_["OLT"].contains("PON Mode"));
  EXPECT_FALSE(state_.contains("XGSPON"));
}

TEST_F(OltReadoutTest, EponModeFillsItsOwnSection) {
  olt_->script_read("pon.getInfo", ReadResult::of({{"Mode", "EPON"}, {"PON MacAddr", "02:00:5e:0a:0b:0e"}}));
  olt_->script_read("pon.getMtu", ReadResult::of(2000));
  // The healthy configuration keeps its GPON section with 9600, so the 2000 read back into the
  // state shows that the limit was taken for the right mode.
  cfg_["EPON"] = {{"Max Frame Size", 2000}};
  ASSERT_FALSE(read_out()) << "the EPON section is there; the GPON one does not matter";
  EXPECT_EQ(state_["OLT"]["PON Mode"], "EPON");
  EXPECT_EQ(state_["EPON"]["MAC Address"], "02:00:5e:0a:0b:0e");
  EXPECT_EQ(state_["EPON"]["Max Frame Size"], 2000);
  EXPECT_FALSE(state_.contains("GPON"));
  cfg_.erase("EPON");
  // A new state, and a configuration that still has its GPON section: the read-out must not fall
  // back to the section of the other mode.
  json again = json::object();
  EXPECT_TRUE(olt_get_device(*olt_, again, cfg_, *attrs_, kRoCntl, "R5.1.0")) << "no EPON section";
}

TEST_F(OltReadoutTest, SetsThatDifferAndWhetherTheirRefusalFails) {
  // A refused set has one of two outcomes. For frame sizes and LLDP the read-out goes on and the
  // state shows the device's value; for PON speeds and link capture it fails and the field is not
  // written. A null in written stands for the second outcome.
  struct Case {
    const char* what;
    std::function<void(json& cfg)> change;
    const char* set_op;
    json set_args;
    bool set_ok;
    bool fails;
    const char* section;
    const char* key;
    json written;
  };
  // In the applied rows the fake still answers the old value, 9600 or 100, yet the state must show
  // 2000 or 200. So for frame sizes and the capture VLAN the accepted request itself is stored,
  // without another read.
  const std::vector<Case> cases = {
      {"PON frame size applied", [](json& c) { c["GPON"]["Max Frame Size"] = 2000; }, "pon.setMtu", {2000}, true,
       false, "GPON", "Max Frame Size", 2000},
      {"PON frame size refused: the device value", [](json& c) { c["GPON"]["Max Frame Size"] = 2000; }, "pon.setMtu",
       {2000}, false, false, "GPON", "Max Frame Size", 9600},
      {"NNI frame size refused: the device value", [](json& c) { c["NNI"]["Max Frame Size"] = 1518; }, "nni.setMtu",
       {1518}, false, false, "NNI", "Max Frame Size", 9600},
      {"PON speeds refused", [](json& c) { c["OLT"]["PON Speeds"] = {"10Gbps/2.5Gbps"}; }, "pon.setSpeeds",
       {{"10Gbps/2.5Gbps"}}, false, true, "OLT", "PON Speeds", nullptr},
      {"link capture TPID refused", [](json& c) { c["NNI"]["Link Capture Tpid"] = 0x8100; },
       "nni.setLinkMacCaptureTpid", {0x8100}, false, true, "NNI", "Link Capture Tpid", nullptr},
      {"link capture VLAN refused", [](json& c) { c["NNI"]["Link Capture VLAN"] = 200; }, "nni.setLinkMacCaptureVid",
       {200}, false, true, "NNI", "Link Capture VLAN", nullptr},
      {"link capture VLAN applied", [](json& c) { c["NNI"]["Link Capture VLAN"] = 200; }, "nni.setLinkMacCaptureVid",
       {200}, true, false, "NNI", "Link Capture VLAN", 200},
      {"LLDP receive refused: the device value", [](json& c) { c["LLDP"]["Receive"] = false; },
       "nni.setLldpCaptureState", {false}, false, false, "LLDP", "Receive", true},
      {"LLDP transmit refused: the device value", [](json& c) { c["LLDP"]["Transmit"] = true; },
       "nni.setLldpNotificationState", {true}, false, false, "LLDP", "Transmit", false},
  };
  for (const auto& c : cases) {
    auto olt = std::make_shared<FakeDevOlt>(kRoOlt);
    script_healthy(*olt);
    olt->script_result(c.set_op, c.set_ok);
    json cfg = healthy_cfg();
    c.change(cfg);
    json state = json::object();
    EXPECT_EQ(olt_get_device(*olt, state, cfg, *attrs_, kRoCntl, "R5.1.0"), c.fails) << c.what;
    const auto calls = olt->calls_of(c.set_op);
    // Exactly one call, so a refused set is not tried again within the pass.
    ASSERT_EQ(calls.size(), 1u) << c.what;
    EXPECT_EQ(calls[0].args, c.set_args) << c.what;
    if (c.written.is_null())
      EXPECT_FALSE(state.contains(c.section) && state[c.section].contains(c.key)) << c.what;
    else
      EXPECT_EQ(state[c.section][c.key], c.written) << c.what;
  }
}

TEST_F(OltReadoutTest, AppliedSpeedsAndLldpAreReadBackFromTheDevice) {
  // Both requests differ from the device's answers, so both are set. Unlike the frame sizes, these
  // two are read a second time, and the state takes that second answer.
  cfg_["OLT"]["PON Speeds"] = {"10Gbps/2.5Gbps"};
  cfg_["LLDP"]["Transmit"] = true;
  // The read-back answers from the device, which may differ from the request.
  olt_->script_read("pon.getSpeeds", ReadResult::of({"10Gbps/10Gbps"}));
  ASSERT_FALSE(read_out());
  const auto speeds = olt_->calls_of("pon.getSpeeds");
  // The first read decides whether a set is needed; the second carries true, which asks the device
  // and not the cached value.
  ASSERT_EQ(speeds.size(), 2u);
  EXPECT_EQ(speeds[1].args, json({true})) << "read again from the device";
  const auto notif = olt_->calls_of("nni.getLldpNotificationState");
  ASSERT_EQ(notif.size(), 2u);
  EXPECT_EQ(notif[1].args, json({true}));
  // The configuration asked for true and the set was accepted, but the fake goes on answering
  // false, and that is what has to be stored.
  EXPECT_EQ(state_["LLDP"]["Transmit"], false) << "what the device reports afterwards";

  // A read-back that goes unanswered fails; the read before the set
  // answered.
  for (const char* op : {"pon.getSpeeds", "nni.getLldpNotificationState"}) {
    auto olt = std::make_shared<FakeDevOlt>(kRoOlt);
    script_healthy(*olt);
    // Silences the read only for the argument true. The first read passes false and is still
    // answered, so the failure can only come from the read-back, which the count of two calls
    // confirms.
    olt->script_read_with(op, json({true}), ReadResult::no_answer());
    json state = json::object();
    EXPECT_TRUE(olt_get_device(*olt, state, cfg_, *attrs_, kRoCntl, "R5.1.0")) << op;
    EXPECT_EQ(olt->calls_of(op).size(), 2u) << op;
  }
}

TEST_F(OltReadoutTest, BeforeR400NoSpeedsOrLinkCaptureAreSetAndTheCaptureFieldsGo) {
  // Makes the firmware version check answer no, which puts the device before R4.0.0. The
  // configuration below asks for other speeds and another TPID, so a missing version check would
  // show up as a set.
  olt_->script_read("chkFwVersion", ReadResult::of(false));
  cfg_["OLT"]["PON Speeds"] = {"10Gbps/2.5Gbps"};
  cfg_["NNI"]["Link Capture Tpid"] = 0x8100;
  // Values as an earlier pass on newer firmware could have left them. They must be erased, since
  // the device no longer has these settings.
  state_["NNI"] = {{"Link Capture Tpid", 0x88a8}, {"Link Capture VLAN", 100}};
  ASSERT_FALSE(read_out());
  EXPECT_TRUE(olt_->calls_of("pon.setSpeeds").empty());
  EXPECT_TRUE(olt_->calls_of("nni.setLinkMacCaptureTpid").empty());
  EXPECT_TRUE(olt_->calls_of("nni.getLinkMacCaptureTpid").empty());
  EXPECT_FALSE(state_["NNI"].contains("Link Capture Tpid"));
  EXPECT_FALSE(state_["NNI"].contains("Link Capture VLAN"));
  // The speeds that could not be set do not fail the read-out, and the state shows what the device
  // runs, not what was asked for.
  EXPECT_EQ(state_["OLT"]["PON Speeds"], json({"10Gbps/10Gbps"})) << "the device value";
}

TEST_F(OltReadoutTest, LinkCaptureVlanOnlyWhileTheTpidIsSet) {
  // A TPID of 0 is still a setting: it differs from the device's 0x88a8 and is sent. After that
  // the VLAN has no meaning, so the configured 300 is ignored and the 100 already in the state is
  // removed.
  cfg_["NNI"]["Link Capture Tpid"] = 0;
  cfg_["NNI"]["Link Capture VLAN"] = 300;
  state_["NNI"] = {{"Link Capture VLAN", 100}};
  ASSERT_FALSE(read_out());
  // Only the TPID goes to the device; the VLAN is neither read nor set in the same pass.
  EXPECT_EQ(olt_->calls_of("nni.setLinkMacCaptureTpid").at(0).args, json::array({0}));
  EXPECT_TRUE(olt_->calls_of("nni.getLinkMacCaptureVid").empty());
  EXPECT_TRUE(olt_->calls_of("nni.setLinkMacCaptureVid").empty());
  EXPECT_EQ(state_["NNI"]["Link Capture Tpid"], 0);
  EXPECT_FALSE(state_["NNI"].contains("Link Capture VLAN"));
}

TEST_F(OltReadoutTest, LldpIsLeftAloneWithoutItsSection) {
  cfg_.erase("LLDP");
  // The device answers with numbers here. A JSON number never equals a JSON boolean, so the
  // comparison at the end fails unless 0 and 1 were converted to false and true.
  olt_->script_read("nni.getLldpCaptureState", ReadResult::of(0));
  olt_->script_read("nni.getLldpNotificationState", ReadResult::of(1));
  ASSERT_FALSE(read_out());
  EXPECT_TRUE(olt_->calls_of("nni.setLldpCaptureState").empty());
  EXPECT_TRUE(olt_->calls_of("nni.setLldpNotificationState").empty());
  EXPECT_EQ(state_["LLDP"], json({{"Receive", false}, {"Transmit", true}})) << "as booleans";
}

TEST_F(OltReadoutTest, HardwareFailureRenamesAndLaserShutdown) {
  // With "No Failure" the text follows "PON Enable", and an absent flag counts as enabled. With a
  // failure the text is the device library's code for it, whatever the flag says, so a disabled
  // PON does not hide the reason.
  struct Case {
    const char* what;
    json current;
    json pon_enable;  // null: absent
    const char* laser;
  };
  const std::vector<Case> cases = {
      {"no failure, PON enabled", "No Failure", true, "Laser ON"},
      {"no failure, PON disabled", "No Failure", false, "Laser OFF"},
      {"no failure, PON Enable unknown", "No Failure", nullptr, "Laser ON"},
      {"failure, PON enabled", "Transceiver Failure", true, "Transceiver Fault"},
      {"failure, PON disabled keeps the reason", "Transceiver Failure", false, "Transceiver Fault"},
  };
  for (const auto& c : cases) {
    auto olt = std::make_shared<FakeDevOlt>(kRoOlt);
    script_healthy(*olt);
    // The key "extra" is not among those that get a new name and must pass through as it is, while
    // "current", "previous" and "current_details" become "Current", "Previous" and "Details".
    olt->script_read("getHardwareFailure", ReadResult::of({{"current", c.current},
                                                           {"previous", {"Laser Bias"}},
                                                           {"current_details", "rx los"},
                                                           {"extra", 1}}));
    olt->script_read("hWFailureToLaserShutdownCode", ReadResult::of("Transceiver Fault"));
    json state = json::object();
    // Left out for a null, so the row without the flag starts from a state with no "OLT" section
    // at all.
    if (!c.pon_enable.is_null()) state["OLT"]["PON Enable"] = c.pon_enable;
    ASSERT_FALSE(olt_get_device(*olt, state, healthy_cfg(), *attrs_, kRoCntl, "R5.1.0")) << c.what;
    EXPECT_EQ(state["OLT"]["HW Failures"],
              json({{"Current", c.current}, {"Previous", {"Laser Bias"}}, {"Details", "rx los"}, {"extra", 1}}))
        << c.what;
    EXPECT_EQ(state["OLT"]["Laser Shutdown"], c.laser) << c.what;
    // The code lookup is made only for a real failure and is given the failure text as the device
    // reported it.
    const auto mapped = olt->calls_of("hWFailureToLaserShutdownCode");
    if (c.current == "No Failure")
      EXPECT_TRUE(mapped.empty()) << c.what;
    else
      EXPECT_EQ(mapped.at(0).args, json({c.current})) << c.what;
  }
}

TEST_F(OltReadoutTest, SwitchSectionFromTheHostSwitchTable) {
  // An older section with its own chassis and VLANs, which has to be replaced as a whole and not
  // merged with the new one.
  state_["Switch"] = {{"Chassis ID", "old"}, {"VLANs", {1}}};
  olt_->script_read("nni.getHostSwitchInfo",
                    ReadResult::of({{"Chassis ID", {{"Chassis ID Subtype", "MAC Address"}, {"Chassis ID", kRoChassis}}},
                                    {"Port ID", {{"Port ID Subtype", "Interface Name"}, {"Port ID", "ge-0/1"}}},
                                    {"Time To Live", 120},
                                    {"System Name", "core-1"},
                                    {"Management Address",
                                     {{{"Address Subtype", "IPv4"}, {"Management Address", "10.0.0.1"}},
                                      {{"Address Subtype", "IPv6"}, {"Management Address", "2001:db8::1"}},
                                      {{"Address Subtype", "IPv4"}, {"Management Address", "10.0.0.2"}},
                                      {{"Address Subtype", "802"}, {"Management Address", "x"}}}},
                                    {"Maximum Frame Size", 9216},
                                    {"VLAN Names", {{{"VID", 100}, {"Name", "mgmt"}}}}}));
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["Switch"], json({{"Chassis ID", kRoChassis},
                                    {"Port ID", "ge-0/1"},
                                    {"Port Description", ""},
                                    {"System Name", "core-1"},
                                    {"System Description", ""},
                                    {"IPv4 Address", "10.0.0.2"},
                                    {"IPv6 Address", "2001:db8::1"},
                                    {"Maximum Frame Size", 9216},
                                    {"VLANs", {{{"VID", 100}, {"Name", "mgmt"}}}}}));
  // The switch got its configuration document, made from "Default".
  const json swi = stored("SWI-CFG", kRoChassis);
  // Checks the type first, because a missing document comes back as an empty object and the check
  // for "SWI" is what tells the two apart.
  ASSERT_TRUE(swi.is_object());
  EXPECT_TRUE(swi.contains("SWI")) << swi.dump();
  EXPECT_EQ(cap_.count(lg::Level::Notice, "not found in Collection SWI-CFG"), 1u);
}

TEST_F(OltReadoutTest, TwoOltsOnOneNewSwitchCreateItsDocumentOnce) {
  // Two workers read out two OLTs behind the same switch at once; slow
  // database answers widen the window in which both would find it missing.
  const json tlvs = {{"Chassis ID", {{"Chassis ID Subtype", "MAC Address"}, {"Chassis ID", kRoChassis}}}};
  auto a = std::make_shared<FakeDevOlt>(kRoOlt);
  auto b = std::make_shared<FakeDevOlt>("02:00:5e:0a:0b:1c");
  // Both devices announce the same chassis and share one database and one SwitchCfg, which has to
  // make the lookup and the creation a single step across threads.
  for (auto* o : {a.get(), b.get()}) {
    script_healthy(*o);
    o->script_read("nni.getHostSwitchInfo", ReadResult::of(tlvs));
  }
  // Each database answer now takes 100 ms, so without that guard the second worker would very
  // likely look before the first has stored the document.
  server_.set_reply_delay(std::chrono::milliseconds(100));
  // Each worker writes its own state; they share only cfg_, which the read-out takes as const, and
  // the attributes.
  json sa = json::object(), sb = json::object();
  // Both begin as failed, so only a read-out that ran to its end and returned false can pass the
  // checks below.
  std::atomic<bool> fa{true}, fb{true};
  {
    // The threads are joined where the enclosing block ends, so the states and flags are read only
    // after both workers have finished.
    std::jthread ta([&] { fa = olt_get_device(*a, sa, cfg_, *attrs_, kRoCntl, "R5.1.0"); });
    std::jthread tb([&] { fb = olt_get_device(*b, sb, cfg_, *attrs_, kRoCntl, "R5.1.0"); });
  }
  server_.set_reply_delay(std::chrono::milliseconds(0));
  EXPECT_FALSE(fa.load());
  EXPECT_FALSE(fb.load());
  EXPECT_EQ(sa["Switch"]["Chassis ID"], kRoChassis);
  EXPECT_EQ(sb["Switch"]["Chassis ID"], kRoChassis);
  // The notice is logged when the document is found missing, so a count of one means that the
  // second worker already found it.
  EXPECT_EQ(cap_.count(lg::Level::Notice, "not found in Collection SWI-CFG"), 1u);
  // The copy of "Default" must carry the name of the switch it was made for.
  EXPECT_EQ(stored("SWI-CFG", kRoChassis)["NETCONF"]["Name"], kRoChassis);
}

TEST_F(OltReadoutTest, NoLldpHeardEmptiesTheSwitchSectionAndMakesNoSwitchDocument) {
  // A switch heard in an earlier pass. The healthy device reports an empty host switch table, so
  // the section must be emptied rather than keep a neighbour that may be gone.
  state_["Switch"] = {{"Chassis ID", kRoChassis}};
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["Switch"], json::object());
  // An empty object is what the helper returns for a document that does not exist.
  EXPECT_EQ(stored("SWI-CFG", kRoChassis), json::object());
  // A chassis id the switch sent as raw bytes names no document.
  olt_->script_read("nni.getHostSwitchInfo",
                    ReadResult::of({{"Chassis ID", {{"Chassis ID Subtype", "Locally Assigned"},
                                                    {"Chassis ID", json::binary({0x61, 0x62})}}}}));
  ASSERT_FALSE(read_out());
  // Only text can serve as a document key, so a binary chassis ID is stored as an empty string and
  // the read-out still succeeds.
  EXPECT_EQ(state_["Switch"]["Chassis ID"], "");
}

TEST_F(OltReadoutTest, UpgradesInProgressOnThisOlt) {
  // A job that stays in progress until the test lets it end. Shared: the
  // attributes keep the manager, and its jobs, past this test body.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto gate = std::make_shared<Gate>();
  wuro::UpgradeManager::Settings s;
  // Replaces the real download with a wait. The gate is captured by value, so the job keeps it
  // alive even if it outlives the test body.
  s.runner = [gate](const wuro::FwDownloadArgs&, const wuro::StatusPost&) {
    std::unique_lock lk(gate->m);
    // The limit of 20 seconds lets the job end by itself when a failed assertion leaves the test
    // before the gate is opened.
    gate->cv.wait_for(lk, std::chrono::seconds(20), [&] { return gate->done; });
    return wuro::DownloadOutcome{true, 0};
  };
  auto mgr = std::make_shared<wuro::UpgradeManager>(wuro::UpgradeModeEnum::Thread, std::move(s));
  ASSERT_TRUE(mgr->download_firmware("eth1", kRoOlt, "ALPH00000001", 1, "img").ok);
  // A second upgrade on another OLT through the same interface, there to show that the list is
  // filtered by OLT address.
  ASSERT_TRUE(mgr->download_firmware("eth1", "02:00:5e:0a:0b:99", "ALPH00000002", 1, "img").ok);
  attrs_->set_upg_mgr(mgr);
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["ONU"]["FW Upgrades"], json({"ALPH00000001"})) << "only this OLT's ONUs";
  EXPECT_EQ(state_["ONU"]["Max FW Upgrades"], 4);
  // The list is logged as JSON text, which is why the serial number appears in quotes and
  // brackets.
  EXPECT_EQ(cap_.count_exact(lg::Level::Info,
                             std::string("OLT ") + kRoOlt + "  ONU FW Upgrades In-progress [\"ALPH00000001\"]"),
            1u);
  {
    // The flag is changed under the mutex, so the waiting job cannot check it, miss the change and
    // then sleep through the notification.
    std::lock_guard g(gate->m);
    gate->done = true;
  }
  gate->cv.notify_all();
}

// ---------------------------------------------------------------- debug dump

TEST_F(OltReadoutTest, ChangedDumpCountStoresOneSortedDebugRecord) {
  // The state has no count, which compares as 0, so 3 differs and starts the dump. The state takes
  // over the 3 only once the record is stored.
  cfg_["OLT"]["Debug Dump Count"] = 3;
  cfg_["OLT"]["Debug Commands"] = {"show pon"};
  olt_->script_read("getOltDebugInformation",
                    ReadResult::of({{"PON Port", {{"0", {{"b", 1}, {"a", 2}}}}},
                                    {"ETH Channel",
                                     {{"0", {{"TX Secure Channel ID", 0x0123456789abcdefull},
                                             {"RX Secure Channel ID", 18446744073709551615ull}}},
                                      {"1", {{"Name", "ch1"}}}}},
                                    {"Device", {{"0", {{"Name", "caf\xc3\xa9"}}}}}}));
  ASSERT_FALSE(read_out());
  EXPECT_EQ(state_["OLT"]["Debug Dump Count"], 3);
  // The arguments are the command list and the flag that restricts the dump to those commands,
  // which is false when it is not configured.
  EXPECT_EQ(olt_->calls_of("getOltDebugInformation").at(0).args, json({{"show pon"}, false}));
  const auto recs = debug_records();
  ASSERT_EQ(recs.size(), 1u);
  const json& r = recs[0];
  EXPECT_EQ(r["device ID"], kRoOlt);
  EXPECT_TRUE(r["Time"].is_string());
  // Channel ids become 16 hex digits with leading zeros. The other id is the largest 64-bit value,
  // which neither a signed integer nor a double could hold exactly.
  EXPECT_EQ(r["ETH Channel"]["0"]["TX Secure Channel ID"], "0123456789abcdef");
  EXPECT_EQ(r["ETH Channel"]["0"]["RX Secure Channel ID"], "ffffffffffffffff");
  EXPECT_EQ(r["ETH Channel"]["1"]["TX Secure Channel ID"], "0000000000000000") << "absent counts as 0";
  EXPECT_EQ(r["Device"]["0"]["Name"], "caf\xc3\xa9");
  // The fake answers "b" before "a" and "PON Port" before "Device", so alphabetical order here
  // shows that the record was sorted at the nested levels as well as at the top.
  std::vector<std::string> keys;
  for (const auto& [k, v] : r["PON Port"]["0"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  std::vector<std::string> top;
  // Leaves out the fields that are added around the dump, because their position says nothing
  // about the sorting.
  for (const auto& [k, v] : r.items())
    if (k != "_id" && k != "Time" && k != "device ID" && k != "valid") top.push_back(k);
  EXPECT_EQ(top, (std::vector<std::string>{"Device", "ETH Channel", "PON Port"}));
  EXPECT_TRUE(cap_.has(lg::Level::Notice, std::string("OLT ") + kRoOlt + "  Dump of debug information"));
}

TEST_F(OltReadoutTest, ADumpThatReturnsNothingLeavesTheCount) {
  cfg_["OLT"]["Debug Dump Count"] = 1;
  // Nothing at all, and the objects the library asked with no value read.
  for (const json& answer : {json::object(), json({{"Device", {{"0", json::object()}}}, {"PON Port", json::object()}})}) {
    // Cleared for each answer, so the two calls counted at the end belong to this answer alone.
    olt_->clear_calls();
    olt_->script_read("getOltDebugInformation", ReadResult::of(answer));
    // Set back to 0 against the configured 1, so each round starts with differing counts.
    state_["OLT"]["Debug Dump Count"] = 0;
    ASSERT_FALSE(read_out()) << "a failed dump does not fail the read-out";
    EXPECT_EQ(state_["OLT"]["Debug Dump Count"], 0) << answer.dump();
    EXPECT_TRUE(debug_records().empty()) << answer.dump();
    // The next pass asks again.
    ASSERT_FALSE(read_out());
    // Because the count was left alone, the two still differ and the second read-out asks for the
    // dump again: one call per pass, two in total.
    EXPECT_EQ(olt_->calls_of("getOltDebugInformation").size(), 2u) << answer.dump();
  }
}

TEST_F(OltReadoutTest, DebugCommandsFileInTheWorkingDirectory) {
  // The OLT's address in upper case still names the canonical file.
  auto olt = std::make_shared<FakeDevOlt>("02:00:5E:0A:0B:0C");
  olt->script_read("getOltDebugInformation", ReadResult::of({{"Device", {{"0", {{"x", 1}}}}}}));
  // The file name takes the address without its colons and in upper case, so 02:00:5E:0A:0B:0C
  // becomes 02005E0A0B0C.
  const std::string file = dir_.file("DBG-OLT-02005E0A0B0C.json");
  struct Case {
    const char* what;
    const char* content;  // null: no file
    json cfg_olt;
    json expected_args;
    bool logs_error;
  };
  // The rows set the order of precedence. Configured commands make the file irrelevant; without
  // them the file supplies the commands, and its flag falls back to the configured one. A file
  // that is absent, empty or not valid JSON leaves an empty command list and the dump still runs.
  const std::vector<Case> cases = {
      {"no file, no commands", nullptr, json::object(), {json::array(), false}, false},
      {"commands from the file", R"({"Debug Commands": ["a", "b"], "Only Debug Commands": true})",
       json::object(), {{"a", "b"}, true}, false},
      {"the file's flag defaults to the configured one", R"({"Debug Commands": ["a"]})",
       {{"Only Debug Commands", true}}, {{"a"}, true}, false},
      {"configured commands win over the file", R"({"Debug Commands": ["a"]})", {{"Debug Commands", {"c"}}},
       {{"c"}, false}, false},
      {"an empty file document changes nothing", "{}", json::object(), {json::array(), false}, false},
      {"unparsable file: logged, dump goes on", "{not json", json::object(), {json::array(), false}, true},
  };
  for (const auto& c : cases) {
    // Removes the file of the previous row; when there is none, the call just returns false.
    std::filesystem::remove(file);
    // The temporary stream is closed at the end of the statement, so the content is on disk before
    // the dump looks for it.
    if (c.content) std::ofstream(file) << c.content;
    olt->clear_calls();
    cap_.clear();
    // Called directly, so the dump counts play no part and every row leads to one request to the
    // device.
    EXPECT_TRUE(_olt_dump_debug_information(*olt, {{"OLT", c.cfg_olt}}, *attrs_)) << c.what;
    ASSERT_EQ(olt->calls_of("getOltDebugInformation").size(), 1u) << c.what;
    EXPECT_EQ(olt->calls_of("getOltDebugInformation")[0].args, c.expected_args) << c.what;
    // Only the unparsable file is an error; a missing one is normal and must not be logged as
    // such.
    EXPECT_EQ(cap_.count_exact(lg::Level::Error, "OLT 02:00:5E:0A:0B:0C  Unable to open OLT Debug commands "
                                                 "filename (DBG-OLT-02005E0A0B0C.json)"),
              c.logs_error ? 1u : 0u)
        << c.what;
  }
}

TEST_F(OltReadoutTest, AnAddressThatIsNoMacNamesNoFile) {
  auto olt = std::make_shared<FakeDevOlt>("../../etc/x");
  // An empty answer is enough, since only the arguments of the request matter here; it also makes
  // the dump return false.
  olt->script_read("getOltDebugInformation", ReadResult::of(json::object()));
  // A file the unchecked name would reach is never read.
  std::ofstream(dir_.file("DBG-OLT-....ETCX.json")) << R"({"Debug Commands": ["a"]})";
  EXPECT_FALSE(_olt_dump_debug_information(*olt, json::object(), *attrs_));
  // Dropping the slashes and changing to upper case would turn this address into "....ETCX", the
  // name of the file written above. An empty command list shows that the address was rejected
  // before a file name was built from it.
  EXPECT_EQ(olt->calls_of("getOltDebugInformation").at(0).args, json({json::array(), false}));
}

}  // namespace
}  // namespace veltrin
