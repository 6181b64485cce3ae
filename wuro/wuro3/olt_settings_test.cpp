// OLT-wide settings and readings against an emulated OLT in the test's
// thread: the power conversion, the management TPID/VLAN pair, the cached
// setters, the laser-shutdown reasons and the firmware gates.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/emulator/olt_device_model.h"
#include "testing/emulator/paxu_hw_memory.h"
#include "testing/support/wuro/wuro3/olt_test_fixture.h"
#include "wuro/wuro3/olt.h"
#include "wuro/wuro3/olt_cascading.h"

namespace wuro::olt_testing {
namespace {

using common::logging::Level;
using common::logging::LogCapture;
namespace dl = emu::dev_leaf;

constexpr const char* kSetOltPrefix = "OLT 02:00:00:00:0a:01  ";

// Requests of the record that read or wrote one attribute.
struct SettingsTraffic {
  int gets = 0;
  int sets = 0;
  // Kept in the order of the record, so writes[0] is the oldest matching write; its size equals
  // sets.
  std::vector<emu::PaxuSetValue> writes;
};
// Walks the record kept since the last clear_requests() and counts items, not requests: one Get
// that carries the attribute among others adds one. The object is not compared, just branch and
// leaf, so the same pair on another object would count too.
SettingsTraffic settings_traffic(const emu::PaxuPersonality& p, uint8_t branch, uint16_t leaf) {
  SettingsTraffic t;
  for (const auto& r : p.requests()) {
    if (r.kind == emu::PaxuRequestKind::Get) {
      for (const auto& i : r.items)
        if (i.branch == branch && i.leaf == leaf) ++t.gets;
    } else if (r.kind == emu::PaxuRequestKind::Set) {
      for (const auto& v : r.values)
        if (v.key.branch == branch && v.key.leaf == leaf) {
          ++t.sets;
          t.writes.push_back(v);
        }
    }
  }
  // Returned as a snapshot: requests sent later do not show up in it, so a test that goes on
  // writing has to call this again.
  return t;
}

class OltSettingsTest : public OltFixture {
 protected:
  // An adopted OLT of `release` with the device readings modelled.
  Olt& adopt(const std::string& release = "R4.1.0") {
    // The release has to be in the emulator before adopt_device() reads it, because the firmware
    // gates judge by what adoption found.
    olt_emu_->set_firmware_release(release, "a1b2c3d");
    // The pair 0x8100 and 100 is what the TPID and VLAN tests below treat as already cached after
    // adoption.
    model_ = std::make_unique<emu::OltDeviceModel>(*olt_emu_, emu::DeviceModelOptions{0x8100, 100});
    Olt& olt = make();
    // EXPECT rather than ASSERT, since the ASSERT macros return without a value and cannot stand
    // in a function that returns a reference.
    EXPECT_TRUE(olt.adopt_device());
    // Drops the traffic of adoption, so a later request_count() of 0 means that the test's own
    // calls sent nothing.
    olt_emu_->clear_requests();
    return olt;
  }
  // Narrows the count to the device branch; settings on the L2 or timing branch go through
  // settings_traffic() directly.
  SettingsTraffic device(uint16_t leaf) const { return settings_traffic(*olt_emu_, emu::paxu::kBranchDevice, leaf); }

  // A member, so tests can change readings after adopt() returns. It is destroyed before the base
  // fixture's olt_emu_, on which it was built.
  std::unique_ptr<emu::OltDeviceModel> model_;
};

TEST_F(OltSettingsTest, PowerRecordsConvertToDbm) {
  Olt& olt = adopt();
  // One nW100 unit is 100 nW, so 10000 units are 1 mW or 0 dBm. 3 units give 10*log10(3/10000) =
  // -35.2288, cut to -35.228; 25118 gives 3.99985, cut to 3.999 where rounding would give 4.0. A
  // decidBm value is just divided by ten: -123 becomes -12.3. Zero therefore differs by unit: 0
  // decidBm is 0.0 dBm, while 0 nW100 has no logarithm and takes the -40 floor.
  struct Case {
    bool decidbm;
    std::int64_t value;
    double dbm;
  };
  // Truncated toward zero to 3 decimals, never rounded; no light is -40.
  const Case cases[] = {{false, 3, -35.228}, {false, 10000, 0.0}, {true, -123, -12.3},   {false, 0, -40.0},
                        {false, 1, -40.0},   {false, 5, -33.01},   {false, 25118, 3.999}, {true, 0, 0.0},
                        {false, 100000, 10.0}};
  // Both directions get the same raw value, which shows that receive and transmit share one
  // conversion.
  for (const auto& c : cases) {
    if (c.decidbm) {
      model_->set_receive_power_decidbm(c.value);
      model_->set_transmit_power_decidbm(c.value);
    } else {
      model_->set_receive_power_nw100(static_cast<std::uint64_t>(c.value));
      model_->set_transmit_power_nw100(static_cast<std::uint64_t>(c.value));
    }
    const auto rx = olt.getReceivePowerIdle();
    const auto tx = olt.getTransmitPower();
    // Stops the test before the optionals are dereferenced, which would be undefined behaviour if
    // either reading had failed.
    ASSERT_TRUE(rx && tx) << c.value;
    EXPECT_DOUBLE_EQ(*rx, c.dbm) << (c.decidbm ? "decidBm " : "nW100 ") << c.value;
    EXPECT_DOUBLE_EQ(*tx, c.dbm) << (c.decidbm ? "decidBm " : "nW100 ") << c.value;
  }
  olt_emu_->set_attr_fault(key(emu::paxu::obj::kPonPort, dl::kBranchEnv, dl::kReceivePower),
                           emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure});
  // A failed read gives no value at all, which keeps it apart from the -40 that stands for no
  // light.
  EXPECT_FALSE(olt.getReceivePowerIdle());
}

// An ONU of this OLT whose management link the test names.
class SettingsOnu final : public OltOnu {
 public:
  // Pass nullopt for an ONU that has no management link.
  explicit SettingsOnu(std::optional<std::uint32_t> link) : link_(link) {}
  std::optional<int> getOnuId() const override { return std::nullopt; }
  void removeFromOlt(bool) override {}
  // The link number by which getReceivePowerOnu() picks the reading that belongs to this ONU.
  std::optional<std::uint32_t> mgmtLinkId() const override { return link_; }

 private:
  std::optional<std::uint32_t> link_;
};

TEST_F(OltSettingsTest, SensorReadingsAndTheOnusReceivePower) {
  Olt& olt = adopt();
  // No setter has run yet, so these figures are the model's starting values; changing those breaks
  // this block.
  EXPECT_EQ(olt.getVcc(), 3300);
  EXPECT_EQ(olt.getTransmitBias(), 12000);
  EXPECT_EQ(olt.getTecCurrent(), -150);
  EXPECT_EQ(olt.getAsicTemperature(), 61);
  EXPECT_EQ(olt.getTransceiverTemperature(), 42);
  EXPECT_EQ(olt.getLaserTemperature(), 38);
  EXPECT_EQ(olt.getTemperatures(), (json{{"asic", 61}, {"transceiver", 42}, {"laser", 38}}));
  // Different units on purpose: getPowerLevels() has to convert each direction by the record it
  // got, 3 nW100 to -35.228 and -123 decidBm to -12.3.
  model_->set_receive_power_nw100(3);
  model_->set_transmit_power_decidbm(-123);
  EXPECT_EQ(olt.getPowerLevels(), (json{{"rx power idle", -35.228}, {"tx power", -12.3}}));

  auto onu = std::make_shared<SettingsOnu>(7);
  // Stored for link 7 alone, as -251 tenths of a dBm, hence the -25.1 below. The idle reading is a
  // separate one.
  model_->set_receive_power_decidbm(-251, 7u);
  EXPECT_EQ(olt.getReceivePowerOnu(onu), std::nullopt);  // not on this OLT
  ASSERT_TRUE(olt.addOnu(onu));
  EXPECT_EQ(olt.getReceivePowerOnu(onu), -25.1);
  auto linkless = std::make_shared<SettingsOnu>(std::nullopt);
  ASSERT_TRUE(olt.addOnu(linkless));
  // Being listed is not enough: without a management link there is nothing to look the power up
  // by, so the answer is empty.
  EXPECT_EQ(olt.getReceivePowerOnu(linkless), std::nullopt);
}

TEST_F(OltSettingsTest, RegisterSerdesAndDpramAccessReachTheHardware) {
  auto hw = emu::PaxuHwMemory::attach(*olt_emu_);
  Olt& olt = adopt();
  // Selectors of two separate register spaces in the emulated hardware: writeReg() lands in the
  // first, writeMem() in the second.
  constexpr std::uint16_t kBridge = 0xF001, kSerdes = 0xF003;
  EXPECT_TRUE(olt.writeReg(0x1000, 0xDEADBEEF));
  EXPECT_EQ(hw->get_register(kBridge, 0x1000), 0xDEADBEEFu);
  EXPECT_EQ(olt.readReg(0x1000), (std::vector<std::uint32_t>{0xDEADBEEF}));
  EXPECT_TRUE(olt.writeMem(0x20, 7));
  EXPECT_EQ(hw->get_register(kSerdes, 0x20), 7u);
  EXPECT_EQ(olt.readMem(0x20), (std::vector<std::uint32_t>{7}));
  // The same address 0x20 in the other space must be untouched, otherwise writeMem() would have
  // gone to the wrong target and the two checks above could not tell.
  EXPECT_NE(hw->get_register(kBridge, 0x20), 7u);
  EXPECT_TRUE(olt.writeDpram(0x3000, 2, 5, {1, 2, 3, 4}));
  EXPECT_EQ(hw->get_dpram(0x3000, 2, 5), (std::vector<std::uint32_t>{1, 2, 3, 4}));
  // The trailing 4 and 1 yield one row of four words, the row written just before.
  EXPECT_EQ(olt.readDpram(0x3000, 2, 5, 4, 1), (std::vector<std::vector<std::uint32_t>>{{1, 2, 3, 4}}));
  // A write without words is refused rather than sent as an empty row.
  EXPECT_FALSE(olt.writeDpram(0x3000, 2, 5, {}));
}

TEST_F(OltSettingsTest, DebugInformationWithoutTheDataStream) {
  Olt& olt = adopt();
  LogCapture cap("WURO");
  // A command is requested although the data stream is not allowed: the rest of the report still
  // comes, the command part is left out, and an error says why.
  const json info = olt.getOltDebugInformation(false, false, {"show version"});
  ASSERT_TRUE(info.contains("Device"));
  EXPECT_FALSE(info.contains("Debug Commands"));
  EXPECT_TRUE(cap.has(Level::Error, "Debug commands not run - the data stream is not allowed"));
  // The missing key alone would not prove that nothing was tried, so the record is searched for
  // the opcode as well.
  for (const auto& r : olt_emu_->requests()) EXPECT_NE(r.opcode, emu::paxu::op::kDataStream);
}

TEST_F(OltSettingsTest, FailedMgmtTpidAndVlanReadsAnswerTheDefaultsWithoutCachingThem) {
  olt_emu_->set_firmware_release("R4.1.0", "a1b2c3d");
  // Built without adopt(), because adoption would fill both caches and the getters would then
  // never meet the faults.
  Olt& olt = make();
  // These flags fail reads and leave writes alone, and the final 1 ends the fault after one read,
  // so the second getter call below gets through.
  olt_emu_->set_attr_fault(dev(kMgmtTpid), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure, true, false, 1});
  olt_emu_->set_attr_fault(dev(kMgmtVid), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure, true, false, 1});
  {
    LogCapture cap("WURO");
    // 34984 is 0x88A8, the default TPID; 4090 is the default VLAN. Callers receive a usable number
    // even though the read failed.
    EXPECT_EQ(olt.getMgmtTpid(), 34984);
    EXPECT_EQ(olt.getMgmtVlan(), 4090);
    EXPECT_TRUE(cap.has(Level::Info, std::string(kSetOltPrefix) + "Unable to get Mgmt TPID"));
    EXPECT_TRUE(cap.has(Level::Info, std::string(kSetOltPrefix) + "Unable to get Mgmt VLAN"));
  }
  // An empty cache is what forces the next getter to ask the OLT instead of repeating the default.
  EXPECT_FALSE(olt.inventory().mgmtTpid);
  EXPECT_FALSE(olt.inventory().mgmtVlan);
  // The next plain read asks the OLT again and finds what it really holds.
  EXPECT_EQ(olt.getMgmtTpid(), 0x8100);
  EXPECT_EQ(olt.getMgmtVlan(), 100);
  EXPECT_EQ(olt.inventory().mgmtTpid, 0x8100);
  // A guessed 0x88A8 in the cache would have skipped this write as "the same".
  EXPECT_TRUE(olt.setMgmtTpid(0x88A8));
  EXPECT_EQ(device(kMgmtTpid).sets, 1);
}

TEST_F(OltSettingsTest, MgmtTpidRules) {
  Olt& olt = adopt();
  {
    LogCapture cap("WURO");
    // 0x9100 and 1 are refused before anything is sent, as the request count of 0 further down
    // confirms.
    EXPECT_FALSE(olt.setMgmtTpid(0x9100));
    EXPECT_TRUE(cap.has(Level::Error, std::string(kSetOltPrefix) +
                                          "Illegal Mgmt TPID value : 0x9100 - must be either 0x88a8, 0x8100 or 0"));
    EXPECT_FALSE(olt.setMgmtTpid(1));
  }
  EXPECT_EQ(olt_emu_->request_count(), 0u);
  EXPECT_TRUE(olt.setMgmtTpid(0x8100));  // the cached value
  EXPECT_EQ(olt_emu_->request_count(), 0u);

  // TPID 0: the TPID, then the VID 0, both to PERS; the caches follow both.
  EXPECT_TRUE(olt.setMgmtTpid(0));
  // Both snapshots are taken after the single setMgmtTpid(0) call, which has to write two
  // attributes.
  auto tpid = device(kMgmtTpid), vid = device(kMgmtVid);
  // Guards the writes[0] accesses below against an empty vector.
  ASSERT_EQ(tpid.sets, 1);
  ASSERT_EQ(vid.sets, 1);
  EXPECT_EQ(tpid.writes[0].value, ec::ui(0));
  EXPECT_EQ(vid.writes[0].value, ec::ui(0));
  EXPECT_EQ(model_->mgmt_tpid(emu::PaxuStore::Pers), 0u);
  EXPECT_EQ(model_->mgmt_vid(emu::PaxuStore::Pers), 0u);
  EXPECT_EQ(olt.inventory().mgmtTpid, 0);
  EXPECT_EQ(olt.inventory().mgmtVlan, 0);
  {
    LogCapture cap("WURO");
    // With TPID 0 the VLAN is pinned to 0, so even a value in range is refused until a TPID is set
    // again.
    EXPECT_FALSE(olt.setMgmtVlan(100));
    EXPECT_TRUE(cap.has(Level::Error, "Can't change Mgmt VLAN while Mgmt TPID is set to 0"));
  }
  // Still the one write from setMgmtTpid(0): the refused VLAN never reached the wire.
  EXPECT_EQ(device(kMgmtVid).sets, 1);
}

TEST_F(OltSettingsTest, RefusedVidWriteTakesTheTpidBack) {
  Olt& olt = adopt();
  // Lets the TPID write succeed and the VID write after it fail, the one case in which the pair
  // could be left half changed.
  model_->refuse_vid_write(emu::paxu::rc::kBadParameters);
  LogCapture cap("WURO");
  EXPECT_FALSE(olt.setMgmtTpid(0));
  const auto tpid = device(kMgmtTpid);
  // First the new 0, then the rollback to the earlier 0x8100. Without the second write the OLT
  // would hold TPID 0 beside VLAN 100.
  ASSERT_EQ(tpid.sets, 2);
  EXPECT_EQ(tpid.writes[0].value, ec::ui(0));
  EXPECT_EQ(tpid.writes[1].value, ec::ui(0x8100));
  EXPECT_EQ(model_->mgmt_tpid(emu::PaxuStore::Pers), 0x8100u);
  // The cache has to agree with the restored value, or a later setMgmtTpid() would compare against
  // the wrong one.
  EXPECT_EQ(olt.inventory().mgmtTpid, 0x8100);
  EXPECT_TRUE(cap.has(Level::Error, std::string(kSetOltPrefix) + "Failed to set Mgmt VLAN to 0 - Bad Parameters"));
}

TEST_F(OltSettingsTest, MgmtVlanRange) {
  Olt& olt = adopt();
  {
    LogCapture cap("WURO");
    // Values just outside both ends of 0 to 4094, plus a negated default.
    for (int bad : {-1, -4090, 4095}) EXPECT_FALSE(olt.setMgmtVlan(bad)) << bad;
    EXPECT_TRUE(cap.has(Level::Error,
                        std::string(kSetOltPrefix) + "Illegal Mgmt VLAN value : -1 - valid VLAN range is (0 - 4094)"));
  }
  EXPECT_EQ(olt_emu_->request_count(), 0u);
  EXPECT_TRUE(olt.setMgmtVlan(100));  // cached
  EXPECT_EQ(olt_emu_->request_count(), 0u);
  // The upper bound itself is accepted and, unlike 100, differs from the cache, so it is written.
  EXPECT_TRUE(olt.setMgmtVlan(4094));
  EXPECT_EQ(model_->mgmt_vid(emu::PaxuStore::Pers), 4094u);
  EXPECT_EQ(model_->mgmt_vid(emu::PaxuStore::Ram), 100u);  // effective after a reset
  // Answers the newly stored 4094 although the RAM store still holds 100: the getter reports what
  // was configured, not what is in effect before the reset.
  EXPECT_EQ(olt.getMgmtVlan(), 4094);
}

TEST_F(OltSettingsTest, LearningAgeRangeAndCache) {
  Olt& olt = adopt();
  // One below and one above the accepted range of 60 to 3600 seconds.
  for (int bad : {59, 3601}) EXPECT_FALSE(olt.setMacLearningAge(bad)) << bad;
  EXPECT_TRUE(olt.setMacLearningAge(300));  // refresh cached it
  EXPECT_EQ(olt_emu_->request_count(), 0u);
  EXPECT_TRUE(olt.setMacLearningAge(60));
  EXPECT_TRUE(olt.setMacLearningAge(60));
  // Two identical calls, one write: the first updates the cache and the second finds its value
  // there.
  EXPECT_EQ(settings_traffic(*olt_emu_, dl::kBranchL2, dl::kAgingLimit).sets, 1);
  EXPECT_EQ(olt.getMacLearningAge(true), 60);
}

TEST_F(OltSettingsTest, UnreadableRemoteCliStateIsAFailure) {
  Olt& olt = adopt();
  // 2 means off and 1 means on for this attribute, as the reads and the write below show.
  olt_emu_->set(dev(dl::kRemoteCliState), ec::ui(2));
  olt_emu_->set_attr_fault(dev(dl::kRemoteCliState), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure, true, false});
  {
    LogCapture cap("WURO");
    // The setter compares with the current state first. If that cannot be read it neither claims
    // "the same" nor writes blindly, but fails.
    EXPECT_FALSE(olt.setRemoteCliState(true));
    EXPECT_FALSE(cap.has(Level::Info, "value is the same"));
  }
  EXPECT_EQ(device(dl::kRemoteCliState).sets, 0);
  olt_emu_->clear_attr_fault(dev(dl::kRemoteCliState));
  EXPECT_EQ(olt.getRemoteCliState(), false);
  // The state is readable again and already off, so the call succeeds without a write.
  EXPECT_TRUE(olt.setRemoteCliState(false));
  EXPECT_EQ(device(dl::kRemoteCliState).sets, 0);
  EXPECT_TRUE(olt.setRemoteCliState(true));
  const auto t = device(dl::kRemoteCliState);
  ASSERT_EQ(t.sets, 1);
  EXPECT_EQ(t.writes[0].value, ec::ui(1));
  // The change has to reach the Save store too, not just the running state.
  EXPECT_EQ(olt_emu_->get(emu::PaxuStore::Save, dev(dl::kRemoteCliState)), ec::ui(1));
}

TEST_F(OltSettingsTest, FailedBootLog) {
  Olt& olt = adopt();
  model_->set_failed_boot_log("boot 3 failed: bank 1");
  EXPECT_EQ(olt.getFailedBootLog(), "boot 3 failed: bank 1");
  EXPECT_TRUE(olt.clearFailedBootLog());
  EXPECT_EQ(model_->failed_boot_log(), "");
  // Empty text, not nullopt: the log was read and holds nothing.
  EXPECT_EQ(olt.getFailedBootLog(), "");
  model_->set_failed_boot_log_unsupported(true);
  // Needed for the count below, since the calls above have already read the attribute.
  olt_emu_->clear_requests();
  EXPECT_EQ(olt.getFailedBootLog(), "");
  // One request: a code is an answer.
  EXPECT_EQ(device(dl::kFailedBootLog).gets, 1);
  olt_emu_->set_attr_fault(dev(dl::kFailedBootLog), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure, true, false});
  // nullopt is kept for a log that could not be read. An OLT that does not support the log answers
  // "" instead, so callers can tell the two apart.
  EXPECT_EQ(olt.getFailedBootLog(), std::nullopt);
}

TEST_F(OltSettingsTest, WarrantySealNamesAndRenames) {
  Olt& olt = adopt();
  // An intact seal has no "Details" key; the key appears once the model holds a detail text, as in
  // the next case.
  EXPECT_EQ(olt.getWarrantySeal(), (json{{"Status", "Valid"}, {"Num OLT Power-ups", 0}, {"Uptime", 0}, {"Num OLT Resets", 0}}));
  model_->set_warranty_seal(2, "rx overload at 3 dBm", 17, 123456, 4);
  EXPECT_EQ(olt.getWarrantySeal(), (json{{"Status", "Void - Optical RX Overload"},
                                         {"Details", "rx overload at 3 dBm"},
                                         {"Num OLT Power-ups", 17},
                                         {"Uptime", 123456},
                                         {"Num OLT Resets", 4}}));
  model_->set_warranty_seal(9);
  // 9 has no name here, so the number itself becomes the status text. 2 above was turned into a
  // name.
  EXPECT_EQ((*olt.getWarrantySeal())["Status"], "9");
}

TEST_F(OltSettingsTest, BelowTheirReleasesTheGatedSettingsSendNothing) {
  // A release older than the gates of these features. Getters answer a fixed value such as false
  // or "Disabled", and setters report false.
  Olt& olt = adopt("R1.2.1");
  EXPECT_EQ(olt.getWarrantySeal(), (json{{"status", "Unknown"}}));
  EXPECT_EQ(olt.getFailedBootLog(), "");
  EXPECT_FALSE(olt.clearFailedBootLog());
  EXPECT_EQ(olt.getCampusMode(), false);
  EXPECT_FALSE(olt.setCampusMode(true));
  EXPECT_EQ(olt.getMacMoveState(), false);
  EXPECT_FALSE(olt.setMacMoveState(true));
  EXPECT_EQ(olt.getTimingOperState(), false);
  EXPECT_EQ(olt.getTimingAdminState(), "Disabled");
  EXPECT_FALSE(olt.setTimingAdminState("SyncE"));
  EXPECT_EQ(olt.getCascading(), nullptr);
  // This is what the gates are for: the answers above come without asking an OLT that may not know
  // the attributes.
  EXPECT_EQ(olt_emu_->request_count(), 0u);
}

TEST_F(OltSettingsTest, HardwareFailureAndLaserShutdownReasons) {
  Olt& olt = adopt();
  // Failure 3 now, with 1, 99 and 12 before it. 99 has no name and tests what happens to unknown
  // codes.
  model_->set_hardware_failure(3, {1, 99, 12}, "bias", {"a", "b", "c"});
  EXPECT_EQ(olt.getHardwareFailure(),
            (json{{"current", "APD Initialization"}, {"previous", {"No Failure", "Receiver Overload"}}, {"current_details", "bias"}}));
  // Raw form: codes stay numbers and 99 is kept, whereas the named form above drops it and lists
  // two entries for three.
  EXPECT_EQ(olt.getHardwareFailure(true), (json{{"current", 3}, {"previous", {1, 99, 12}}, {"current_details", "bias"}}));
  EXPECT_EQ(olt.isLaserShutdown(), true);
  EXPECT_EQ(olt.lastShutReason(), "APD Init Fail");
  EXPECT_EQ(olt.lastShutReason(true), 3);

  // A failure may be given by name or by number. Several failures share one reason, as the two TEC
  // entries do, and whatever is not recognised, number or name, falls back to "No Previous
  // Shutdown".
  struct Case {
    json failure;
    const char* reason;
  };
  const Case cases[] = {{"No Failure", "No Previous Shutdown"},
                        {"Transceiver Temperature Out Of Range", "Invalid"},
                        {"Laser Driver Over Temperature", "Laser Driver IC Over Temp"},
                        {"TEC Operation", "TEC Temp Out Of Range"},
                        {"TEC Temperature Out Of Range", "TEC Temp Out Of Range"},
                        {"VCC High Alarm", "VCC High"},
                        {8, "Bridge ASIC Over Temp"},
                        {99, "No Previous Shutdown"},
                        {"Not A Failure", "No Previous Shutdown"}};
  for (const auto& c : cases) EXPECT_EQ(olt.hWFailureToLaserShutdownCode(c.failure), c.reason) << c.failure.dump();

  // No failure on a disabled port reads as the port's own shutdown.
  model_->set_hardware_failure(1, {}, "");
  olt_emu_->set(pon::kAdmin, ec::ui(2));
  // The port object has to read its new admin state before lastShutReason() can take it into
  // account.
  olt.ponPort()->getState(true);
  EXPECT_EQ(olt.isLaserShutdown(), false);
  EXPECT_EQ(olt.lastShutReason(), "Admin Disabled");
  // 101 marks the disabled port; it comes from the port's state, while the hardware failure code
  // at this point is 1.
  EXPECT_EQ(olt.lastShutReason(true), 101);
  // With an empty detail text the "current_details" key is left out.
  EXPECT_EQ(olt.getHardwareFailure(), (json{{"current", "No Failure"}, {"previous", json::array()}}));
  olt_emu_->set_attr_fault(dev(dl::kHardwareFailure), emu::PaxuAttrFault{emu::paxu::rc::kHardwareFailure});
  // Unreadable is neither "shut down" nor "running", so the answer is empty and the reason is
  // null.
  EXPECT_EQ(olt.isLaserShutdown(), std::nullopt);
  EXPECT_TRUE(olt.lastShutReason().is_null());
}

TEST_F(OltSettingsTest, AlertDataNamesBitsTwoToSeventeen) {
  Olt& olt = adopt();
  EXPECT_EQ(olt.getAlertData(),
            (json{{"AlarmFlags", 0}, {"AlarmStrings", json::array()}, {"WarningFlags", 0}, {"WarningStrings", json::array()}}));
  // Sets bits 0, 1, 2, 17 and 18: 1 + 2 + 4 + 0x20000 + 0x40000 = 0x60007. Bits 2 and 17 are the
  // ends of the named range, the other three lie outside it.
  model_->set_alert_flags((1u << 0) | (1u << 1) | (1u << 2) | (1u << 17) | (1u << 18), 1u << 6);
  const json a = olt.getAlertData();
  EXPECT_EQ(a["AlarmFlags"], 0x60007u);
  // The flags keep the five bits, the strings name two of them: bit 2 and bit 17.
  EXPECT_EQ(a["AlarmStrings"], (json{"TEC Current Low", "ASIC Temperature High"}));
  EXPECT_EQ(a["WarningStrings"], (json{"Receive Power Low"}));
}

TEST_F(OltSettingsTest, CampusModeAndTimingWriteWhatDiffers) {
  Olt& olt = adopt();
  EXPECT_EQ(olt.getCampusMode(), false);
  EXPECT_TRUE(olt.setCampusMode(false));
  EXPECT_TRUE(olt.setCampusMode(true));
  EXPECT_TRUE(olt.setCampusMode(false));
  const auto campus = settings_traffic(*olt_emu_, dl::kBranchL2, dl::kCampusMode);
  // Three calls, two writes: the first false equals the current mode and is not sent.
  ASSERT_EQ(campus.sets, 2);
  EXPECT_EQ(olt_emu_->get(emu::PaxuStore::Pers, key(emu::paxu::obj::kDevice, dl::kBranchL2, dl::kCampusMode)), ec::ui(2));

  EXPECT_EQ(olt.getTimingAdminState(), "Disabled");
  // A name outside the known set is refused, and the single write counted below shows that it was
  // not sent.
  EXPECT_FALSE(olt.setTimingAdminState("PTP only"));
  EXPECT_TRUE(olt.setTimingAdminState("Disabled"));
  EXPECT_TRUE(olt.setTimingAdminState("SyncE & PTP"));
  const auto timing = settings_traffic(*olt_emu_, dl::kBranchTiming, dl::kTimingAdmin);
  // "Disabled" matched the current state, so "SyncE & PTP", sent as 3, is the one write.
  ASSERT_EQ(timing.sets, 1);
  EXPECT_EQ(timing.writes[0].value, ec::ui(3));
  model_->set_timing(emu::TimingState::SyncE, emu::TimingState::SyncEPtp);
  EXPECT_EQ(olt.getTimingOperState(), "SyncE & PTP");
  // Passing true reads the OLT again. Without it the getter could still answer the "SyncE & PTP"
  // set earlier.
  EXPECT_EQ(olt.getTimingAdminState(true), "SyncE");
}

TEST_F(OltSettingsTest, PonPortDelegations) {
  Olt& olt = adopt();
  LogCapture cap("WURO");
  olt.setDegradedOnuMinSamples(100);
  EXPECT_TRUE(cap.has(Level::Warning,
                      "The setDegradedOnuMinSamples() method on the Olt has been deprecated and will be removed in the "
                      "next release. Use the same method on OltPonPort instead"));
  // Constructed but never refreshed or adopted, so it has no PON port to delegate to. Each call
  // has to answer an empty or false value and log an error instead of using a null port.
  Olt bare(kOlt, options_, std::nullopt, false, false, nullptr, nullptr, mgmt_, services_);
  EXPECT_FALSE(bare.setDsFec(true));
  EXPECT_FALSE(bare.getDsFec());
  EXPECT_EQ(bare.getDegradedOnuThresholdValues(), false);
  EXPECT_FALSE(bare.getGponEncryptionMode());
  EXPECT_TRUE(cap.has(Level::Error, std::string(kSetOltPrefix) + "PON Port has not been instantiated"));
}

}  // namespace
}  // namespace wuro::olt_testing
